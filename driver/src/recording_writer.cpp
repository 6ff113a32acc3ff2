/*
 * Moves recorded events and trigger pulses from the producer to one writing thread, so that the
 * producer waits for the disk only when the queue is full. addEvents and addTrigger copy into a
 * shared queue; run swaps the whole queue out, writes it to the file in order and gives the event
 * buffers back for reuse. A failed write is kept as text, and from then on new data is dropped.
 * finish refuses further data, lets the thread drain the queue and joins it, so error() is final
 * after it.
 */
#include "recording_writer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "format_writer.h"

namespace brevoxa::driver {

namespace {
// Up to 64 MiB of events wait for the disk; beyond that the producer waits.
constexpr size_t kQueueCapacityEvents = size_t(1) << 22;
// A partly filled block reaches the file at the latest after this long.
constexpr auto kPartialBlockAge = std::chrono::milliseconds(200);
}  // namespace

// The mutex guards queue, pool, queuedEvents, closing and error; it is not held while the file is
// written.
struct RecordingWriter::Impl {
    struct Item {
        std::vector<Event2D> events;
        bool isTrigger = false;
        EventTriggerIn trigger{};
    };

    Impl(const std::string& path, uint16_t width, uint16_t height, const std::string& identity)
        : file(path, width, height, identity) {}

    void run();

    format::FormatFileWriter file;
    mutable std::mutex mutex;
    std::condition_variable work;
    std::condition_variable space;
    std::deque<Item> queue;
    std::vector<std::vector<Event2D>> pool;
    // Counts the events in the queue and in the batch being written; run lowers it only after the
    // batch is through.
    size_t queuedEvents = 0;
    bool closing = false;
    std::string error;
    // Held by finish through the join, so it cannot be the other mutex, which the thread needs in
    // order to end.
    std::mutex finishMutex;
    bool finished = false;
    std::thread thread;
};

RecordingWriter::RecordingWriter(const std::string& path, uint16_t width, uint16_t height,
                                 const std::string& writerIdentity)
    : impl_(std::make_unique<Impl>(path, width, height, writerIdentity)) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RecordingWriter::~RecordingWriter() { finish(); }

void RecordingWriter::addEvents(const Event2D* begin, const Event2D* end) {
    if (begin == end) return;
    const size_t n = size_t(end - begin);
    Impl& s = *impl_;
    std::unique_lock<std::mutex> lock(s.mutex);
    // An empty backlog lets a batch of any size in: 5,000,000 events exceed the 4,194,304 allowed
    // and would otherwise wait forever.
    s.space.wait(lock, [&] {
        return s.closing || !s.error.empty() || s.queuedEvents == 0 ||
               s.queuedEvents + n <= kQueueCapacityEvents;
    });
    if (s.closing || !s.error.empty()) return;
    Impl::Item item;
    if (!s.pool.empty()) {
        item.events = std::move(s.pool.back());
        s.pool.pop_back();
    }
    item.events.assign(begin, end);
    s.queue.push_back(std::move(item));
    s.queuedEvents += n;
    lock.unlock();
    s.work.notify_one();
}

// Does not wait for space, as a trigger adds nothing to queuedEvents. Sharing the queue keeps it
// in order with the events.
void RecordingWriter::addTrigger(const EventTriggerIn& trigger) {
    Impl& s = *impl_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.closing || !s.error.empty()) return;
        Impl::Item item;
        item.isTrigger = true;
        item.trigger = trigger;
        s.queue.push_back(std::move(item));
    }
    s.work.notify_one();
}

void RecordingWriter::Impl::run() {
    using Clock = std::chrono::steady_clock;
    std::deque<Item> batch;
    bool staged = false;
    Clock::time_point stagedSince;
    bool failed = false;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        // Wakes after 100 ms even with nothing queued, so a partial block is flushed while no
        // events come.
        work.wait_for(lock, kPartialBlockAge / 2, [&] { return !queue.empty() || closing; });
        // closing alone does not end the loop: what was queued before it is still taken.
        if (queue.empty() && closing) break;
        batch.swap(queue);
        lock.unlock();

        size_t done = 0;
        const uint64_t writtenBefore = file.eventsWritten();
        for (Item& item : batch) {
            if (!failed) {
                try {
                    if (item.isTrigger) file.addTrigger(item.trigger);
                    else file.addEvents(item.events.data(), item.events.size());
                } catch (const std::exception& e) {
                    failed = true;
                    std::lock_guard<std::mutex> g(mutex);
                    error = e.what();
                }
            }
            // Counted after a failure too, or queuedEvents would not return to 0.
            done += item.events.size();
        }
        if (!failed && file.hasStaged()) {
            auto now = Clock::now();
            if (!staged || file.eventsWritten() != writtenBefore) {  // what is staged now is new
                staged = true;
                stagedSince = now;
            } else if (now - stagedSince >= kPartialBlockAge) {
                try {
                    file.flush();
                } catch (const std::exception& e) {
                    failed = true;
                    std::lock_guard<std::mutex> g(mutex);
                    error = e.what();
                }
                staged = false;
            }
        } else {
            staged = false;
        }

        lock.lock();
        // Trigger items hold no buffer, and the pool keeps at most 64.
        for (Item& item : batch)
            if (item.events.capacity() && pool.size() < 64) {
                item.events.clear();
                pool.push_back(std::move(item.events));
            }
        queuedEvents -= done;
        lock.unlock();
        batch.clear();
        space.notify_all();
    }
    try {
        file.finish(true);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(mutex);
        // An earlier write failure is kept over this one.
        if (error.empty()) error = e.what();
    }
}

void RecordingWriter::finish() {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> once(s.finishMutex);
    if (s.finished) return;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.closing = true;
    }
    s.work.notify_all();
    // Producers waiting for space wake, see closing and drop their batch.
    s.space.notify_all();
    if (s.thread.joinable()) s.thread.join();
    s.finished = true;
}

uint64_t RecordingWriter::eventsWritten() const { return impl_->file.eventsWritten(); }
uint64_t RecordingWriter::bytesWritten() const { return impl_->file.bytesWritten(); }

std::string RecordingWriter::error() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->error;
}

}  // namespace brevoxa::driver
