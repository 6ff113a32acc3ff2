// The live ceiling: the highest event rate at which the simulated camera
// (1280 x 720) and the fold, as the module installs it, keep 29 or more
// frames per second and the sensor clock within 2 % of the wall clock. The
// rate is searched on all cores of the process and then on two (cores 0 and
// 1, as `taskset -c 0,1` gives). Beside each step, in shares of the wall
// time: the camera's stream thread (the SDK thread that runs the callbacks)
// in the fold (timed in the callback) and outside it (its CPU time less the
// fold: waiting for and handing over batches, pacing, statistics), and the
// threads that generate the batches ahead ("bvx-produce" and its helpers
// "bvx-fill", summed: 100 % is one core); and the
// machine's load average, since the cores are shared. `--load N` runs N
// busy processes beside it for the whole run (N = the cores: a loaded
// machine), to show what a late thread costs.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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

// CPU time of the process's threads with this name, from /proc.
double namedThreadsCpuSeconds(const std::string& name) {
    double seconds = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        if (taskName != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 1; fields >> field; ++i) {
            if (i == 12) utime = std::stoull(field);
            if (i == 13) {
                stime = std::stoull(field);
                break;
            }
        }
        seconds += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

int64_t threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

struct Step {
    double rate = 0;
    double delivered = 0;  // events per wall second
    double framesPerSecond = 0;
    double sensorPerWall = 0;  // sensor seconds per wall second, from the batches' last events
    double foldShare = 0;      // of the wall time
    double otherShare = 0;     // stream thread CPU outside the fold
    double produceShare = 0;   // the generating thread's CPU
    bool holds() const { return framesPerSecond >= 29.0 && std::abs(sensorPerWall - 1.0) <= 0.02; }
};

// With fold false the callback only counts: what the camera's generator
// delivers on its own, the limit of this path.
Step measure(double rate, bool fold = true) {
    brevoxa_sim::SimCameraSetup setup;
    setup.serial = "BENCH-CEILING";
    setup.width = 1280;
    setup.height = 720;
    setup.eventRate = rate;
    brevoxa_sim::setSimulatedCameras({setup});
    LiveFrames frames;
    // Fold helpers for the cores of this step (the module's are sized once
    // per process).
    FoldHelpers helpers(FoldHelpers::helpersForThisThread());
    frames.helpers = &helpers;
    resetFrameBuffers(frames, setup.width, setup.height);
    std::atomic<bool> enabled{false};
    std::atomic<uint64_t> delivered{0};
    std::atomic<int64_t> foldNs{0};
    std::atomic<int64_t> cpuNs{0};
    std::atomic<uint64_t> lastUs{0};
    brevoxa::EvCameraService service;
    std::shared_ptr<brevoxa::ICamera> camera = service.open(setup.serial);
    Step step;
    step.rate = rate;
    if (!camera) return step;
    // BREVOXA_BENCH_NO_DEFECTS=1: the clean sensor, to tell the defects'
    // cost from the generator's.
    if (const char* flag = std::getenv("BREVOXA_BENCH_NO_DEFECTS"); flag && std::string(flag) == "1") {
        auto defects = camera->getTool(brevoxa::ToolType::SensorDefects);
        const bool clean = defects && defects->set("hot_pixel_count", 0) && defects->set("threshold_mismatch", 0.0f) &&
                           defects->set("refractory_us", 0);
        if (!clean) {
            std::fprintf(stderr, "bench_live_ceiling: the sensor's defects cannot be switched off\n");
            std::exit(1);
        }
    }
    camera->addEventCallback([&](Event2D* begin, Event2D* end) {
        const Clock::time_point t0 = Clock::now();
        if (fold) handleEventBatch(frames, enabled, begin, end);
        const Clock::time_point t1 = Clock::now();
        if (!enabled.load(std::memory_order_relaxed)) return;
        delivered.fetch_add(static_cast<uint64_t>(end - begin), std::memory_order_relaxed);
        foldNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(),
                         std::memory_order_relaxed);
        cpuNs.store(threadCpuNs(), std::memory_order_relaxed);
        lastUs.store((end - 1)->t, std::memory_order_relaxed);
    });
    if (!camera->start()) return step;
    enabled = true;
    // The scene caches what each of its steps fires as the motion first
    // passes it, about a lap of the sensor: the clock is measured after.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    auto snapshot = [&] {
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        return std::make_pair(frames.latestFrameSequence, frames.latestFrameTimestampUs);
    };
    const uint64_t sequence0 = snapshot().first;
    const uint64_t stamp0 = lastUs.load();
    const uint64_t count0 = delivered.load();
    const int64_t fold0 = foldNs.load();
    const int64_t cpu0 = cpuNs.load();
    const double produce0 = namedThreadsCpuSeconds("bvx-produce") + namedThreadsCpuSeconds("bvx-fill");
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const uint64_t sequence1 = snapshot().first;
    const uint64_t stamp1 = lastUs.load();
    const uint64_t count1 = delivered.load();
    const int64_t fold1 = foldNs.load();
    const int64_t cpu1 = cpuNs.load();
    const double produce1 = namedThreadsCpuSeconds("bvx-produce") + namedThreadsCpuSeconds("bvx-fill");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    enabled = false;
    camera->stop();
    camera->close();
    step.delivered = static_cast<double>(count1 - count0) / wall;
    step.framesPerSecond = static_cast<double>(sequence1 - sequence0) / wall;
    step.sensorPerWall = static_cast<double>(stamp1 - stamp0) / 1e6 / wall;
    step.foldShare = static_cast<double>(fold1 - fold0) / 1e9 / wall;
    step.otherShare = static_cast<double>((cpu1 - cpu0) - (fold1 - fold0)) / 1e9 / wall;
    step.produceShare = (produce1 - produce0) / wall;
    return step;
}

void print(const char* cores, const Step& s) {
    std::printf(
        "bench_live_ceiling %-7s %5.0f Mev/s asked: %7.1f delivered, %4.1f frames/s, sensor/wall %.3f, "
        "stream thread: fold %3.0f%%, rest %3.0f%%; generating thread %3.0f%%  %s  (load %.1f)\n",
        cores, s.rate / 1e6, s.delivered / 1e6, s.framesPerSecond, s.sensorPerWall, 100 * s.foldShare,
        100 * s.otherShare, 100 * s.produceShare, s.holds() ? "holds" : "FAILS", loadAverage());
}

// Steps up through the rates until one fails, then halves the gap to the
// last that held twice. Returns the highest rate that held.
double ceiling(const char* cores) {
    const double rates[] = {100e6, 200e6, 300e6, 400e6, 500e6, 600e6, 800e6, 1000e6, 1200e6};
    double held = 0, failed = 0;
    for (double rate : rates) {
        const Step s = measure(rate);
        print(cores, s);
        if (!s.holds()) {
            failed = rate;
            break;
        }
        held = rate;
    }
    // Below the first step (a loaded machine): down by quarters of it until
    // one holds, so that loaded runs still compare.
    for (double rate = failed - 25e6; held == 0 && rate > 0; rate -= 25e6) {
        const Step s = measure(rate);
        print(cores, s);
        (s.holds() ? held : failed) = rate;
    }
    for (int i = 0; i < 2 && failed > 0 && held > 0; ++i) {
        const double rate = std::round((held + failed) / 2 / 10e6) * 10e6;
        if (rate <= held || rate >= failed) break;
        const Step s = measure(rate);
        print(cores, s);
        (s.holds() ? held : failed) = rate;
    }
    const Step alone = measure(std::max(failed, 600e6), false);
    std::printf(
        "bench_live_ceiling %-7s generator alone (no fold) at %.0f Mev/s asked: %.1f Mev/s delivered, "
        "generating thread %3.0f%%, stream thread %3.0f%%\n",
        cores, alone.rate / 1e6, alone.delivered / 1e6, 100 * alone.produceShare, 100 * alone.otherShare);
    return held;
}

// Pins every thread of the process (and so the threads they start) to cpus.
void pinProcess(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        sched_setaffinity(std::stoi(task.path().filename().string()), sizeof(set), &set);
    }
}

// N processes that spin until killed, or until this process ends.
class BusyLoad {
public:
    explicit BusyLoad(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                // Every core of the machine, also under taskset.
                cpu_set_t all;
                CPU_ZERO(&all);
                for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_CONF) && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
                sched_setaffinity(0, sizeof(all), &all);
                for (volatile uint64_t spin = 0;; spin = spin + 1) {}
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::vector<pid_t> children_;
};

}  // namespace

// With rates as arguments: measures only those (in Mev/s), on all cores; a
// rate below 0 measures the generator alone at that rate.
// --load N: N busy processes beside the run.
int main(int argc, char** argv) {
    int load = 0;
    std::vector<double> rates;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--load" && i + 1 < argc)
            load = std::atoi(argv[++i]);
        else
            rates.push_back(std::atof(argv[i]) * 1e6);
    }
    // Started before the process has threads: fork copies only this one.
    BusyLoad busy(load);
    if (load > 0) std::printf("bench_live_ceiling: %d busy processes beside the run\n", load);
    if (!rates.empty()) {
        for (double rate : rates) print("asked", measure(std::abs(rate), rate > 0));
        return 0;
    }
    cpu_set_t set;
    sched_getaffinity(0, sizeof(set), &set);
    const int cores = CPU_COUNT(&set);
    char allName[32];
    std::snprintf(allName, sizeof allName, "%d cores", cores);
    std::printf(
        "bench_live_ceiling: frames >= 29/s and sensor clock within 2%% of the wall clock; %d cores "
        "available, shared (load average now %.1f)\n",
        cores, loadAverage());
    const double all = ceiling(allName);
    pinProcess({0, 1});
    const double two = ceiling("2 cores");
    std::printf("bench_live_ceiling: highest rate that holds: %.0f Mev/s on %d cores, %.0f Mev/s on cores 0,1\n",
                all / 1e6, cores, two / 1e6);
    return 0;
}
