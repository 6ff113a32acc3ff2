#include "sim/stream_pipeline.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "threads/helper_pool.h"

namespace brevoxa::driver {

size_t StreamPipeline::helpersForThisThread() {
    const int cpus = static_cast<int>(threads::usableCores());
    return cpus <= 1 ? 0 : static_cast<size_t>(std::max(1, std::min(8, cpus - 3)));
}

StreamPipeline::StreamPipeline(StreamProducer& producer, uint64_t batchUs, size_t helpers, Stalls stalls)
    : producer_(producer),
      batchUs_(batchUs),
      helperCount_(helpers),
      stalls_(std::move(stalls)),
      // Every helper busy on a batch, one being planned, and a few ready.
      slots_(helpers + 4),
      planThread_([this] { plan(); }) {}

StreamPipeline::~StreamPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    planner_.notify_all();
    planThread_.join();
    // The fills posted and not yet run leave at once.
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return posted_ == 0; });
}

void StreamPipeline::take(uint64_t fromUs, BatchEvents& events, std::vector<EventTriggerIn>& pulses) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = slot(nextTake_);
    while (s.state != State::Ready) {
        // Not planned yet, and the planner not at it (asleep, or woken and
        // waiting for a core): planned and filled here.
        if (s.state == State::Free && nextPlan_ == nextTake_ && !planning_ && !failed_) {
            const uint64_t seq = planNext(lock);
            if (slot(seq).state == State::Planned) fill(lock, seq, Filler::Taker);
            continue;
        }
        // A batch up to this one that no helper has begun is filled here
        // rather than waited for: a helper put off its core then costs
        // nothing, and the batch is delivered from this thread's cache.
        if (!toFill_.empty() && toFill_.front() <= nextTake_) {
            const uint64_t seq = toFill_.front();
            toFill_.pop_front();
            fill(lock, seq, Filler::Taker);
            continue;
        }
        if (s.state == State::Filling && s.seq == nextTake_) {
            const Clock::time_point due = s.fillBegan + stallAfter(s.batch.size());
            if (Clock::now() >= due) {
                fill(lock, nextTake_, Filler::Again);
                continue;
            }
            // Rather than sleep (and wait for a core again on a busy
            // machine): a later batch no helper has begun.
            if (!toFill_.empty()) {
                const uint64_t seq = toFill_.front();
                toFill_.pop_front();
                fill(lock, seq, Filler::Taker);
                continue;
            }
            taker_.wait_until(lock, due);
            continue;
        }
        taker_.wait(lock);
    }
    if (s.error) std::rethrow_exception(s.error);
    if (s.batch.fromUs != fromUs) throw std::logic_error("stream batches out of step");
    events.swap(s.events);
    pulses.swap(s.pulses);
    s.batch = PlannedBatch{};
    s.state = State::Free;
    ++nextTake_;
    planner_.notify_one();
}

void StreamPipeline::plan() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "bvx-produce");
#endif
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        planner_.wait(lock, [&] {
            return quit_ ||
                   (!planning_ && !failed_ && slot(nextPlan_).state == State::Free && nextPlan_ - nextTake_ < ahead_);
        });
        if (quit_) return;
        if (stalls_.planner) {
            const uint64_t next = nextPlan_;
            lock.unlock();
            stalls_.planner(next);
            lock.lock();
            if (quit_) return;
            if (planning_ || failed_ || slot(nextPlan_).state != State::Free) continue;
        }
        const uint64_t seq = planNext(lock);
        Slot& s = slot(seq);
        if (s.state != State::Planned) continue;  // failed: the SDK thread ends the stream
        if (helperCount_ > 0 && s.batch.size() >= kHandOffEvents) {
            toFill_.push_back(seq);
            ++posted_;
            threads::HelperPool::shared().post("bvx-fill", [this] { fillPosted(); });
            // The taker may fill it, if it waits for it.
            if (seq == nextTake_) taker_.notify_one();
        } else {
            fill(lock, seq, Filler::Planner);
        }
    }
}

uint64_t StreamPipeline::planNext(std::unique_lock<std::mutex>& lock) {
    planning_ = true;
    const uint64_t seq = nextPlan_++;
    Slot& s = slot(seq);
    const uint64_t fromUs = seq * batchUs_;
    lock.unlock();
    PlannedBatch batch;
    std::exception_ptr error;
    try {
        batch = producer_.plan(fromUs, fromUs + batchUs_);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    planning_ = false;
    s.seq = seq;
    s.batch = std::move(batch);
    s.error = error;
    s.state = State::Planned;
    if (error) {
        // The producer's state is unknown after a failure: the SDK thread
        // ends the stream when it takes this batch.
        failed_ = true;
        s.state = State::Filled;
        finishInOrder(lock);
    } else {
        ahead_ = helperCount_ > 0 && s.batch.size() >= kHandOffEvents ? slots_.size() : kSmallAhead;
    }
    // The planner, if the taker planned this one.
    planner_.notify_one();
    return seq;
}

// One fill posted: the oldest batch waiting for the helpers.
void StreamPipeline::fillPosted() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!quit_ && !toFill_.empty()) {
        const uint64_t seq = toFill_.front();
        toFill_.pop_front();
        fill(lock, seq, Filler::Helper);
    }
    if (--posted_ == 0) idle_.notify_all();
}

namespace {

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void StreamPipeline::fill(std::unique_lock<std::mutex>& lock, uint64_t seq, Filler filler) {
    Slot& s = slot(seq);
    BatchEvents out;
    if (filler != Filler::Again) {
        s.state = State::Filling;
        s.fillBegan = Clock::now();
        out.swap(s.events);
    } else {
        out.swap(spare_);
    }
    // Its own reference: a fill that ends second may still read the plan
    // after the batch is finished.
    const std::shared_ptr<const PlannedEvents> plan = s.batch.events;
    lock.unlock();
    if (filler == Filler::Helper && stalls_.helper) stalls_.helper(seq);
    std::exception_ptr error;
    const std::chrono::nanoseconds cpu0 = threadCpuTime();
    try {
        out.resize(plan ? plan->size() : 0);
        if (plan) plan->fill(out.data());
    } catch (...) {
        error = std::current_exception();
    }
    const std::chrono::nanoseconds cpu = threadCpuTime() - cpu0;
    lock.lock();
    if (!out.empty() && !error) {
        constexpr double kWeight = 0.125;
        const double ns = static_cast<double>(cpu.count()) / static_cast<double>(out.size());
        fillNsPerEvent_ = fillNsPerEvent_ == 0 ? ns : fillNsPerEvent_ + (ns - fillNsPerEvent_) * kWeight;
    }
    if (s.seq != seq || s.state != State::Filling) {
        // Filled by another thread first.
        if (out.capacity() > spare_.capacity()) spare_.swap(out);
        return;
    }
    s.events.swap(out);
    if (out.capacity() > spare_.capacity()) spare_.swap(out);
    s.error = error;
    s.state = State::Filled;
    finishInOrder(lock);
}

// Twice a fill's CPU time and a margin for being woken: a fill still under
// way after that has lost its core.
StreamPipeline::Clock::duration StreamPipeline::stallAfter(size_t n) const {
    const double ns = fillNsPerEvent_ == 0 ? 2.0 : fillNsPerEvent_;
    return std::chrono::microseconds(100) +
           std::chrono::nanoseconds(static_cast<int64_t>(2 * ns * static_cast<double>(n)));
}

// Finishes the filled batches next in order; one thread at a time, the
// others leave theirs to it.
void StreamPipeline::finishInOrder(std::unique_lock<std::mutex>& lock) {
    while (!finishing_) {
        Slot& s = slot(nextFinish_);
        if (s.state != State::Filled) return;
        finishing_ = true;
        lock.unlock();
        if (!s.error) {
            try {
                producer_.finish(s.batch, s.events, s.pulses);
            } catch (...) {
                s.error = std::current_exception();
            }
        }
        s.batch.events.reset();  // the plan's memory, now rather than when taken
        lock.lock();
        finishing_ = false;
        s.state = State::Ready;
        ++nextFinish_;
        taker_.notify_one();
    }
}

}  // namespace brevoxa::driver
