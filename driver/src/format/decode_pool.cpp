#include "format/decode_pool.h"

#include <algorithm>

#include "threads/helper_pool.h"

namespace brevoxa::format {

unsigned decodeThreads() { return std::clamp(threads::usableCores(), 1u, kMaxDecodeThreads); }

DecodePool::DecodePool(unsigned threads) : threads_(std::clamp(threads, 1u, kMaxDecodeThreads)) {}

void DecodePool::run(size_t n, const std::function<void(size_t, unsigned)>& task) {
    if (n == 0) return;
    // Too few tasks to pay for waking threads.
    constexpr size_t kMinShared = 4;
    if (n < kMinShared || threads_ == 1) {
        for (size_t i = 0; i < n; ++i) task(i, 0);
        return;
    }
    auto shared = std::make_shared<Run>();
    shared->task = &task;
    shared->count = n;
    // Only as many helpers as there are tasks to share.
    const unsigned helpers = static_cast<unsigned>(std::min<size_t>(threads_ - 1, n - 1));
    for (unsigned slot = 1; slot <= helpers; ++slot)
        threads::HelperPool::shared().post("bvx-decode", [shared, slot] { drain(*shared, slot); });
    drain(*shared, 0);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->closed = true;
    shared->done.wait(lock, [&] { return shared->busy == 0; });
}

void DecodePool::drain(Run& run, unsigned slot) {
    std::unique_lock<std::mutex> lock(run.mutex);
    if (run.closed) return;
    ++run.busy;
    while (run.next < run.count) {
        const size_t i = run.next++;
        lock.unlock();
        (*run.task)(i, slot);
        lock.lock();
    }
    if (--run.busy == 0) run.done.notify_all();
}

}  // namespace brevoxa::format
