// Playback at speed 1 of a dense recording (the simulated camera at 50
// million events/s, 1280 x 720) with the clock thread running: frames per
// second, the effective window (min/median/max of samples every 1/60 s)
// against the window asked for, the CPU share of the clock thread and the
// resident memory the playback adds, and how long the first frame after
// "play" takes (it builds its whole window). Windows kept from frame to
// frame beside the plain path (every window read whole), which is run only
// with windows up to 1 s: its memory grows with the window.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "state/playback_area.h"

namespace {

using namespace brevoxa_native;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 50e6;

uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Records the simulated camera for about this long; returns the events per
// second of sensor time in the file.
bool record(const std::string& path, double seconds) {
    brevoxa_sim::SimCameraSetup setup;
    setup.serial = "BENCH-PLAYBACK";
    setup.width = 1280;
    setup.height = 720;
    setup.eventRate = kRate;
    brevoxa_sim::setSimulatedCameras({setup});
    brevoxa::EvCameraService service;
    std::shared_ptr<brevoxa::ICamera> camera = service.open(setup.serial);
    if (!camera || !camera->start() || !camera->startRecording(path)) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    camera->stopRecording();
    camera->stop();
    camera->close();
    return true;
}

void play(const std::string& path, double windowUs, bool plain, double settleSeconds) {
    PlaybackArea area;
    const uint64_t rss0 = residentBytes();
    const OpenedRecording opened = openPlayback(area, path, "");
    {
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        area.session.plainWindowReads = plain;
    }
    setPlaybackAccumulation(area, windowUs);
    auto sample = [&] {
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        return std::make_pair(area.session.playbackSequence, area.session.effectiveAccumulationUs);
    };
    // The first clock frame builds its whole window (holding the mutex).
    const uint64_t opened0 = sample().first;
    const Clock::time_point played = Clock::now();
    setPlaybackState(area, "play", std::nullopt);
    while (sample().first == opened0 && Clock::now() - played < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - played).count();
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));

    const uint64_t sequence0 = sample().first;
    uint64_t rssMax = residentBytes();
    std::vector<double> windows;
    const double cpu0 = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    bool finished = false;
    while (Clock::now() - start < std::chrono::seconds(4)) {
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
        windows.push_back(static_cast<double>(sample().second));
        rssMax = std::max(rssMax, residentBytes());
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        if (area.session.playbackState == PlaybackState::Finished) {
            finished = true;
            break;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpu0;
    const uint64_t frames = sample().first - sequence0;
    endPlayback(area);
    std::sort(windows.begin(), windows.end());
    const double spanS = static_cast<double>(opened.endTimestampUs - opened.startTimestampUs) / 1e6;
    std::printf(
        "bench_playback %-5s window %7.0f us (%.1f Mev/s in the file): %5.1f frames/s, effective window "
        "%.0f/%.0f/%.0f us (min/median/max), clock thread %3.0f%% of a core, playback memory %4.0f MB, first frame "
        "after play %.0f ms%s\n",
        plain ? "plain" : "kept", windowUs, static_cast<double>(opened.eventCount) / spanS / 1e6,
        static_cast<double>(frames) / wall, windows.front(), windows[windows.size() / 2], windows.back(),
        100.0 * cpu / wall, static_cast<double>(rssMax > rss0 ? rssMax - rss0 : 0) / 1e6, firstMs,
        finished ? " (reached the end)" : "");
}

// The recording and its folder, removed when the run is stopped (Ctrl-C, a
// kill): the file is about 2 GB. Only async-signal-safe calls in the handler.
char g_file[4096];
char g_dir[4096];

void removeAndExit(int signal) {
    ::unlink(g_file);
    ::rmdir(g_dir);
    ::_exit(128 + signal);
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("brevoxa-playback-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "dense.brec").string();
    std::snprintf(g_file, sizeof g_file, "%s", path.c_str());
    std::snprintf(g_dir, sizeof g_dir, "%s", dir.c_str());
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, removeAndExit);
    // 5 s of window plus 4 s of play plus the settling.
    if (!record(path, 13.0)) {
        std::printf("bench_playback: could not record the simulated camera\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::printf("bench_playback: %.0f MB recording\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    play(path, 5'000'000, false, 3.0);
    play(path, 1'000'000, false, 2.0);
    play(path, 1'000'000, true, 2.0);
    play(path, 100'000, true, 1.0);
    play(path, 33'333, false, 1.0);
    play(path, 33'333, true, 1.0);
    std::filesystem::remove_all(dir);
    return 0;
}
