// The driver's count of usable cores and its one pool of helper threads,
// shared by the streams' fill work (sim/stream_pipeline) and the readers'
// block decoding (format/decode_pool).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevoxa::threads {

// The cores the calling thread may run on: its affinity mask (as taskset
// or sched_setaffinity set it), fewer where the process's cgroup has a CPU
// quota (cpu.max) below that; at least 1.
unsigned usableCores();

// Threads that run posted tasks in the order posted, started as tasks
// come. A task must not wait for another task of the pool.
class HelperPool {
public:
    // The driver's: one thread per usable core beside the caller's, 1 to 8.
    // Never destroyed: a stream or a read may run until the process ends.
    static HelperPool& shared();

    explicit HelperPool(unsigned threads);
    ~HelperPool();
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    unsigned threads() const { return threads_; }

    // Runs task on one of the pool's threads, named `name` while it runs
    // (top -H and a debugger show it). task must not throw.
    void post(const char* name, std::function<void()> task);

private:
    struct Task {
        const char* name;
        std::function<void()> run;
    };
    void work();

    const unsigned threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::vector<std::thread> workers_;
    unsigned idle_ = 0;
    bool stop_ = false;
};

}  // namespace brevoxa::threads
