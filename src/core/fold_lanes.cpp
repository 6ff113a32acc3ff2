#include "core/fold_lanes.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/live_frames.h"

namespace brevoxa_native {

namespace {

// How long a helper waits awake for the next batch: about one batch period
// of a fast stream, so at high rates the helpers never sleep, and at low
// rates (small batches, painted by the caller) they soon do.
constexpr auto kSpin = std::chrono::microseconds(400);

// Events ahead of the one being painted that are asked into the core's
// nearest cache without a place in the larger ones: a batch streamed from
// memory then does not push the frame (close to the size of the core's
// second-level cache) out of it. 64 events are 1 KB.
constexpr uintptr_t kPrefetchAheadBytes = 64 * sizeof(brevoxa::Event2D);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

// Two bounds checks and a byte store per event; four events (one cache
// line) per round, with one prefetch per line.
void paintPolarities(uint8_t* frame, uint32_t width, uint32_t height, uint8_t on, uint8_t off,
                     const brevoxa::Event2D* begin, const brevoxa::Event2D* end) {
    const auto one = [&](const brevoxa::Event2D& e) {
        if (e.x < width && e.y < height) frame[static_cast<size_t>(e.y) * width + e.x] = e.p == 1 ? on : off;
    };
    const brevoxa::Event2D* e = begin;
    for (; end - e >= 4; e += 4) {
        // A prefetch never faults, also past the batch; the address is
        // formed as an integer so no pointer leaves the batch.
#if defined(__GNUC__)
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) + kPrefetchAheadBytes), 0, 0);
#endif
        one(e[0]);
        one(e[1]);
        one(e[2]);
        one(e[3]);
    }
    for (; e != end; ++e) one(*e);
}

void paintLane(uint8_t* lane, uint32_t width, uint32_t height, uint8_t tag, const brevoxa::Event2D* begin,
               const brevoxa::Event2D* end) {
    paintPolarities(lane, width, height, static_cast<uint8_t>(tag << 1 | 1), static_cast<uint8_t>(tag << 1), begin,
                    end);
}

// One pass in blocks small enough for the core's nearest cache: the lanes
// of a block into `best`, then into the frame. Simple loops over bytes that
// the compiler turns into vector code. (v | 1) >= (b | 1) compares the
// tags, the later lane winning a tie.
void settleLanes(uint8_t* out, const uint8_t* frame, const uint8_t* lanes, size_t count, size_t pixels,
                 uint8_t floorTag) {
    settleLaneRange(out, frame, lanes, count, pixels, floorTag, 0, pixels);
}

void settleLaneRange(uint8_t* out, const uint8_t* frame, const uint8_t* lanes, size_t count, size_t pixels,
                     uint8_t floorTag, size_t from, size_t to) {
    if (count == 0) {
        if (out != frame) std::memcpy(out + from, frame + from, to - from);
        return;
    }
    // Lane bytes from this value up carry a tag above the floor.
    const uint8_t current = static_cast<uint8_t>((floorTag + 1u) << 1);
    constexpr size_t kBlock = 512;
    uint8_t best[kBlock];
    for (size_t base = from; base < to; base += kBlock) {
        const size_t m = std::min(kBlock, to - base);
        std::memcpy(best, lanes + base, m);
        for (size_t j = 1; j < count; ++j) {
            const uint8_t* lane = lanes + j * pixels + base;
            for (size_t i = 0; i < m; ++i) {
                const uint8_t v = lane[i], b = best[i];
                best[i] = static_cast<uint8_t>(v | 1) >= static_cast<uint8_t>(b | 1) ? v : b;
            }
        }
        // Every operand loaded and selected, without branches, so that the
        // loop is vector code.
        for (size_t i = 0; i < m; ++i) {
            const uint8_t b = best[i], f = frame[base + i];
            const uint8_t mark = (b & 1) ? kPolarityOn : kPolarityOff;
            out[base + i] = b < current ? f : mark;
        }
    }
}

size_t FoldHelpers::helpersForThisThread() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    const int cpus = CPU_COUNT(&set);
    return cpus >= 5 ? static_cast<size_t>(std::min(4, (cpus - 2) / 3)) - 1 : 0;
}

FoldHelpers& FoldHelpers::shared() {
    static FoldHelpers* helpers = new FoldHelpers(helpersForThisThread());
    return *helpers;
}

FoldHelpers::FoldHelpers(size_t helpers, size_t minEvents) : helperCount_(helpers), minEvents_(minEvents) {}

FoldHelpers::~FoldHelpers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void FoldHelpers::paint(uint8_t* lanes, uint32_t width, uint32_t height, uint8_t tag, const brevoxa::Event2D* begin,
                        const brevoxa::Event2D* end) {
    const uint32_t parts = static_cast<uint32_t>(this->lanes());
    if (parts == 1) return paintLane(lanes, width, height, tag, begin, end);
    Job job;
    job.lanes = lanes;
    job.pixels = static_cast<size_t>(width) * height;
    job.width = width;
    job.height = height;
    job.tag = tag;
    job.begin = begin;
    job.end = end;
    job.parts = parts;
    run(job);
}

void FoldHelpers::settle(uint8_t* out, const uint8_t* frame, const uint8_t* lanes, size_t pixels, uint8_t floorTag) {
    // Below this a frame settles faster than the helpers wake.
    constexpr size_t kMinPixels = 65536;
    const uint32_t parts = static_cast<uint32_t>(this->lanes());
    if (parts == 1 || pixels < kMinPixels) return settleLanes(out, frame, lanes, parts, pixels, floorTag);
    Job job;
    job.settle = true;
    job.lanes = const_cast<uint8_t*>(lanes);
    job.pixels = pixels;
    job.tag = floorTag;
    job.out = out;
    job.frame = frame;
    job.parts = parts;
    run(job);
}

void FoldHelpers::run(const Job& job) {
    std::lock_guard<std::mutex> call(callMutex_);
    if (threads_.empty())
        for (size_t i = 0; i < helperCount_; ++i) threads_.emplace_back([this] { work(); });
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        painted_.store(0, std::memory_order_relaxed);
        generation = generation_.load(std::memory_order_relaxed) + 1;
        ticket_.store(generation << 8, std::memory_order_relaxed);
        generation_.store(generation, std::memory_order_release);
        if (sleepers_ != 0) wake_.notify_all();
    }
    doParts(job_, generation);
    // The helpers' parts: each counts once it has let go of the lanes and
    // the batch.
    while (painted_.load(std::memory_order_acquire) < job.parts) cpuRelax();
}

void FoldHelpers::doParts(const Job& job, uint64_t generation) {
    const size_t n = static_cast<size_t>(job.end - job.begin);
    const size_t pixels = job.pixels;
    uint64_t ticket = ticket_.load(std::memory_order_acquire);
    for (;;) {
        if ((ticket >> 8) != generation || (ticket & 0xFF) >= job.parts) return;
        if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) continue;
        const size_t part = static_cast<size_t>(ticket & 0xFF);
        if (job.settle) {
            // Edges at multiples of 64 pixels: threads seldom store into
            // one cache line.
            const auto edge = [&](size_t k) {
                return k == job.parts ? pixels : (pixels * k / job.parts) & ~size_t{63};
            };
            settleLaneRange(job.out, job.frame, job.lanes, job.parts, pixels, job.tag, edge(part), edge(part + 1));
        } else {
            paintLane(job.lanes + part * pixels, job.width, job.height, job.tag, job.begin + n * part / job.parts,
                      job.begin + n * (part + 1) / job.parts);
        }
        painted_.fetch_add(1, std::memory_order_release);
        ticket = ticket_.load(std::memory_order_acquire);
    }
}

void FoldHelpers::work() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "bvx-fold");
#endif
    uint64_t seen = 0;
    for (;;) {
        const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
        while (generation_.load(std::memory_order_acquire) == seen) {
            for (int i = 0; i < 64; ++i) cpuRelax();
            if (std::chrono::steady_clock::now() > spinUntil) break;
        }
        Job job;
        uint64_t generation = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepers_;
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
            --sleepers_;
            if (quit_) return;
            generation = seen = generation_.load(std::memory_order_relaxed);
            job = job_;
        }
        doParts(job, generation);
    }
}

}  // namespace brevoxa_native
