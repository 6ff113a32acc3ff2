// The driver's count of usable cores and its helper threads, shared by the
// streams' fills and the readers' decoding.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fold_lanes.h"
#include "format/decode_pool.h"
#include "threads/helper_pool.h"

namespace {

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// On a thread of its own (sched_setaffinity(0) sets the calling thread's
// mask, as taskset sets a process's): one, two and all of the cores this
// process may use, counted by the driver's function and by the module's.
TEST(StreamPipelineThreads, UsableCoresFollowTheAffinityMask) {
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    for (size_t want : {size_t{1}, size_t{2}, cpus.size()}) {
        if (want > cpus.size()) continue;
        SCOPED_TRACE(want);
        unsigned driverCount = 0;
        size_t moduleCount = 0;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &set);
            ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
            driverCount = brevoxa::threads::usableCores();
            moduleCount = brevoxa_native::usableCores();
        }).join();
        // A cgroup quota may lower the driver's count, never raise it.
        EXPECT_GE(driverCount, 1u);
        EXPECT_LE(driverCount, want);
        if (brevoxa::threads::usableCores() == cpus.size()) {
            EXPECT_EQ(driverCount, want);
        }
        EXPECT_EQ(moduleCount, want);
    }
}

// Every helper thread busy (here: blocked until the run is over): a
// decode run is done by its caller alone, and the helpers' late turns
// touch nothing of it.
TEST(FormatDecodePool, RunEndsOnTheCallerWhileEveryHelperIsBusy) {
    brevoxa::threads::HelperPool& pool = brevoxa::threads::HelperPool::shared();
    // Owned by the busy jobs too: they may still be leaving their wait when
    // this test returns.
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    for (unsigned i = 0; i < pool.threads(); ++i)
        pool.post("test-busy", [gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->released.wait(lock, [&] { return gate->release; });
        });
    brevoxa::format::DecodePool decode(4);
    std::vector<std::atomic<int>> calls(64);
    std::vector<unsigned> slots(calls.size(), 99);
    decode.run(calls.size(), [&](size_t i, unsigned slot) {
        calls[i].fetch_add(1);
        slots[i] = slot;
    });
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_TRUE(std::all_of(slots.begin(), slots.end(), [](unsigned s) { return s == 0; }));
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();
    // The helpers free again: a run shares its work out, each index once.
    std::vector<std::atomic<int>> again(4096);
    decode.run(again.size(), [&](size_t i, unsigned slot) {
        EXPECT_LT(slot, decode.threads());
        again[i].fetch_add(1);
    });
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].load(), 1) << i;
}

}  // namespace
