// A simulated camera's stream made ahead of its SDK thread: batches of
// batchUs from 0 are planned in order on one thread ("bvx-produce"), the
// large ones filled on the driver's helper threads (threads/helper_pool.h,
// named "bvx-fill" while they fill), several at once, then
// finished (region, filters, rate limiter) in order, and taken in order by
// the SDK thread, which delivers them. A stream then costs the larger of
// planning and delivering instead of their sum with the filling, and the
// events are those of StreamProducer::produce called batch after batch.
//
// On a busy machine a thread woken or put off its core may wait
// milliseconds for one, so the SDK thread waits for no thread that is not
// working on its batch: it plans the batch itself when the planner is late,
// fills it when no helper has begun it, and fills it again when the helper
// that began it takes far longer than a fill does (the first fill to end is
// kept: both give the same events).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/stream_producer.h"

namespace brevoxa::driver {

class StreamPipeline {
public:
    // Batches at least this large go to the helpers; smaller ones cost less
    // to fill than to hand over.
    static constexpr size_t kHandOffEvents = 16384;

    // The helpers for the cores the calling thread may run on: the cores
    // less three (the planning thread, the SDK thread, the fold's helpers),
    // at most 8, and at least one where there are two cores: the SDK
    // thread's core has time to spare beside the fold.
    static size_t helpersForThisThread();

    // For tests: called on the planning thread before it plans batch seq,
    // and on a helper thread once it has begun filling batch seq; either
    // may block, as a thread put off its core does.
    struct Stalls {
        std::function<void(uint64_t seq)> planner, helper;
    };

    // helpers: the batches filled at once on the helper threads.
    StreamPipeline(StreamProducer& producer, uint64_t batchUs, size_t helpers = helpersForThisThread(),
                   Stalls stalls = {});
    ~StreamPipeline();
    StreamPipeline(const StreamPipeline&) = delete;
    StreamPipeline& operator=(const StreamPipeline&) = delete;

    // Swaps the next batch (of [fromUs, fromUs + batchUs)) into events and
    // pulses; their old storage is filled again later. A failure of the
    // stream's making is rethrown here, on the caller's thread, and the
    // stream makes nothing more.
    void take(uint64_t fromUs, BatchEvents& events, std::vector<EventTriggerIn>& pulses);

    // Batches planned ahead of the one taken: small batches are made a few
    // ahead, large ones as many as keep every helper busy. A setting changed
    // reaches the stream that many batches later (1.2 ms of sensor time at
    // 300 us, 3.6 ms with 8 helpers): the batches planned keep the settings
    // they were planned under.
    static constexpr size_t kSmallAhead = 4;

private:
    enum class State { Free, Planned, Filling, Filled, Ready };
    using Clock = std::chrono::steady_clock;
    struct Slot {
        State state = State::Free;
        uint64_t seq = 0;  // the batch it holds
        PlannedBatch batch;
        BatchEvents events;
        std::vector<EventTriggerIn> pulses;
        std::exception_ptr error;
        Clock::time_point fillBegan;
    };

    Slot& slot(uint64_t seq) { return slots_[seq % slots_.size()]; }
    void plan();
    // Plans the next batch on the calling thread (lock held on entry and
    // return, released while planning) and returns its sequence number.
    uint64_t planNext(std::unique_lock<std::mutex>& lock);
    void fillPosted();
    // Fills batch seq without the lock into storage of this call's own,
    // then hands it over and finishes what is due; Again: a second fill of
    // a batch already being filled.
    enum class Filler { Planner, Helper, Taker, Again };
    void fill(std::unique_lock<std::mutex>& lock, uint64_t seq, Filler filler);
    void finishInOrder(std::unique_lock<std::mutex>& lock);
    // How long the fill of a batch of n events may run before the taker
    // fills it too.
    Clock::duration stallAfter(size_t n) const;

    StreamProducer& producer_;
    const uint64_t batchUs_;
    const size_t helperCount_;
    const Stalls stalls_;
    std::mutex mutex_;
    std::condition_variable planner_;  // a slot came free, or quit
    std::condition_variable idle_;     // no fill posted is left
    std::condition_variable taker_;    // a batch is ready
    bool quit_ = false;
    bool finishing_ = false;     // a thread is finishing batches
    bool planning_ = false;      // a thread is planning a batch
    bool failed_ = false;        // a plan failed: nothing more is planned
    double fillNsPerEvent_ = 0;  // CPU time of the fills lately, a moving mean
    BatchEvents spare_;          // the storage of a fill that came second
    std::vector<Slot> slots_;
    uint64_t nextPlan_ = 0, nextFinish_ = 0, nextTake_ = 0;
    size_t ahead_ = kSmallAhead;
    std::deque<uint64_t> toFill_;  // planned batches for the helpers, oldest first
    size_t posted_ = 0;            // fills posted to the helper threads, not ended
    std::thread planThread_;       // last: starts once the fields above exist
};

}  // namespace brevoxa::driver
