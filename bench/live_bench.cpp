// Throughput of the live event callback on a 1280 x 720 frame, beside the
// plain reference fold of the same events in the same batches: one loop with
// two bounds checks and a byte store per event into a byte frame, and the
// publish (copy and clear) at the same boundaries, with no lock and no clock.
//
// Event sets: a generated scene of moving edges, the simulated camera's own
// stream captured through the SDK, and uniformly random events. Each is run
// in cache (every batch copied into the delivery buffer first, untimed, as
// the driver hands over a batch it just produced) and streamed from memory
// (the whole 64 MB stream, batch after batch). Batches of 15,000 and 300,000
// events are what the camera delivers per 300 us at 50 and 1,000 Mev/s.
// Fold and reference alternate over several rounds; min/median/max printed,
// and the median ratio of a two-bit working frame to the reference.
// Then the fold with the live accumulation settings (window, pixel records,
// decay) beside the default. Last, the simulated camera live at 5, 20 and 50
// million events/s with the fold as its callback.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "core/live_frames.h"

namespace {

using namespace brevoxa_native;

using brevoxa::Event2D;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
constexpr size_t kStreamEvents = 4'000'000;

std::vector<Event2D> captureSimulatedScene(size_t wanted) {
    brevoxa_sim::SimCameraSetup setup;
    setup.width = kWidth;
    setup.height = kHeight;
    setup.eventRate = 20e6;
    brevoxa_sim::setSimulatedCameras({setup});
    std::vector<Event2D> events;
    std::mutex mutex;
    try {
        brevoxa::EvCameraService service;
        std::shared_ptr<brevoxa::ICamera> camera = service.open(setup.serial);
        if (!camera) return events;
        events.reserve(wanted);
        camera->addEventCallback([&](Event2D* begin, Event2D* end) {
            std::lock_guard<std::mutex> lock(mutex);
            const size_t room = wanted - events.size();
            events.insert(events.end(), begin, begin + std::min<size_t>(room, end - begin));
        });
        if (camera->start()) {
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (events.size() >= wanted) break;
                }
                if (Clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            camera->stop();
        }
        camera->close();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "simulated camera: %s\n", error.what());
    }
    std::lock_guard<std::mutex> lock(mutex);
    return events;
}

// Vertical and horizontal edges sweeping the frame, in time order, with a
// little noise: what a moving scene looks like to the fold.
std::vector<Event2D> generatedScene(size_t count) {
    std::vector<Event2D> events;
    events.reserve(count);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter(-2, 2);
    uint64_t t = 0;
    for (size_t step = 0; events.size() < count; ++step) {
        const uint16_t column = static_cast<uint16_t>((step * 3) % kWidth);
        const uint16_t row = static_cast<uint16_t>((step * 2) % kHeight);
        for (uint16_t y = 0; y < kHeight && events.size() < count; y += 1) {
            const int x = column + jitter(random);
            if (x >= 0 && x < kWidth) events.push_back(Event2D{t, static_cast<uint16_t>(x), y, 1});
            if (y % 4 == 0) ++t;
        }
        for (uint16_t x = 0; x < kWidth && events.size() < count; x += 1) {
            const int y = row + jitter(random);
            if (y >= 0 && y < kHeight) events.push_back(Event2D{t, x, static_cast<uint16_t>(y), 0});
            if (x % 4 == 0) ++t;
        }
    }
    return events;
}

std::vector<Event2D> randomEvents(size_t count) {
    std::vector<Event2D> events(count);
    std::mt19937_64 random(11);
    uint64_t t = 0;
    for (size_t i = 0; i < count; ++i) {
        Event2D& e = events[i];
        const uint64_t bits = random();
        t += i % 20 == 0;  // 20 events per microsecond, like the captured scene
        e = Event2D{t, static_cast<uint16_t>((bits >> 8) % kWidth), static_cast<uint16_t>((bits >> 24) % kHeight),
                    static_cast<uint8_t>((bits >> 40) & 1)};
    }
    return events;
}

// The plain reference fold: the straightforward loop the callback must not
// fall behind.
struct PlainFold {
    uint32_t width = kWidth;
    uint32_t height = kHeight;
    std::vector<uint8_t> working = std::vector<uint8_t>(size_t{kWidth} * kHeight, 0);
    std::vector<uint8_t> latest;
    bool windowActive = false;
    uint64_t windowStartUs = 0;
    uint64_t sequence = 0;
};

void plainFold(PlainFold& f, const Event2D* begin, const Event2D* end) {
    if (!f.windowActive) {
        f.windowStartUs = begin->t;
        f.windowActive = true;
    }
    const uint64_t last = (end - 1)->t;
    if (last < f.windowStartUs) {
        f.windowStartUs = last;
        std::fill(f.working.begin(), f.working.end(), 0);
        return;
    }
    uint8_t* frame = f.working.data();
    for (const Event2D* e = begin; e != end; ++e) {
        const uint32_t x = e->x;
        const uint32_t y = e->y;
        if (x < f.width && y < f.height) frame[static_cast<size_t>(y) * f.width + x] = e->p == 1 ? 2 : 1;
    }
    if (last - f.windowStartUs > kLivePublishThresholdUs) {
        f.latest = f.working;
        ++f.sequence;
        std::fill(f.working.begin(), f.working.end(), 0);
        f.windowStartUs = last;
    }
}

// The smaller working frame considered for the fold: two bits a pixel (230
// KB at 1280 x 720 instead of 900 KB), each store a read-modify-write of
// its byte. Timed without the expansion to bytes at publishing, which
// would only add to it.
struct TwoBitFold {
    std::vector<uint8_t> working = std::vector<uint8_t>(size_t{kWidth} * kHeight / 4 + 1, 0);
};

void twoBitFold(TwoBitFold& f, const Event2D* begin, const Event2D* end) {
    uint8_t* frame = f.working.data();
    for (const Event2D* e = begin; e != end; ++e) {
        const uint32_t x = e->x;
        const uint32_t y = e->y;
        if (x < kWidth && y < kHeight) {
            const size_t i = static_cast<size_t>(y) * kWidth + x;
            const uint32_t shift = (i & 3) * 2;
            const uint32_t value = e->p == 1 ? 2 : 1;
            frame[i >> 2] = static_cast<uint8_t>((frame[i >> 2] & ~(3u << shift)) | (value << shift));
        }
    }
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

constexpr int kRounds = 5;

// One round of one side over the whole stream; returns events per second of
// the timed part. In cache: each batch is copied into `delivery` (untimed)
// and only the fold of it is timed. Streamed: the stream is folded in place
// and the whole pass timed.
template <typename Fold>
double foldRound(const std::vector<Event2D>& events, size_t batch, bool inCache, std::vector<Event2D>& delivery,
                 Fold&& fold) {
    const Event2D* data = events.data();
    const size_t total = events.size();
    if (!inCache) {
        const Clock::time_point t0 = Clock::now();
        for (size_t i = 0; i < total; i += batch) fold(data + i, data + std::min(total, i + batch));
        return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    Clock::duration spent{};
    for (size_t i = 0; i < total; i += batch) {
        const size_t n = std::min(total, i + batch) - i;
        std::copy(data + i, data + i + n, delivery.begin());
        const Clock::time_point t0 = Clock::now();
        fold(delivery.data(), delivery.data() + n);
        spent += Clock::now() - t0;
    }
    return static_cast<double>(total) / std::chrono::duration<double>(spent).count();
}

void compareFolds(const char* name, const std::vector<Event2D>& events) {
    for (bool inCache : {true, false}) {
        for (size_t batch : {size_t{15'000}, size_t{300'000}}) {
            LiveFrames store;
            std::atomic<bool> enabled{true};
            resetFrameBuffers(store, kWidth, kHeight);
            PlainFold plain;
            TwoBitFold twoBit;
            std::vector<Event2D> delivery(batch);
            auto fold = [&](const Event2D* b, const Event2D* e) { handleEventBatch(store, enabled, b, e); };
            auto reference = [&](const Event2D* b, const Event2D* e) { plainFold(plain, b, e); };
            foldRound(events, batch, inCache, delivery, fold);  // warm caches and frame buffers
            foldRound(events, batch, inCache, delivery, reference);
            auto packed = [&](const Event2D* b, const Event2D* e) { twoBitFold(twoBit, b, e); };
            std::vector<double> foldRates, plainRates, ratios, twoBitRatios;
            for (int round = 0; round < kRounds; ++round) {
                const double a = foldRound(events, batch, inCache, delivery, fold);
                const double b = foldRound(events, batch, inCache, delivery, reference);
                foldRates.push_back(a / 1e6);
                plainRates.push_back(b / 1e6);
                ratios.push_back(a / b);
                twoBitRatios.push_back(foldRound(events, batch, inCache, delivery, packed) / b);
            }
            const Spread f = spread(foldRates), p = spread(plainRates), r = spread(ratios), t = spread(twoBitRatios);
            std::printf(
                "bench_live fold %-9s %-8s batch %6zu: fold %4.0f/%4.0f/%4.0f  plain %4.0f/%4.0f/%4.0f Mev/s  "
                "ratio %.2f/%.2f/%.2f  (two-bit frame %.2f)  (min/median/max of %d rounds)\n",
                name, inCache ? "in cache" : "streamed", batch, f.min, f.median, f.max, p.min, p.median, p.max, r.min,
                r.median, r.max, t.median, kRounds);
        }
    }
}

// The fold with the live accumulation settings beside the default, streamed
// from memory, the variants taking turns round by round: the shortest
// window (a frame per batch), the longest, the per-pixel records of the
// readout, and decay (the records; its picture is built only when a frame
// is asked for, timed apart per 1280 x 720 picture).
void compareAccumulation(const char* name, const std::vector<Event2D>& events) {
    struct Variant {
        const char* label;
        LiveAccumulation settings;
    };
    const Variant variants[] = {{"default", {}},
                                {"window 10 us", {kLiveWindowMinUs, false, false}},
                                {"window 5 s", {kLiveWindowMaxUs, false, false}},
                                {"pixel records", {kLiveWindowDefaultUs, false, true}},
                                {"decay", {kLiveWindowDefaultUs, true, false}}};
    constexpr size_t kVariants = sizeof(variants) / sizeof(variants[0]);
    for (size_t batch : {size_t{15'000}, size_t{300'000}}) {
        std::vector<std::unique_ptr<LiveFrames>> stores;
        for (const Variant& v : variants) {
            stores.push_back(std::make_unique<LiveFrames>());
            resetFrameBuffers(*stores.back(), kWidth, kHeight);
            std::lock_guard<std::mutex> lock(stores.back()->frameMutex);
            setLiveAccumulationLocked(*stores.back(), v.settings);
        }
        std::atomic<bool> enabled{true};
        std::vector<Event2D> delivery;
        std::vector<std::vector<double>> rates(kVariants);
        for (int round = 0; round <= kRounds; ++round) {
            for (size_t i = 0; i < kVariants; ++i) {
                LiveFrames& store = *stores[i];
                auto fold = [&](const Event2D* b, const Event2D* e) { handleEventBatch(store, enabled, b, e); };
                const double rate = foldRound(events, batch, false, delivery, fold);
                if (round > 0) rates[i].push_back(rate / 1e6);  // round 0 warms the buffers
            }
        }
        for (size_t i = 0; i < kVariants; ++i) {
            const Spread r = spread(rates[i]);
            std::printf("bench_live accumulation %-9s streamed batch %6zu: %-13s %4.0f/%4.0f/%4.0f Mev/s\n", name,
                        batch, variants[i].label, r.min, r.median, r.max);
        }
        LiveFrames& decay = *stores[kVariants - 1];
        std::lock_guard<std::mutex> lock(decay.frameMutex);
        std::vector<double> ms;
        for (int round = 0; round < 9; ++round) {
            decay.pixels.decaySequence = 0;
            const Clock::time_point t0 = Clock::now();
            shownLiveFrameLocked(decay);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        const Spread d = spread(ms);
        std::printf("bench_live accumulation %-9s decay picture: %.2f/%.2f/%.2f ms\n", name, d.min, d.median, d.max);
    }
}

// The simulated camera through the SDK, with the fold as its callback:
// events delivered per second against the rate asked for, and the CPU time
// of the camera's streaming thread (read on that thread) per wall second.
void runCameraDelivery(double rate) {
    brevoxa_sim::SimCameraSetup setup;
    setup.serial = "BENCH-DELIVERY";
    setup.width = kWidth;
    setup.height = kHeight;
    setup.eventRate = rate;
    brevoxa_sim::setSimulatedCameras({setup});
    LiveFrames store;
    LiveFrames& frames = store;
    std::atomic<bool> enabled{false};
    resetFrameBuffers(frames, kWidth, kHeight);
    std::atomic<uint64_t> delivered{0};
    std::atomic<int64_t> threadCpuNs{0};
    brevoxa::EvCameraService service;
    std::shared_ptr<brevoxa::ICamera> camera = service.open(setup.serial);
    if (!camera) {
        std::printf("bench_live camera: cannot open the simulated camera\n");
        return;
    }
    camera->addEventCallback([&](Event2D* begin, Event2D* end) {
        handleEventBatch(frames, enabled, begin, end);
        if (enabled.load(std::memory_order_relaxed)) {
            delivered.fetch_add(static_cast<uint64_t>(end - begin), std::memory_order_relaxed);
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            threadCpuNs.store(now.tv_sec * 1'000'000'000LL + now.tv_nsec, std::memory_order_relaxed);
        }
    });
    if (!camera->start()) {
        std::printf("bench_live camera: the simulated camera did not start\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    enabled = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t count0 = delivered.load();
    const int64_t cpu0 = threadCpuNs.load();
    uint64_t sequence0 = 0;
    {
        std::lock_guard<std::mutex> lock(store.frameMutex);
        sequence0 = store.latestFrameSequence;
    }
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t count1 = delivered.load();
    const int64_t cpu1 = threadCpuNs.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t sequence1 = 0;
    {
        std::lock_guard<std::mutex> lock(store.frameMutex);
        sequence1 = store.latestFrameSequence;
    }
    enabled = false;
    camera->stop();
    camera->close();
    const double measured = static_cast<double>(count1 - count0) / seconds;
    const double off = 100.0 * (measured - rate) / rate;
    std::printf(
        "bench_live camera %3.0f Mev/s asked: %6.2f Mev/s delivered (%+.1f%%, %s 5%%), %.1f frames/s, "
        "streaming thread CPU %.0f%%\n",
        rate / 1e6, measured / 1e6, off, std::abs(off) <= 5.0 ? "within" : "OUTSIDE",
        static_cast<double>(sequence1 - sequence0) / seconds, 100.0 * static_cast<double>(cpu1 - cpu0) / 1e9 / seconds);
}

// For the comparison with a fold written in JavaScript (fold.bench.js):
// each set as raw 16-byte events in dir/NAME.events.
void exportFoldSets(const std::string& dir,
                    const std::vector<std::pair<const char*, const std::vector<Event2D>*>>& sets) {
    for (const auto& [name, events] : sets) {
        const std::string path = dir + "/" + name + ".events";
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out || std::fwrite(events->data(), sizeof(Event2D), events->size(), out) != events->size() ||
            std::fclose(out) != 0) {
            std::fprintf(stderr, "bench_live: cannot write %s\n", path.c_str());
            std::exit(1);
        }
        std::printf("bench_live fold-set %s %zu\n", name, events->size());
    }
}

// The module's fold of one exported set in batches of 300,000 from memory
// (with the helpers it has here, as live): one round to warm up, the median
// of three. fold.bench.js calls this between its own rounds, so both folds
// meet the same load on a shared machine.
int timeFoldFile(const std::string& path) {
    std::vector<Event2D> events;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        Event2D buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, sizeof(Event2D), 4096, in)) > 0)
            events.insert(events.end(), buffer, buffer + got);
        std::fclose(in);
    }
    if (events.empty()) {
        std::fprintf(stderr, "bench_live: no events in %s\n", path.c_str());
        return 1;
    }
    LiveFrames store;
    std::atomic<bool> enabled{true};
    resetFrameBuffers(store, kWidth, kHeight);
    std::vector<Event2D> delivery;
    auto fold = [&](const Event2D* b, const Event2D* e) { handleEventBatch(store, enabled, b, e); };
    foldRound(events, 300'000, false, delivery, fold);
    std::vector<double> rates;
    for (int round = 0; round < 3; ++round) rates.push_back(foldRound(events, 300'000, false, delivery, fold));
    std::printf("bench_live native-fold %zu %.1f\n", events.size(), spread(rates).median / 1e6);
    return 0;
}

}  // namespace

// With --fold-sets DIR or --fold-time FILE: only the export for
// fold.bench.js, or the module's fold of one exported set.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--fold-time") return timeFoldFile(argv[2]);
    const std::vector<Event2D> generated = generatedScene(kStreamEvents);
    const std::vector<Event2D> simulator = captureSimulatedScene(kStreamEvents);
    const std::vector<Event2D> random = randomEvents(kStreamEvents);
    if (argc == 3 && std::string(argv[1]) == "--fold-sets") {
        exportFoldSets(argv[2], {{"scene", &generated}, {"simulator", &simulator}, {"random", &random}});
        return 0;
    }
    std::printf("bench_live: %zu events per set; the simulated camera delivered %zu\n", kStreamEvents,
                simulator.size());
    compareFolds("scene", generated);
    if (simulator.size() >= kStreamEvents / 4) compareFolds("simulator", simulator);
    compareFolds("random", random);
    compareAccumulation("scene", generated);
    compareAccumulation("random", random);
    for (double rate : {5e6, 20e6, 50e6}) runCameraDelivery(rate);
    return 0;
}
