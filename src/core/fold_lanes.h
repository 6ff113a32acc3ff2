// The fold of a large batch on several threads. The batch is cut into as
// many consecutive parts as there are lanes, and part j is painted by one
// thread into lane j: a frame of its own holding, per pixel, the tag of the
// latest batch whose j-th part reached it and that event's polarity. Tags
// grow batch by batch, so settling the lanes into the working frame (the
// highest tag, the later lane on a tie) gives every pixel its latest event,
// the frame a single pass paints. Each thread reads only its part of the
// batch, and the lanes are settled once per published frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "brevoxa/events.h"

namespace brevoxa_native {

// Lane bytes: 0 no event, otherwise tag << 1 | (polarity == 1).
constexpr uint8_t kLastLaneTag = 127;

// Paints [begin, end) into a frame of width x height in one pass: per
// event inside it, `on` for polarity 1 and `off` for any other, a later
// event at a pixel over an earlier one.
void paintPolarities(uint8_t* frame, uint32_t width, uint32_t height, uint8_t on, uint8_t off,
                     const brevoxa::Event2D* begin, const brevoxa::Event2D* end);

// Paints [begin, end) into one lane with tag (1 ... kLastLaneTag); events
// outside width x height are skipped.
void paintLane(uint8_t* lane, uint32_t width, uint32_t height, uint8_t tag, const brevoxa::Event2D* begin,
               const brevoxa::Event2D* end);

// Writes to `out` the frame with the lanes (count frames of `pixels` bytes,
// one after the other) settled over it; lane bytes whose tag is floorTag or
// below were settled before and count as empty, so lanes need clearing only
// when their tags run out. `out` may be `frame`. The range form settles
// pixels [from, to) alone.
void settleLanes(uint8_t* out, const uint8_t* frame, const uint8_t* lanes, size_t count, size_t pixels,
                 uint8_t floorTag);
void settleLaneRange(uint8_t* out, const uint8_t* frame, const uint8_t* lanes, size_t count, size_t pixels,
                     uint8_t floorTag, size_t from, size_t to);

// The cores the calling thread may run on (its affinity mask, as taskset
// sets it), at least 1.
size_t usableCores();

// The helpers a batch is handed to. A job is cut into parts (lanes() of
// them); the caller posts it, wakes the helpers that sleep, and paints
// parts itself until none is left to take, so a helper that wakes late
// leaves its part to the caller. Then it waits for the parts taken, awake
// for a few microseconds and asleep after. Helpers wait the same way for
// the next job. Whether the helpers pay off is measured: the caller's time
// per event with them and alone, batch after batch, a few batches of the
// other kind now and then to see whether the machine's load has changed.
class FoldHelpers {
public:
    // Batches smaller than this are painted by the caller alone: handing
    // them over costs more than it saves.
    static constexpr size_t kMinEvents = 32768;

    // The process's, with helpers for its cores: none on fewer than five
    // (the stream's own threads need them), one lane per three cores beyond
    // two, at most four lanes. Never destroyed: a camera's thread may fold
    // until the process ends.
    static FoldHelpers& shared();
    // The helpers shared() has, for the cores the calling thread may use.
    static size_t helpersForThisThread();

    explicit FoldHelpers(size_t helpers, size_t minEvents = kMinEvents);
    ~FoldHelpers();
    FoldHelpers(const FoldHelpers&) = delete;
    FoldHelpers& operator=(const FoldHelpers&) = delete;

    size_t lanes() const { return helperCount_ + 1; }
    // Whether a batch of n events is large enough for the lanes.
    bool takes(size_t n) const { return helperCount_ > 0 && n >= minEvents_; }
    // Whether the next batch that takes() goes to the helpers: where they
    // paid off lately, and now and then to measure them again.
    bool shareNext();
    // What a batch of n events took to paint, shared or by the caller
    // alone.
    void record(bool shared, size_t n, std::chrono::steady_clock::duration took);

    // Paints part j of [begin, end) into lane j (lanes() lanes of
    // width x height, one after the other) with tag; the caller paints a
    // part too and returns when all are painted. One call runs at a time.
    void paint(uint8_t* lanes, uint32_t width, uint32_t height, uint8_t tag, const brevoxa::Event2D* begin,
               const brevoxa::Event2D* end);
    // settleLanes() over lanes() lanes, one range of pixels per thread.
    void settle(uint8_t* out, const uint8_t* frame, const uint8_t* lanes, size_t pixels, uint8_t floorTag);

private:
    // A paint (part j of the batch into lane j) or a settle (range j of
    // the pixels, from every lane into out).
    struct Job {
        bool settle = false;
        uint8_t* lanes = nullptr;
        size_t pixels = 0;               // of a lane
        uint32_t width = 0, height = 0;  // the paint's frame
        uint8_t tag = 0;                 // the paint's tag, the settle's floor
        const brevoxa::Event2D* begin = nullptr;
        const brevoxa::Event2D* end = nullptr;
        uint8_t* out = nullptr;
        const uint8_t* frame = nullptr;
        uint32_t parts = 0;
    };
    // Hands the job to the helpers, does parts of it too and returns when
    // every part is done.
    void run(const Job& job);
    // Takes and does parts of the job of `generation` until none is left:
    // part `self` first (0 the caller, helper i part i), so that each lane
    // stays in the cache of the thread that paints it while every thread
    // keeps up, then the parts of helpers that are late.
    void doParts(const Job& job, uint32_t generation, uint32_t self);
    void work(uint32_t self);

    const size_t helperCount_;  // started with the first paint()
    const size_t minEvents_;
    std::mutex callMutex_;  // one job at a time
    std::mutex jobMutex_;   // job_ while it is written or copied
    Job job_;
    // Helpers sleep on generation_ (a futex word), the caller on remaining_
    // (parts not yet done) once it has nothing left to take.
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> remaining_{0};
    std::atomic<uint32_t> sleepers_{0};      // helpers asleep or about to be
    std::atomic<uint32_t> callerAsleep_{0};  // 1 while the caller sleeps on remaining_
    // The generation in the high 32 bits, a bit per part taken in the low
    // ones: a helper late for one job cannot take a part of the next.
    std::atomic<uint64_t> claims_{0};
    std::atomic<bool> quit_{false};
    std::vector<std::thread> threads_;

    // Nanoseconds per event painted with the helpers and alone (0: not
    // measured yet), and batches since the other kind was last measured.
    std::mutex statsMutex_;
    double sharedNsPerEvent_ = 0, aloneNsPerEvent_ = 0;
    uint32_t sinceProbe_ = 0;
    uint32_t probeEvery_ = 16;  // batches between probes of the kind not chosen
    bool probing_ = false;      // a probe is out, of the kind probeShared_
    bool probeShared_ = false;
};

}  // namespace brevoxa_native
