/*
 * Runs a simulated camera's stream, its callbacks and its recording on one thread per handle. That
 * thread either paces batches against the steady clock, hands each to the callbacks and then to
 * the recording, or runs tasks that other threads queue through runOnThread and wait for. mutex_
 * guards the thread's wishes and tasks, callbackMutex_ the callback lists, and recordingMutex_ the
 * writer and its last time. wake_ calls the thread; changed_ tells waiters that a task or the
 * stream has ended. Callbacks run with none of these three locks held, so they may call back into
 * the handle.
 */
#include "sdk/camera_handle.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>
#if defined(__linux__)
#include <pthread.h>
#endif

#include "sim/stream_pipeline.h"

namespace brevoxa::driver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBatchUs = 300;  // sensor time per batch
constexpr auto kStatisticsPeriod = std::chrono::milliseconds(100);
constexpr auto kMaxLag = std::chrono::milliseconds(100);  // beyond: re-anchor the pacing

// Thread names (15 characters at most) show in a debugger and top -H.
std::string sdkThreadName() {
    // The prefix has 8 characters and the remainder at most 7 digits, which makes the 15 that
    // Linux accepts; a longer name would be refused.
    static std::atomic<unsigned> handles{0};
    return "bvx-sdk-" + std::to_string(++handles % 10000000);
}

void reportCallbackFailure() {
    static std::atomic<bool> reported{false};
    // exchange gives back the old value, so one thread prints even when several fail together.
    if (!reported.exchange(true))
        std::fprintf(stderr, "brevoxa driver: a camera callback threw; the stream goes on (reported once)\n");
}

}  // namespace

// The callback list starts empty, not null, because runEventCallbacks dereferences it unchecked.
CameraHandle::CameraHandle(std::shared_ptr<SimDevice> device)
    : device_(std::move(device)), eventCallbacks_(std::make_shared<const std::vector<EventCallback>>()) {
    description = device_->description();
    thread_ = std::thread([this, name = sdkThreadName()] {
        pthread_setname_np(pthread_self(), name.c_str());
        threadMain();
    });
    // runOnThread and stopStreamLocked compare threadId_ under this same lock.
    std::lock_guard<std::mutex> lock(mutex_);
    threadId_ = thread_.get_id();
}

CameraHandle::~CameraHandle() { shutdown(); }

void CameraHandle::shutdown() {
    // The exit handler and a destructor may meet here.
    std::lock_guard<std::mutex> once(shutdownMutex_);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        streamWanted_ = false;
        quit_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // After a join no streamed batch can still arrive, so the file ends with the last one.
    finishRecording();
}

// The SDK operations at the end ask this first and, on false, return their empty value (0, false,
// an empty list or null) without acting.
bool CameraHandle::enter(const char* operation, std::string entry) const {
    return World::instance().enter(device_->serial(), operation, std::move(entry));
}

// ---------------------------------------------------------------- thread

void CameraHandle::runOnThread(const std::function<void()>& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() == threadId_) {
        // A callback asking for a delivery: run it in place.
        lock.unlock();
        task();
        return;
    }
    // The task is dropped without an error; deliverBatch and deliverStatistics then return 0.
    // Checked under the lock that also guards the push, so a task that gets queued is run before
    // the thread ends.
    if (quit_) return;
    std::exception_ptr error;
    bool done = false;
    // Captures locals by reference, which holds because this call does not return before done is
    // set.
    tasks_.push_back([&] {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        // Taken here because runPendingTask lets go of mutex_ before it runs the task. Setting
        // done under it keeps the waiter from missing the notification.
        std::lock_guard<std::mutex> inner(mutex_);
        done = true;
        changed_.notify_all();
    });
    wake_.notify_all();
    changed_.wait(lock, [&] { return done; });
    lock.unlock();
    // The task's exception surfaces in the thread that asked for it, not in the camera thread.
    if (error) std::rethrow_exception(error);
}

// Runs the oldest queued task without the lock; false when none was queued.
bool CameraHandle::runPendingTask(std::unique_lock<std::mutex>& lock) {
    // The lock is held on entry and on return but released in between, so stream and quit flags
    // may have changed; both callers go round their loop again after true.
    if (tasks_.empty()) return false;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    return true;
}

void CameraHandle::threadMain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Tasks come before the quit check, so callers already waiting in runOnThread are served
        // during a shutdown.
        if (runPendingTask(lock)) continue;
        if (quit_) break;
        // A scripted device does not stream here: its thread only runs queued tasks.
        if (streamWanted_ && !device_->scripted()) {
            streamLoop(lock);
            continue;
        }
        // Needs no predicate, as the loop tests everything again after a spurious wake-up.
        wake_.wait(lock);
    }
}

// Entered and left with the lock held, but released while a batch is produced and delivered. Each
// start builds a new producer and counts sensor time from 0 again.
void CameraHandle::streamLoop(std::unique_lock<std::mutex>& lock) {
    streamActive_ = true;
    changed_.notify_all();
    lock.unlock();

    const auto& setup = device_->simSetup();
    StreamProducer producer(device_->settings(),
                            StreamSetup{device_->width(), device_->height(), setup.eventRate, setup.replayPath,
                                        std::hash<std::string>{}(device_->serial())});
    BatchEvents batch;
    std::vector<EventTriggerIn> pulses;
    StreamPipeline ahead(producer, kBatchUs);
    uint64_t nextUs = 0;
    uint64_t windowEvents = 0;
    auto anchor = Clock::now();
    auto windowStart = anchor;

    lock.lock();
    while (streamWanted_ && !quit_) {
        if (runPendingTask(lock)) continue;
        // A batch is due when its time range has passed: the first, from 0 to 300 us, 300 us after
        // the anchor.
        auto due = anchor + std::chrono::microseconds(nextUs + kBatchUs);
        auto now = Clock::now();
        if (now < due) {
            // A stop, a shutdown or a new task ends this wait early; the loop then tests the flags
            // again.
            wake_.wait_until(lock, due);
            continue;
        }
        lock.unlock();

        // A batch 150 ms late moves the anchor by 150 ms, so the next is due 300 us from now.
        // Smaller delays are made up by running batches without a pause.
        if (now - due > kMaxLag) anchor += (now - due);  // fell behind: do not try to catch up
        const uint64_t fromUs = nextUs, toUs = nextUs + kBatchUs;
        ahead.take(fromUs, batch, pulses);
        if (!batch.empty()) runEventCallbacks(batch.data(), batch.data() + batch.size(), true);
        // Also called for an empty batch, since its time range may still hold pulses. It follows
        // the callbacks, which work on the same memory.
        recordStreamBatch(batch.data(), batch.data() + batch.size(), pulses);
        windowEvents += batch.size();
        nextUs = toUs;

        auto after = Clock::now();
        if (after - windowStart >= kStatisticsPeriod) {
            // Uses the time really elapsed, not the nominal period: 6000 events in 0.12 s give
            // 50000 per second, and at 4.0 bytes each 200000 bytes per second.
            double seconds = std::chrono::duration<double>(after - windowStart).count();
            double rate = static_cast<double>(windowEvents) / seconds;
            EvCameraStatisticInfo record{static_cast<uint64_t>(rate * recordingBytesPerEvent()),
                                         static_cast<uint64_t>(rate)};
            try {
                runStatisticsCallback(record);
            } catch (...) {
                reportCallbackFailure();
            }
            windowEvents = 0;
            windowStart = after;
        }
        lock.lock();
    }
    // stopStreamLocked waits for this, so it must come after the last batch is delivered and
    // recorded.
    streamActive_ = false;
    changed_.notify_all();
}

// Writes a streamed batch, with the trigger pulses of its time range
// interleaved by time.
void CameraHandle::recordStreamBatch(const Event2D* begin, const Event2D* end,
                                     const std::vector<EventTriggerIn>& pulses) {
    std::lock_guard<std::mutex> lock(recordingMutex_);
    if (!writer_) return;
    const Event2D* rest = begin;
    for (const EventTriggerIn& pulse : pulses) {
        // Splits at the first event not older than the pulse, which needs both lists in time
        // order. With events at 10, 20 and 30 and a pulse at 20, the file gets 10, the pulse, then
        // 20 and 30.
        const Event2D* split =
            std::lower_bound(rest, end, pulse.t, [](const Event2D& e, uint64_t v) { return e.t < v; });
        recordLocked(rest, split);
        rest = split;
        // A pulse older than the last recorded event is left out, as events are; a pulse does not
        // move lastRecordedUs_ itself.
        if (pulse.t >= lastRecordedUs_) writer_->addTrigger(pulse);
    }
    recordLocked(rest, end);
}

// Needs mutex_ held; the wait releases it so that the camera thread can finish its batch. A
// callback on that thread must not wait, as it would wait for itself: the stream then ends once
// the callback has returned.
void CameraHandle::stopStreamLocked(std::unique_lock<std::mutex>& lock) {
    streamWanted_ = false;
    wake_.notify_all();
    if (std::this_thread::get_id() != threadId_) changed_.wait(lock, [&] { return !streamActive_; });
}

// ---------------------------------------------------------------- callbacks

// contain: a throwing callback is reported and the others still run (the
// stream goes on); otherwise the exception reaches the caller.
size_t CameraHandle::runEventCallbacks(Event2D* begin, Event2D* end, bool contain) {
    // Takes a reference to the current list and lets go of the lock. A callback may then add
    // callbacks or close the handle; the list in use stays alive and unchanged, and the change
    // counts from the next batch.
    std::shared_ptr<const std::vector<EventCallback>> callbacks;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callbacks = eventCallbacks_;
    }
    for (const auto& callback : *callbacks) {
        if (!contain) {
            callback(begin, end);
            continue;
        }
        try {
            callback(begin, end);
        } catch (...) {
            reportCallbackFailure();
        }
    }
    // Counts callbacks that threw and were contained as well.
    return callbacks->size();
}

// False when no callback is set. An exception passes through: streamLoop reports it, and
// deliverStatistics hands it to its caller.
bool CameraHandle::runStatisticsCallback(const EvCameraStatisticInfo& record) {
    std::shared_ptr<const StatisticsCallback> callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = statisticsCallback_;
    }
    if (!callback) return false;
    (*callback)(record);
    return true;
}

void CameraHandle::replaceStatisticsCallback(StatisticsCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // An empty function clears the callback, so runStatisticsCallback can take a non-null pointer
    // as callable.
    if (callback)
        statisticsCallback_ = std::make_shared<const StatisticsCallback>(std::move(callback));
    else
        statisticsCallback_.reset();
}

void StatisticsCameraHandle::setStatisticsCallback(StatisticsCallback callback) {
    if (!World::instance().enter(device()->serial(), "setStatisticsCallback", "setStatisticsCallback")) return;
    replaceStatisticsCallback(std::move(callback));
}

size_t CameraHandle::deliverBatch(const std::vector<Event2D>& events) {
    // Callbacks get a writable pointer, so they work on a copy and the caller's events stay as
    // they were.
    std::vector<Event2D> copy(events);
    size_t ran = 0;
    runOnThread([&] {
        Event2D* begin = copy.data();
        ran = runEventCallbacks(begin, begin + copy.size());
        recordBatch(begin, begin + copy.size());
    });
    return ran;
}

size_t CameraHandle::deliverStatistics(const EvCameraStatisticInfo& record) {
    size_t ran = 0;
    runOnThread([&] { ran = runStatisticsCallback(record) ? 1 : 0; });
    return ran;
}

// ---------------------------------------------------------------- recording

void CameraHandle::recordBatch(const Event2D* begin, const Event2D* end) {
    std::lock_guard<std::mutex> lock(recordingMutex_);
    recordLocked(begin, end);
}

// Recordings need time order: events older than the last one written (a
// scripted batch out of order, a stream restarted at 0) are left out.
void CameraHandle::recordLocked(const Event2D* begin, const Event2D* end) {
    // The caller holds recordingMutex_, which also guards lastRecordedUs_ and the scratch buffer.
    if (!writer_ || begin == end) return;
    // Finds how far the batch is in order, moving lastRecordedUs_ along; equal times are kept. A
    // batch wholly in order goes to the writer without the scratch copy.
    const Event2D* firstLate = begin;
    while (firstLate != end && firstLate->t >= lastRecordedUs_) lastRecordedUs_ = (firstLate++)->t;
    if (firstLate == end) {
        writer_->addEvents(begin, end);
        return;
    }
    // With 100 as the last time, a batch of 100, 120, 110, 130 has the prefix 100, 120; then 110
    // is skipped and 130 kept.
    recordScratch_.assign(begin, firstLate);
    for (const Event2D* e = firstLate; e != end; ++e) {
        if (e->t < lastRecordedUs_) continue;
        lastRecordedUs_ = e->t;
        recordScratch_.push_back(*e);
    }
    if (!recordScratch_.empty())
        writer_->addEvents(recordScratch_.data(), recordScratch_.data() + recordScratch_.size());
}

// Ends the recording, if any; returns why writing failed (already said on
// stderr by the writer), or "" when the file is complete.
std::string CameraHandle::finishRecording() {
    // Moved out under the lock but finished without it, as finish waits for the disk. Meanwhile
    // recordLocked finds no writer and drops events, and a second caller gets "".
    std::unique_ptr<RecordingWriter> writer;
    {
        std::lock_guard<std::mutex> lock(recordingMutex_);
        writer = std::move(writer_);
    }
    if (!writer) return {};
    writer->finish();
    return writer->error();
}

// The average size in the file so far, for example 3.0 for 3000000 bytes and 1000000 events.
// Without a recording, or before its first events are written, 4.0 stands in. Locks
// recordingMutex_ itself, so it must not be called with it held.
double CameraHandle::recordingBytesPerEvent() const {
    std::lock_guard<std::mutex> lock(recordingMutex_);
    if (writer_) {
        uint64_t events = writer_->eventsWritten();
        if (events > 0) return static_cast<double>(writer_->bytesWritten()) / static_cast<double>(events);
    }
    return 4.0;
}

// ---------------------------------------------------------------- SDK operations

uint32_t CameraHandle::addEventCallback(EventCallback callback) {
    if (!enter("addEventCallback", "addEventCallback")) return 0;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // The list is replaced by a longer copy, not changed in place, because a running batch may be
    // going through the old one.
    auto next = std::make_shared<std::vector<EventCallback>>(*eventCallbacks_);
    next->push_back(std::move(callback));
    eventCallbacks_ = std::move(next);
    return nextCallbackId_++;
}

bool CameraHandle::start() {
    if (!enter("start", "start")) return false;
    if (closed()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return false;  // shut down at exit
    // Only states the wish: the camera thread starts the stream after this returns.
    streamWanted_ = true;
    wake_.notify_all();
    return true;
}

bool CameraHandle::stop() {
    if (!enter("stop", "stop")) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // From another thread this returns once the batch in progress is done, so no streamed callback
    // runs after stop until the next start.
    stopStreamLocked(lock);
    return true;
}

bool CameraHandle::close() {
    if (!enter("close", "close")) return false;
    {
        // The stream ends first, then the recording, so the last batch still reaches the file; the
        // callbacks go after both.
        std::unique_lock<std::mutex> lock(mutex_);
        stopStreamLocked(lock);
    }
    finishRecording();
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        // An empty list again, not null, for the same reason as in the constructor.
        eventCallbacks_ = std::make_shared<const std::vector<EventCallback>>();
        statisticsCallback_.reset();
    }
    closed_.store(true, std::memory_order_release);
    return true;
}

bool CameraHandle::startRecording(std::string path) {
    if (!enter("startRecording", "startRecording " + path)) return false;
    if (closed() || path.empty()) return false;
    // The old recording is completed before the new file is opened; if opening fails, no recording
    // is left running.
    finishRecording();
    std::string identity = kWriterIdentity;
    std::string label = device_->settings().snapshot().label;
    if (!label.empty()) identity += " (" + label + ")";
    std::unique_ptr<RecordingWriter> writer;
    try {
        // Built before the lock is taken, so a slow file creation does not hold up the stream.
        writer = std::make_unique<RecordingWriter>(path, device_->width(), device_->height(), identity);
    } catch (const std::exception& error) {
        // The message names the path (a NUL byte in it shown as \0).
        std::fprintf(stderr, "brevoxa driver: %s\n", error.what());
        return false;
    }
    std::lock_guard<std::mutex> lock(recordingMutex_);
    writer_ = std::move(writer);
    // A new file has no order to keep yet, so it takes events from time 0 on.
    lastRecordedUs_ = 0;
    return true;
}

// A recording that failed is reported here, the only call the caller makes
// after it: its file keeps what was written before the failure.
bool CameraHandle::stopRecording() {
    if (!enter("stopRecording", "stopRecording")) return false;
    const std::string error = finishRecording();
    // With no recording in progress the error is empty and the call returns true.
    if (!error.empty()) throw std::runtime_error(error);
    return true;
}

uint16_t CameraHandle::getWidth() {
    if (!enter("getWidth", "getWidth")) return 0;
    return device_->width();
}

uint16_t CameraHandle::getHeight() {
    if (!enter("getHeight", "getHeight")) return 0;
    return device_->height();
}

std::vector<ToolInfo> CameraHandle::listTools() const {
    if (!enter("getToolsInfo", "getToolsInfo")) return {};
    return device_->toolInfos();
}

std::shared_ptr<CameraTool> CameraHandle::findTool(ToolType type) const {
    if (!enter("getTool", "getTool " + std::to_string(static_cast<int32_t>(type)))) return nullptr;
    return device_->tool(type);
}

// The subclass adds setStatisticsCallback, so a handle offers it only where the device has
// statistics.
std::shared_ptr<CameraHandle> openHandle(const std::shared_ptr<SimDevice>& device) {
    if (device->hasStatistics()) return std::make_shared<StatisticsCameraHandle>(device);
    return std::make_shared<CameraHandle>(device);
}

}  // namespace brevoxa::driver
