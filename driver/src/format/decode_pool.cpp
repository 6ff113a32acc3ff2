#include "format/decode_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace brevoxa::format {

unsigned decodeThreads() {
    unsigned n = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = unsigned(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxDecodeThreads);
}

DecodePool::DecodePool(unsigned threads) : threads_(std::clamp(threads, 1u, kMaxDecodeThreads)) {}

DecodePool::~DecodePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void DecodePool::run(size_t n, const std::function<void(size_t, unsigned)>& task) {
    if (n == 0) return;
    // Too few tasks to pay for waking threads.
    constexpr size_t kMinShared = 4;
    if (n < kMinShared || threads_ == 1) {
        for (size_t i = 0; i < n; ++i) task(i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Threads start on first use: most readers never read a window
        // large enough to share.
        while (workers_.size() + 1 < threads_) {
            const unsigned slot = unsigned(workers_.size()) + 1;
            workers_.emplace_back([this, slot] { work(slot); });
        }
        task_ = &task;
        count_ = n;
        next_ = 0;
        ++generation_;
    }
    // Only as many woken as there are tasks to share.
    if (n - 1 >= workers_.size())
        wake_.notify_all();
    else
        for (size_t i = 0; i + 1 < n; ++i) wake_.notify_one();
    drain(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    task_ = nullptr;
}

void DecodePool::drain(unsigned slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto* task = task_;
    while (task_ && next_ < count_) {
        const size_t i = next_++;
        lock.unlock();
        (*task)(i, slot);
        lock.lock();
    }
}

void DecodePool::work(unsigned slot) {
    pthread_setname_np(pthread_self(), "bvx-decode");  // shows in a debugger and top -H
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || (generation_ != seen && task_ && next_ < count_); });
        if (stop_) return;
        seen = generation_;
        ++busy_;
        lock.unlock();
        drain(slot);
        lock.lock();
        if (--busy_ == 0) done_.notify_one();
    }
}

}  // namespace brevoxa::format
