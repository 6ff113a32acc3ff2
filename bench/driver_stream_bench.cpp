// The simulated camera's stream: events delivered per second against the
// rate asked for, and the CPU its streaming thread uses, per scene; then one
// recorded run, with the bytes per event and whether every delivered event
// reached the file.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"

namespace {

using brevoxa::Event2D;
using Clock = std::chrono::steady_clock;

struct Probe {
    std::atomic<uint64_t> events{0};
    std::atomic<bool> recording{false};
    std::atomic<uint64_t> recordedEvents{0};  // delivered after startRecording returned
    std::atomic<uint64_t> checksum{0};
    std::atomic<bool> haveClock{false};
    clockid_t cpuClock{};
};

double threadCpuSeconds(const Probe& probe) {
    timespec ts{};
    clock_gettime(probe.cpuClock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
    double delivered = 0;  // events per second
    double cpu = 0;        // share of one core
    uint64_t recorded = 0, deliveredWhileRecording = 0;
    double bytesPerEvent = 0;
};

Run measure(const std::string& scene, double rate, double seconds, const std::string& recordTo = "") {
    brevoxa_sim::SimCameraSetup setup;
    setup.serial = "BENCH";
    setup.scene = scene;
    setup.eventRate = rate;
    brevoxa_sim::setSimulatedCameras({setup});
    brevoxa::EvCameraService service;
    auto camera = service.open("BENCH");
    Probe probe;
    camera->addEventCallback([&probe](Event2D* b, Event2D* e) {
        if (!probe.haveClock.load(std::memory_order_relaxed)) {
            pthread_getcpuclockid(pthread_self(), &probe.cpuClock);
            probe.haveClock = true;
        }
        uint64_t sum = 0;
        for (Event2D* p = b; p != e; ++p) sum += p->x;  // touch every event once
        probe.checksum.fetch_add(sum, std::memory_order_relaxed);
        probe.events.fetch_add(static_cast<uint64_t>(e - b), std::memory_order_relaxed);
        if (probe.recording.load(std::memory_order_relaxed))
            probe.recordedEvents.fetch_add(static_cast<uint64_t>(e - b), std::memory_order_relaxed);
    });
    camera->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
    Run run;
    if (!probe.haveClock) return run;
    if (!recordTo.empty()) {
        camera->startRecording(recordTo);
        probe.recording = true;
    }
    uint64_t e0 = probe.events.load();
    double c0 = threadCpuSeconds(probe);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t e1 = probe.events.load();
    double c1 = threadCpuSeconds(probe);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!recordTo.empty()) {
        camera->stop();  // no more deliveries: what was delivered is what must be in the file
        run.deliveredWhileRecording = probe.recordedEvents.load();
        camera->stopRecording();
        auto reader = brevoxa::EvFileReader::createFileReader(recordTo);
        if (reader) reader->getEventCount(run.recorded);
        run.bytesPerEvent = static_cast<double>(std::filesystem::file_size(recordTo)) /
                            static_cast<double>(std::max<uint64_t>(1, run.recorded));
    }
    camera->stop();
    run.delivered = static_cast<double>(e1 - e0) / wall;
    run.cpu = (c1 - c0) / wall;
    return run;
}

}  // namespace

int main() {
    std::printf("simulated camera 1280 x 720, %u hardware threads, 3 s per run\n", std::thread::hardware_concurrency());
    std::printf("%-6s %10s %12s %9s %10s\n", "scene", "asked M/s", "delivered", "error", "CPU/core");
    for (const char* scene : {"bars", "disc", "noise"}) {
        for (double rate : {5e6, 20e6, 50e6}) {
            Run run = measure(scene, rate, 3.0);
            std::printf("%-6s %10.0f %12.3f %8.2f%% %9.0f%%\n", scene, rate / 1e6, run.delivered / 1e6,
                        100.0 * (run.delivered / rate - 1.0), 100.0 * run.cpu);
        }
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "brevoxa-bench-XXXXXX").string();
    std::filesystem::path folder = ::mkdtemp(tmpl.data());
    for (double rate : {20e6, 50e6}) {
        Run run = measure("bars", rate, 3.0, (folder / "bench.bvx").string());
        // The file may hold a batch more (delivered while startRecording ran).
        std::printf(
            "recording bars at %.0f M/s: delivered %.3f M/s, %.2f bytes/event, %llu events in the file, "
            "%llu delivered after startRecording returned%s\n",
            rate / 1e6, run.delivered / 1e6, run.bytesPerEvent, static_cast<unsigned long long>(run.recorded),
            static_cast<unsigned long long>(run.deliveredWhileRecording),
            run.recorded >= run.deliveredWhileRecording ? "" : "  <-- EVENTS LOST");
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    brevoxa_sim::resetWorld();
    return 0;
}
