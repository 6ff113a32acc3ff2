#include "sim/stream_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

#include "threads/helper_pool.h"

namespace brevoxa::driver {

size_t StreamPipeline::helpersForThisThread() {
    const int cpus = static_cast<int>(threads::usableCores());
    return cpus <= 1 ? 0 : static_cast<size_t>(std::max(1, std::min(8, cpus - 3)));
}

StreamPipeline::StreamPipeline(StreamProducer& producer, uint64_t batchUs, size_t helpers)
    : producer_(producer),
      batchUs_(batchUs),
      helperCount_(helpers),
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
        // A batch up to this one that no helper has begun is filled here
        // rather than waited for: a helper put off its core then costs
        // nothing, and the batch is delivered from this thread's cache.
        if (!toFill_.empty() && toFill_.front() <= nextTake_) {
            const uint64_t seq = toFill_.front();
            toFill_.pop_front();
            fill(lock, seq);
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
        planner_.wait(
            lock, [&] { return quit_ || (slot(nextPlan_).state == State::Free && nextPlan_ - nextTake_ < ahead_); });
        if (quit_) return;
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
        s.batch = std::move(batch);
        s.error = error;
        s.state = State::Planned;
        if (error) {
            // The producer's state is unknown after a failure: the SDK
            // thread ends the stream when it takes this batch.
            s.state = State::Filled;
            finishInOrder(lock);
            planner_.wait(lock, [&] { return quit_; });
            return;
        }
        const bool large = helperCount_ > 0 && s.batch.size() >= kHandOffEvents;
        ahead_ = large ? slots_.size() : kSmallAhead;
        if (large) {
            toFill_.push_back(seq);
            ++posted_;
            threads::HelperPool::shared().post("bvx-fill", [this] { fillPosted(); });
            // The taker may fill it, if it waits for it.
            if (seq == nextTake_) taker_.notify_one();
        } else {
            fill(lock, seq);
        }
    }
}

// One fill posted: the oldest batch waiting for the helpers.
void StreamPipeline::fillPosted() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!quit_ && !toFill_.empty()) {
        const uint64_t seq = toFill_.front();
        toFill_.pop_front();
        fill(lock, seq);
    }
    if (--posted_ == 0) idle_.notify_all();
}

// Fills batch seq without the lock, then finishes what is due.
void StreamPipeline::fill(std::unique_lock<std::mutex>& lock, uint64_t seq) {
    Slot& s = slot(seq);
    s.state = State::Filling;
    lock.unlock();
    try {
        s.batch.fill(s.events);
    } catch (...) {
        s.error = std::current_exception();
    }
    lock.lock();
    s.state = State::Filled;
    finishInOrder(lock);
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
