// A simulated camera's stream made ahead of its SDK thread: batches of
// batchUs from 0 are planned in order on one thread ("bvx-produce"), the
// large ones filled on the driver's helper threads (threads/helper_pool.h,
// named "bvx-fill" while they fill), several at once, then
// finished (region, filters, rate limiter) in order, and taken in order by
// the SDK thread, which delivers them. A stream then costs the larger of
// planning and delivering instead of their sum with the filling, and the
// events are those of StreamProducer::produce called batch after batch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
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

    // helpers: the batches filled at once on the helper threads.
    StreamPipeline(StreamProducer& producer, uint64_t batchUs, size_t helpers = helpersForThisThread());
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
    struct Slot {
        State state = State::Free;
        PlannedBatch batch;
        BatchEvents events;
        std::vector<EventTriggerIn> pulses;
        std::exception_ptr error;
    };

    Slot& slot(uint64_t seq) { return slots_[seq % slots_.size()]; }
    void plan();
    void fillPosted();
    void fill(std::unique_lock<std::mutex>& lock, uint64_t seq);
    void finishInOrder(std::unique_lock<std::mutex>& lock);

    StreamProducer& producer_;
    const uint64_t batchUs_;
    const size_t helperCount_;
    std::mutex mutex_;
    std::condition_variable planner_;  // a slot came free, or quit
    std::condition_variable idle_;     // no fill posted is left
    std::condition_variable taker_;    // a batch is ready
    bool quit_ = false;
    bool finishing_ = false;  // a thread is finishing batches
    std::vector<Slot> slots_;
    uint64_t nextPlan_ = 0, nextFinish_ = 0, nextTake_ = 0;
    size_t ahead_ = kSmallAhead;
    std::deque<uint64_t> toFill_;  // planned batches for the helpers, oldest first
    size_t posted_ = 0;            // fills posted to the helper threads, not ended
    std::thread planThread_;       // last: starts once the fields above exist
};

}  // namespace brevoxa::driver
