// Camera enumeration, opening and streaming.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "brevoxa/params.h"

namespace brevoxa {

struct CameraDescription {
    std::string serial;
    std::string productName;
    std::string manufacturerName;
    std::string firmwareVersion;
    std::string connection;  // how the device is attached ("simulated", "usb", ...)
};

struct EvCameraStatisticInfo {
    uint64_t bandwidth;  // bytes per second
    uint64_t eventRate;  // events per second
};

using EventCallback = std::function<void(Event2D*, Event2D*)>;
using StatisticsCallback = std::function<void(const EvCameraStatisticInfo&)>;

// One camera handle. Callbacks run on the camera's own threads.
class ICamera {
public:
    // Table of virtual operations, in slot order (the destructor takes the
    // first two slots).
    virtual ~ICamera();
    // Registers a callback for event batches [begin, end), in time order and
    // valid only during the call. Returns a non-zero id.
    virtual uint32_t addEventCallback(EventCallback callback) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool close() = 0;
    // Writes the stream to a recording at path until stopRecording.
    virtual bool startRecording(std::string path) = 0;
    virtual bool stopRecording() = 0;
    virtual uint16_t getWidth() = 0;
    virtual uint16_t getHeight() = 0;
    // Replaces the statistics callback. Cameras without statistics keep this
    // default, which does nothing.
    virtual void setStatisticsCallback(StatisticsCallback callback);

    std::vector<ToolInfo> getToolsInfo() const;
    // Null when the camera does not hand out a tool of that type.
    std::shared_ptr<CameraTool> getTool(ToolType type) const;

    CameraDescription description;

protected:
    ICamera() = default;
    // Back ends of getToolsInfo and getTool.
    virtual std::vector<ToolInfo> listTools() const;
    virtual std::shared_ptr<CameraTool> findTool(ToolType type) const;
};

// Lists and opens the attached cameras. Keeps every camera it opened, by
// serial, and releases them when destroyed.
class EvCameraService {
public:
    EvCameraService();
    ~EvCameraService();
    EvCameraService(const EvCameraService&) = delete;
    EvCameraService& operator=(const EvCameraService&) = delete;

    std::vector<CameraDescription> listCameras();
    // Null when the camera cannot be opened.
    std::shared_ptr<ICamera> open(const std::string& serial);

private:
    std::map<std::string, std::shared_ptr<ICamera>> opened_;
};

}  // namespace brevoxa
