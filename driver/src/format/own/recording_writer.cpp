#include "format/own/recording_writer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "format/own/format_writer.h"

namespace brevoxa::driver {

namespace {
// Ring of events waiting for the disk (32 MiB); when it is full the producer
// waits for room instead of dropping.
constexpr uint64_t kRingEvents = uint64_t(1) << 21;
// The writer thread wakes for this many queued events (about one block) or
// when its timer runs out, not for every batch.
constexpr uint64_t kWakeEvents = 32768;
// A partly filled block reaches the file at the latest after this long
// (FORMAT.md promises 200 ms); the writer aims below it, as it learns of
// queued records only when it wakes.
constexpr auto kPartialBlockAge = std::chrono::milliseconds(150);
constexpr auto kIdleWake = std::chrono::milliseconds(50);
}  // namespace

struct RecordingWriter::Impl {
    Impl(const std::string& path, uint16_t width, uint16_t height, const std::string& identity)
        : file(path, width, height, identity), ring(new Event2D[kRingEvents]) {}

    void run();
    // The first failure ends the recording: it is kept for stopRecording and
    // said once on stderr now, since nothing else may ask for it.
    void fail(const std::exception& e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error.empty()) return;
            error = e.what();
        }
        space.notify_all();
        std::fprintf(stderr, "brevoxa driver: recording stopped: %s\n", e.what());
    }

    format::FormatFileWriter file;
    std::unique_ptr<Event2D[]> ring;  // not zeroed: pages are touched as the ring fills
    std::mutex producerMutex;         // one addEvents at a time keeps batches in order
    mutable std::mutex mutex;         // head, tail, triggers, flags
    std::condition_variable work;
    std::condition_variable space;
    uint64_t head = 0;  // events ever queued
    uint64_t tail = 0;  // events ever handed to the file
    std::vector<EventTriggerIn> triggers;
    bool closing = false;
    std::string error;
    std::mutex finishMutex;
    bool finished = false;
    std::thread thread;
};

RecordingWriter::RecordingWriter(const std::string& path, uint16_t width, uint16_t height,
                                 const std::string& writerIdentity)
    : impl_(std::make_unique<Impl>(path, width, height, writerIdentity)) {
    impl_->thread = std::thread([impl = impl_.get()] {
        pthread_setname_np(pthread_self(), "bvx-writer");  // shows in a debugger and top -H
        impl->run();
    });
}

RecordingWriter::~RecordingWriter() { finish(); }

void RecordingWriter::addEvents(const Event2D* begin, const Event2D* end) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> order(s.producerMutex);
    while (begin < end) {
        const uint64_t n = std::min<uint64_t>(uint64_t(end - begin), kRingEvents / 2);
        uint64_t at;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.space.wait(lock, [&] { return s.closing || !s.error.empty() || kRingEvents - (s.head - s.tail) >= n; });
            if (s.closing || !s.error.empty()) return;
            at = s.head;
        }
        // The writer never reads past head, so this copy needs no lock.
        const uint64_t offset = at % kRingEvents;
        const uint64_t first = std::min(n, kRingEvents - offset);
        std::memcpy(s.ring.get() + offset, begin, first * sizeof(Event2D));
        std::memcpy(s.ring.get(), begin + first, (n - first) * sizeof(Event2D));
        bool wake;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            wake = s.head - s.tail < kWakeEvents && s.head + n - s.tail >= kWakeEvents;
            s.head += n;
        }
        if (wake) s.work.notify_one();
        begin += n;
    }
}

void RecordingWriter::addTrigger(const EventTriggerIn& trigger) {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closing || !s.error.empty()) return;
    s.triggers.push_back(trigger);
}

void RecordingWriter::Impl::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<EventTriggerIn> pendingTriggers;
    bool staged = false, failed = false;
    // The oldest staged record came after the take before it: its age is
    // counted from there, not from the wake that found it.
    Clock::time_point stagedSince, lastTake = Clock::now();
    for (;;) {
        uint64_t from, to;
        bool last;
        Clock::time_point taken;
        {
            std::unique_lock<std::mutex> lock(mutex);
            const Clock::time_point wake =
                staged ? std::min(stagedSince + kPartialBlockAge, Clock::now() + kIdleWake) : Clock::now() + kIdleWake;
            work.wait_until(lock, wake, [&] { return head - tail >= kWakeEvents || closing; });
            from = tail;
            to = head;
            last = closing;
            pendingTriggers.swap(triggers);
            taken = Clock::now();
        }
        const uint64_t writtenBefore = file.eventsWritten();
        if (!failed) {
            try {
                for (const EventTriggerIn& t : pendingTriggers) file.addTrigger(t);
                for (uint64_t at = from; at < to;) {
                    const uint64_t offset = at % kRingEvents;
                    const uint64_t n = std::min(to - at, kRingEvents - offset);
                    file.addEvents(ring.get() + offset, n);
                    at += n;
                }
                if (file.hasStaged()) {
                    if (!staged || file.eventsWritten() != writtenBefore) {  // what is staged now is new
                        staged = true;
                        stagedSince = lastTake;
                    }
                    if (taken - stagedSince >= kPartialBlockAge) {
                        file.flush();
                        staged = false;
                    }
                } else {
                    staged = false;
                }
            } catch (const std::exception& e) {
                failed = true;
                fail(e);
            }
        }
        lastTake = taken;
        pendingTriggers.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            tail = to;
        }
        space.notify_all();
        if (last && to == from) break;  // closing and nothing more came
    }
    try {
        file.finish(true);
    } catch (const std::exception& e) {
        fail(e);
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
