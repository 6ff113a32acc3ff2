#include "core/fold_lanes.h"

#include <pthread.h>
#include <sched.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "core/live_frames.h"

namespace brevoxa_native {

namespace {

// How long a helper stays awake for the next job, and the caller for the
// helpers' last parts: about the time a part of a large batch takes, short
// beside a batch period, so that neither holds a core the stream's other
// threads need.
constexpr auto kSpin = std::chrono::microseconds(20);

// Batches of the kind not chosen, one in this many, so that the choice
// follows the machine's load; and the weight of a batch in its kind's mean.
constexpr uint32_t kProbeEvery = 16;
constexpr uint32_t kProbeAtMost = 256;
constexpr double kClearlySlower = 1.5;
constexpr double kMeanWeight = 0.25;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "futex words are plain 32-bit words");

// Sleeps while word holds expected (returns at once if it does not, or
// spuriously); wakes up to count threads asleep on word.
void waitWord(std::atomic<uint32_t>& word, uint32_t expected) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    if (word.load() == expected) std::this_thread::yield();
#endif
}

void wakeWord(std::atomic<uint32_t>& word, int count) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
#else
    (void)word;
    (void)count;
#endif
}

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

size_t usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

size_t FoldHelpers::helpersForThisThread() {
    const size_t cpus = usableCores();
    return cpus >= 5 ? std::min<size_t>(4, (cpus - 2) / 3) - 1 : 0;
}

FoldHelpers& FoldHelpers::shared() {
    static FoldHelpers* helpers = new FoldHelpers(helpersForThisThread());
    return *helpers;
}

// A bit per part in claims_.
constexpr size_t kMostHelpers = 31;

FoldHelpers::FoldHelpers(size_t helpers, size_t minEvents)
    : helperCount_(std::min(helpers, kMostHelpers)), minEvents_(minEvents) {}

FoldHelpers::~FoldHelpers() {
    quit_.store(true);
    generation_.fetch_add(1);
    wakeWord(generation_, INT_MAX);
    for (std::thread& t : threads_) t.join();
}

bool FoldHelpers::shareNext() {
    std::lock_guard<std::mutex> lock(statsMutex_);
    const bool sharedBetter =
        aloneNsPerEvent_ == 0 || (sharedNsPerEvent_ != 0 && sharedNsPerEvent_ <= aloneNsPerEvent_);
    if (sharedNsPerEvent_ == 0 || aloneNsPerEvent_ == 0 || ++sinceProbe_ >= probeEvery_) {
        // The kind not measured yet, or the other one now and then.
        sinceProbe_ = 0;
        const bool kind = sharedNsPerEvent_ == 0 ? true : aloneNsPerEvent_ == 0 ? false : !sharedBetter;
        probing_ = sharedNsPerEvent_ != 0 && aloneNsPerEvent_ != 0;
        probeShared_ = kind;
        return kind;
    }
    return sharedBetter;
}

void FoldHelpers::record(bool shared, size_t n, std::chrono::steady_clock::duration took) {
    if (n == 0) return;
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()) /
                      static_cast<double>(n);
    std::lock_guard<std::mutex> lock(statsMutex_);
    double& mean = shared ? sharedNsPerEvent_ : aloneNsPerEvent_;
    // A moving mean over the last few batches of its kind: one batch whose
    // thread was descheduled shifts it, a few change the choice.
    mean = mean == 0 ? ns : mean + (ns - mean) * kMeanWeight;
    if (probing_ && shared == probeShared_) {
        // A probe far slower than the kind chosen is tried half as often
        // next time (on a busy machine the helpers can cost four times the
        // caller alone); any other as often as at first.
        probing_ = false;
        const double chosen = shared ? aloneNsPerEvent_ : sharedNsPerEvent_;
        probeEvery_ = ns > kClearlySlower * chosen ? std::min(probeEvery_ * 2, kProbeAtMost) : kProbeEvery;
    }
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
        for (size_t i = 0; i < helperCount_; ++i)
            threads_.emplace_back([this, i] { work(static_cast<uint32_t>(i + 1)); });
    uint32_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        job_ = job;
        remaining_.store(job.parts, std::memory_order_relaxed);
        generation = generation_.load(std::memory_order_relaxed) + 1;
        claims_.store(static_cast<uint64_t>(generation) << 32, std::memory_order_relaxed);
        generation_.store(generation);
    }
    // Seen after the generation's store (both sequentially consistent): a
    // helper that counted itself a sleeper after it sleeps on the new
    // generation's word or sees the change first.
    if (sleepers_.load() != 0) wakeWord(generation_, static_cast<int>(job.parts - 1));
    doParts(job, generation, 0);
    // The parts taken by helpers: awake while they are likely to end soon,
    // asleep after, so that a helper put off its core gets one back.
    const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    while (remaining_.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < spinUntil)
        for (int i = 0; i < 16; ++i) cpuRelax();
    for (uint32_t left; (left = remaining_.load(std::memory_order_acquire)) != 0;) {
        callerAsleep_.store(1);
        if (remaining_.load() == left) waitWord(remaining_, left);
        callerAsleep_.store(0);
    }
}

void FoldHelpers::doParts(const Job& job, uint32_t generation, uint32_t self) {
    const size_t n = static_cast<size_t>(job.end - job.begin);
    const size_t pixels = job.pixels;
    // Its own part first, then those no one took yet, in order after it.
    for (uint32_t k = 0; k < job.parts; ++k) {
        const uint32_t part = (self + k) % job.parts;
        const uint64_t bit = uint64_t{1} << part;
        uint64_t claims = claims_.load(std::memory_order_acquire);
        if ((claims >> 32) != generation) return;
        if ((claims & bit) != 0) continue;
        while ((claims >> 32) == generation && (claims & bit) == 0 &&
               !claims_.compare_exchange_weak(claims, claims | bit, std::memory_order_acq_rel)) {}
        if ((claims >> 32) != generation) return;
        if ((claims & bit) != 0) continue;
        if (job.settle) {
            // Edges at multiples of 64 pixels: threads seldom store into
            // one cache line.
            const auto edge = [&](size_t j) {
                return j == job.parts ? pixels : (pixels * j / job.parts) & ~size_t{63};
            };
            settleLaneRange(job.out, job.frame, job.lanes, job.parts, pixels, job.tag, edge(part), edge(part + 1));
        } else {
            paintLane(job.lanes + part * pixels, job.width, job.height, job.tag, job.begin + n * part / job.parts,
                      job.begin + n * (part + 1) / job.parts);
        }
        // Counted once this thread has let go of the lanes and the batch.
        // The last part's helper wakes the caller if it sleeps (the
        // decrement and the flag's load ordered against the caller's store
        // of the flag and its check of the count).
        if (remaining_.fetch_sub(1) == 1 && self != 0 && callerAsleep_.load() != 0) wakeWord(remaining_, 1);
    }
}

void FoldHelpers::work(uint32_t self) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "bvx-fold");
#endif
    uint32_t seen = 0;
    for (;;) {
        // Awake a few microseconds for a stream's next job, then asleep.
        const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
        while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < spinUntil)
            for (int i = 0; i < 16; ++i) cpuRelax();
        while (generation_.load(std::memory_order_acquire) == seen) {
            sleepers_.fetch_add(1);
            waitWord(generation_, seen);
            sleepers_.fetch_sub(1);
        }
        if (quit_.load()) return;
        Job job;
        uint32_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(jobMutex_);
            generation = seen = generation_.load(std::memory_order_relaxed);
            job = job_;
        }
        doParts(job, generation, self);
    }
}

}  // namespace brevoxa_native
