// A small fixed pool of threads that decodes the blocks of one read (or
// checks the blocks of one open) side by side with the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brevoxa::format {

// Threads (the caller included) that a pool uses: the processors this
// process may run on, at most kMaxDecodeThreads.
inline constexpr unsigned kMaxDecodeThreads = 8;
unsigned decodeThreads();

class DecodePool {
public:
    // threads counts the caller; the others start at the first run that
    // can use them.
    explicit DecodePool(unsigned threads = decodeThreads());
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // Threads that may take part in a run, the caller included; slots of
    // per-thread scratch are numbered below this.
    unsigned threads() const { return threads_; }

    // Calls task(i, slot) once for every i in [0, n), on the calling thread
    // and the pool's, and returns when all are done. No two calls at once
    // share a slot. task must not throw. One run at a time per pool.
    void run(size_t n, const std::function<void(size_t, unsigned)>& task);

private:
    void work(unsigned slot);
    void drain(unsigned slot);

    const unsigned threads_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(size_t, unsigned)>* task_ = nullptr;
    size_t count_ = 0;
    size_t next_ = 0;    // first index not yet taken (under mutex_)
    unsigned busy_ = 0;  // workers inside the current run
    unsigned long generation_ = 0;
    bool stop_ = false;
};

}  // namespace brevoxa::format
