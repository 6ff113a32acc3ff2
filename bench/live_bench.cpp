// Throughput of the live event callback on a 1280 x 720 frame, on one core,
// beside a plain read of the same events in the same batches.
//
// Streams: the simulated camera's own scene, captured through the SDK (a
// generated stream of moving edges stands in if the camera delivers
// nothing), and uniformly random events. Last, the simulated camera live at
// 5, 20 and 50 million events/s with the fold as its callback.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// The memory-read baseline: the fields the fold reads, summed. Kept scalar:
// the vectorised form of this strided read is slower on common cores.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
uint64_t readEvents(const Event2D* begin, const Event2D* end) {
    uint64_t sum = 0;
    for (const Event2D* e = begin; e != end; ++e) sum += e->x + e->y + e->p;
    return sum;
}

// Runs `pass` over the whole stream until at least minSeconds have passed;
// returns events per second.
template <typename Pass>
double measure(const std::vector<Event2D>& events, double minSeconds, Pass&& pass) {
    pass();  // warm the caches and the frame buffers
    size_t passes = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0.0;
    do {
        pass();
        ++passes;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minSeconds);
    return static_cast<double>(events.size()) * static_cast<double>(passes) / elapsed;
}

// Each pass runs the whole stream through the callback in batches; the
// stream (64 MB) does not fit in any cache, so this includes fetching the
// events from memory.
void runStreamed(const char* name, const std::vector<Event2D>& events) {
    LiveFrames store;
    LiveFrames& frames = store;
    std::atomic<bool> enabled{true};
    resetFrameBuffers(frames, kWidth, kHeight);
    const Event2D* data = events.data();
    const size_t total = events.size();
    for (size_t batch : {size_t{1'000}, size_t{10'000}, size_t{100'000}}) {
        const double foldRate = measure(events, 0.5, [&] {
            for (size_t i = 0; i < total; i += batch) {
                handleEventBatch(frames, enabled, data + i, data + std::min(total, i + batch));
            }
        });
        volatile uint64_t sink = 0;
        const double readRate = measure(events, 0.5, [&] {
            uint64_t sum = 0;
            for (size_t i = 0; i < total; i += batch) sum += readEvents(data + i, data + std::min(total, i + batch));
            sink = sink + sum;
        });
        std::printf("bench_live streamed %-9s batch %6zu: fold %7.1f Mev/s   read baseline %7.1f Mev/s   (%3.0f%%)\n",
                    name, batch, foldRate / 1e6, readRate / 1e6, 100.0 * foldRate / readRate);
    }
}

// As the camera hands batches over: each batch is first copied into the
// delivery buffer (untimed), so it is in cache when the callback runs, as it
// is right after the driver produced it. Only the callback, or the plain
// read of the same batch, is timed.
void runDelivered(const char* name, const std::vector<Event2D>& events) {
    LiveFrames store;
    LiveFrames& frames = store;
    std::atomic<bool> enabled{true};
    resetFrameBuffers(frames, kWidth, kHeight);
    const size_t total = events.size();
    for (size_t batch : {size_t{1'000}, size_t{10'000}, size_t{100'000}}) {
        std::vector<Event2D> delivery(batch);
        volatile uint64_t sink = 0;
        Clock::duration foldTime{}, readTime{};
        uint64_t published = 0;
        size_t processed = 0;
        for (int pass = 0; pass < 3; ++pass) {
            const uint64_t before = store.latestFrameSequence;
            for (size_t i = 0; i < total; i += batch) {
                const size_t n = std::min(total, i + batch) - i;
                std::copy(events.begin() + i, events.begin() + i + n, delivery.begin());
                Clock::time_point t0 = Clock::now();
                handleEventBatch(frames, enabled, delivery.data(), delivery.data() + n);
                Clock::time_point t1 = Clock::now();
                sink = sink + readEvents(delivery.data(), delivery.data() + n);
                Clock::time_point t2 = Clock::now();
                if (pass > 0) {  // the first pass warms up
                    foldTime += t1 - t0;
                    readTime += t2 - t1;
                    processed += n;
                }
            }
            published += store.latestFrameSequence - before;
        }
        const double foldRate = static_cast<double>(processed) / std::chrono::duration<double>(foldTime).count();
        const double readRate = static_cast<double>(processed) / std::chrono::duration<double>(readTime).count();
        std::printf("bench_live delivered %-9s batch %6zu: fold %7.1f Mev/s   read baseline %7.1f Mev/s   (%3.0f%%)  "
                    "%llu frames\n",
                    name, batch, foldRate / 1e6, readRate / 1e6, 100.0 * foldRate / readRate,
                    static_cast<unsigned long long>(published));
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
    std::printf("bench_live camera %3.0f Mev/s asked: %6.2f Mev/s delivered (%+.1f%%, %s 5%%), %.1f frames/s, "
                "streaming thread CPU %.0f%%\n",
                rate / 1e6, measured / 1e6, off, std::abs(off) <= 5.0 ? "within" : "OUTSIDE",
                static_cast<double>(sequence1 - sequence0) / seconds,
                100.0 * static_cast<double>(cpu1 - cpu0) / 1e9 / seconds);
}

}  // namespace

int main() {
    std::vector<Event2D> scene = captureSimulatedScene(kStreamEvents);
    const char* sceneName = "scene";
    if (scene.size() < kStreamEvents / 4) {
        std::printf("bench_live: the simulated camera delivered %zu events; using a generated scene\n", scene.size());
        scene = generatedScene(kStreamEvents);
        sceneName = "generated";
    }
    if (!scene.empty()) {
        const double spanUs = static_cast<double>(scene.back().t - scene.front().t);
        std::printf("bench_live: %s stream of %zu events over %.0f us of sensor time\n", sceneName, scene.size(),
                    spanUs);
    }
    const std::vector<Event2D> random = randomEvents(kStreamEvents);
    runDelivered(sceneName, scene);
    runDelivered("random", random);
    runStreamed(sceneName, scene);
    runStreamed("random", random);
    for (double rate : {5e6, 20e6, 50e6}) runCameraDelivery(rate);
    return 0;
}
