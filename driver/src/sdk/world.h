// The one process-wide simulated world: attached devices, faults, call logs
// and the registry of live camera handles. Shared by every EvCameraService.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "brevoxa_sim/sim.h"
#include "sim/driver_tool.h"
#include "sim/stream_settings.h"

namespace brevoxa::driver {

class CameraHandle;

// One attached camera. Outlives handles opened on it; its tools and their
// settings are kept across handles, like a device that stays powered.
class SimDevice {
public:
    SimDevice(const brevoxa_sim::SimCameraSetup& setup, uint16_t width, uint16_t height);
    explicit SimDevice(const brevoxa_sim::ScriptedCameraSetup& setup);

    bool scripted() const { return scripted_; }
    bool hasStatistics() const { return hasStatistics_; }
    const std::string& serial() const { return description_.serial; }
    const CameraDescription& description() const { return description_; }
    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    const brevoxa_sim::SimCameraSetup& simSetup() const { return simSetup_; }

    std::vector<ToolInfo> toolInfos() const;
    std::shared_ptr<CameraTool> tool(ToolType type) const;  // null unless handed out
    void replaceTools(std::vector<std::shared_ptr<DriverTool>> tools);

    SharedSettings& settings() { return *settings_; }

private:
    bool scripted_ = false;
    bool hasStatistics_ = true;
    CameraDescription description_;
    uint16_t width_ = 0;
    uint16_t height_ = 0;
    brevoxa_sim::SimCameraSetup simSetup_;
    std::shared_ptr<SharedSettings> settings_;
    mutable std::mutex toolsMutex_;
    std::vector<std::shared_ptr<DriverTool>> tools_;
};

// A simulated device; a replay takes the recording's size. Null when the
// replay's recording cannot be opened.
std::shared_ptr<SimDevice> makeSimDevice(const brevoxa_sim::SimCameraSetup& setup);

struct Fault {
    brevoxa_sim::FaultKind kind = brevoxa_sim::FaultKind::None;
    std::string message;
};

class World {
public:
    static World& instance();

    // Devices
    std::vector<std::shared_ptr<SimDevice>> devices() const;
    std::shared_ptr<SimDevice> device(const std::string& serial) const;
    void setDevices(std::vector<std::shared_ptr<SimDevice>> devices);
    void addDevice(std::shared_ptr<SimDevice> device);
    void reset();  // devices of the environment, no faults, empty logs

    // Faults and logs
    void setFault(const std::string& serial, const std::string& operation, brevoxa_sim::FaultKind kind,
                  const std::string& message);
    void clearFaults();
    Fault fault(const std::string& serial, const std::string& operation) const;
    void log(const std::string& serial, std::string entry);
    std::vector<std::string> callLog(const std::string& serial) const;
    void clearLogs();
    // Logs the call, then applies its fault: throws for Throw, answers
    // false for Fail, true otherwise.
    bool enter(const std::string& serial, const char* operation, std::string entry);

    // Live handles, newest last per serial
    void registerHandle(const std::string& serial, const std::shared_ptr<CameraHandle>& handle);
    std::shared_ptr<CameraHandle> activeHandle(const std::string& serial);
    // Stops every live handle's thread and finishes its recording.
    void shutdownAll();

private:
    World();
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SimDevice>> devices_;
    std::map<std::pair<std::string, std::string>, Fault> faults_;
    std::map<std::string, std::vector<std::string>> logs_;
    std::map<std::string, std::vector<std::weak_ptr<CameraHandle>>> handles_;
};

}  // namespace brevoxa::driver
