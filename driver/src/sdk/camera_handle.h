// A handle on an attached simulated or scripted camera. Each handle owns
// one SDK thread: it runs caller-delivered batches and statistics records
// (scripted delivery) and, once started, streams the device's scene or
// replay. Event callbacks therefore always run on that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa/camera.h"
#include "format/own/recording_writer.h"
#include "sdk/world.h"

namespace brevoxa::driver {

// A handle must not be released for the last time from inside its own
// callbacks: its destructor joins the thread that runs them.
class CameraHandle : public ICamera {
public:
    explicit CameraHandle(std::shared_ptr<SimDevice> device);
    ~CameraHandle() override;

    uint32_t addEventCallback(EventCallback callback) override;
    bool start() override;
    bool stop() override;
    bool close() override;
    bool startRecording(std::string path) override;
    bool stopRecording() override;
    uint16_t getWidth() override;
    uint16_t getHeight() override;

    // Control API: run on this handle's SDK thread and return after.
    size_t deliverBatch(const std::vector<Event2D>& events);
    size_t deliverStatistics(const EvCameraStatisticInfo& record);
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Stops the stream, finishes the recording and ends the thread.
    void shutdown();

    const std::shared_ptr<SimDevice>& device() const { return device_; }

protected:
    std::vector<ToolInfo> listTools() const override;
    std::shared_ptr<CameraTool> findTool(ToolType type) const override;
    void replaceStatisticsCallback(StatisticsCallback callback);

private:
    bool enter(const char* operation, std::string entry) const;
    // Runs task on the SDK thread (inline when already on it) and waits.
    void runOnThread(const std::function<void()>& task);
    void threadMain();
    void stopStreamLocked(std::unique_lock<std::mutex>& lock);
    size_t runEventCallbacks(Event2D* begin, Event2D* end, bool contain = false);
    bool runStatisticsCallback(const EvCameraStatisticInfo& record);
    void recordBatch(const Event2D* begin, const Event2D* end);
    void recordLocked(const Event2D* begin, const Event2D* end);
    void recordStreamBatch(const Event2D* begin, const Event2D* end, const std::vector<EventTriggerIn>& pulses);
    std::string finishRecording();
    void streamLoop(std::unique_lock<std::mutex>& lock);
    double recordingBytesPerEvent() const;

    std::shared_ptr<SimDevice> device_;
    std::atomic<bool> closed_{false};

    // Thread, task queue and stream state, guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;     // to the SDK thread
    std::condition_variable changed_;  // from the SDK thread
    std::deque<std::function<void()>> tasks_;
    bool runPendingTask(std::unique_lock<std::mutex>& lock);
    bool quit_ = false;
    bool streamWanted_ = false;
    bool streamActive_ = false;
    std::thread thread_;
    std::thread::id threadId_;
    std::mutex shutdownMutex_;

    // Callbacks, replaced whole so the SDK thread only copies a pointer.
    mutable std::mutex callbackMutex_;
    std::shared_ptr<const std::vector<EventCallback>> eventCallbacks_;
    std::shared_ptr<const StatisticsCallback> statisticsCallback_;
    uint32_t nextCallbackId_ = 1;

    mutable std::mutex recordingMutex_;
    std::unique_ptr<RecordingWriter> writer_;
    uint64_t lastRecordedUs_ = 0;
    std::vector<Event2D> recordScratch_;
};

// A camera that reports statistics: the only difference is the override.
class StatisticsCameraHandle : public CameraHandle {
public:
    using CameraHandle::CameraHandle;
    void setStatisticsCallback(StatisticsCallback callback) override;
};

std::shared_ptr<CameraHandle> openHandle(const std::shared_ptr<SimDevice>& device);

constexpr const char* kWriterIdentity = "brevoxa-sim-driver 0.1.0";

}  // namespace brevoxa::driver
