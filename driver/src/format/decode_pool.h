// Decodes the blocks of one read (or checks the blocks of one open) side by
// side with the calling thread, on the driver's helper threads
// (threads/helper_pool.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace brevoxa::format {

// Threads (the caller included) that a pool uses: the cores this thread
// may run on (threads::usableCores), at most kMaxDecodeThreads.
inline constexpr unsigned kMaxDecodeThreads = 8;
unsigned decodeThreads();

class DecodePool {
public:
    // threads counts the caller.
    explicit DecodePool(unsigned threads = decodeThreads());
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // Threads that may take part in a run, the caller included; slots of
    // per-thread scratch are numbered below this.
    unsigned threads() const { return threads_; }

    // Calls task(i, slot) once for every i in [0, n), on the calling thread
    // and helper threads, and returns when all are done. No two calls at
    // once share a slot. task must not throw. One run at a time per pool.
    void run(size_t n, const std::function<void(size_t, unsigned)>& task);

private:
    // One run's shared state: a helper that starts after the caller has
    // finished the run finds it closed and leaves.
    struct Run {
        std::mutex mutex;
        std::condition_variable done;
        const std::function<void(size_t, unsigned)>* task = nullptr;
        size_t count = 0;
        size_t next = 0;    // first index not yet taken
        unsigned busy = 0;  // threads inside the run
        bool closed = false;
    };
    static void drain(Run& run, unsigned slot);

    const unsigned threads_;
};

}  // namespace brevoxa::format
