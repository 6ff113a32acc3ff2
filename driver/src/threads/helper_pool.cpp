#include "threads/helper_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace brevoxa::threads {

namespace {

// The CPUs the quota of the process's own cgroup (v2, cpu.max
// "quota period") allows, rounded up; 0 without a quota. Only that cgroup's
// file: a quota set on a parent alone is not seen.
unsigned cgroupQuotaCores() {
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(self, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty()) return 0;
    std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    unsigned long long period = 0;
    if (!(max >> quota >> period) || quota == "max" || period == 0) return 0;
    const unsigned long long us = std::strtoull(quota.c_str(), nullptr, 10);
    return us == 0 ? 0 : static_cast<unsigned>((us + period - 1) / period);
}

}  // namespace

unsigned usableCores() {
    unsigned n = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    // Read once: the quota seldom changes while a process runs.
    static const unsigned quota = cgroupQuotaCores();
    if (quota != 0) n = std::min(n, quota);
    return std::max(n, 1u);
}

HelperPool& HelperPool::shared() {
    static HelperPool* pool = new HelperPool(std::clamp(usableCores(), 2u, 9u) - 1);
    return *pool;
}

HelperPool::HelperPool(unsigned threads) : threads_(std::max(threads, 1u)) {}

HelperPool::~HelperPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void HelperPool::post(const char* name, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(Task{name, std::move(task)});
        // A thread more while the tasks waiting outnumber the idle ones.
        if (tasks_.size() > idle_ && workers_.size() < threads_) workers_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
}

void HelperPool::work() {
    char current[16] = "";
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        --idle_;
        if (stop_) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        if (std::strncmp(current, task.name, sizeof current - 1) != 0) {
            std::strncpy(current, task.name, sizeof current - 1);
            pthread_setname_np(pthread_self(), current);
        }
        task.run();
        lock.lock();
    }
}

}  // namespace brevoxa::threads
