#include "sdk/world.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "brevoxa/file_reader.h"
#include "sdk/camera_handle.h"
#include "sdk/env_settings.h"
#include "sim/default_tools.h"
#include "sim/event_source.h"

namespace brevoxa::driver {

// ---------------------------------------------------------------- devices

namespace {
CameraDescription describe(const brevoxa_sim::CameraIdentity& id, const char* kind) {
    return CameraDescription{id.serial, id.product, id.manufacturer, id.firmwareVersion, kind};
}
}  // namespace

SimDevice::SimDevice(const brevoxa_sim::SimCameraSetup& setup, uint16_t width, uint16_t height)
    : scripted_(false), hasStatistics_(true), width_(width), height_(height), simSetup_(setup) {
    description_ = describe(setup, "simulated");
    StreamSettings initial;
    initial.scene = isSceneName(setup.scene) ? setup.scene : "bars";
    initial.roiWidth = width;
    initial.roiHeight = height;
    settings_ = std::make_shared<SharedSettings>(initial);
    tools_ = makeDefaultTools(setup.serial, width, height, settings_);
}

SimDevice::SimDevice(const brevoxa_sim::ScriptedCameraSetup& setup)
    : scripted_(true), hasStatistics_(setup.hasStatistics), width_(setup.width), height_(setup.height) {
    description_ = describe(setup, "scripted");
    static_cast<brevoxa_sim::CameraIdentity&>(simSetup_) = setup;
    StreamSettings initial;
    initial.roiWidth = setup.width;
    initial.roiHeight = setup.height;
    settings_ = std::make_shared<SharedSettings>(initial);
}

std::vector<ToolInfo> SimDevice::toolInfos() const {
    std::lock_guard<std::mutex> lock(toolsMutex_);
    std::vector<ToolInfo> out;
    for (const auto& tool : tools_) out.push_back(tool->info());
    return out;
}

std::shared_ptr<CameraTool> SimDevice::tool(ToolType type) const {
    std::lock_guard<std::mutex> lock(toolsMutex_);
    for (const auto& tool : tools_)
        if (tool->info().type == type) return tool->handedOut() ? tool : nullptr;
    return nullptr;
}

void SimDevice::replaceTools(std::vector<std::shared_ptr<DriverTool>> tools) {
    std::lock_guard<std::mutex> lock(toolsMutex_);
    tools_ = std::move(tools);
}

std::shared_ptr<SimDevice> makeSimDevice(const brevoxa_sim::SimCameraSetup& setup) {
    uint16_t width = setup.width, height = setup.height;
    if (!setup.replayPath.empty()) {
        std::unique_ptr<EvFileReader> reader;
        try {
            reader = EvFileReader::createFileReader(setup.replayPath);
        } catch (const std::exception&) {}
        if (!reader || !reader->isOpen()) return nullptr;
        width = reader->getWidth();
        height = reader->getHeight();
        if (width == 0 || height == 0) return nullptr;
    }
    return std::make_shared<SimDevice>(setup, width, height);
}

// ---------------------------------------------------------------- world

World& World::instance() {
    // Never destroyed: handles may outlive every static of the process.
    static World* world = new World();
    return *world;
}

World::World() {
    devices_ = devicesFromEnvironment();
    // At process exit, also when the client never closed its camera: stop
    // the streaming threads and finish the recordings. Registered now, after
    // the driver's own statics were built, so it runs before they are torn
    // down.
    std::atexit([] { World::instance().shutdownAll(); });
}

std::vector<std::shared_ptr<SimDevice>> World::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

std::shared_ptr<SimDevice> World::device(const std::string& serial) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& device : devices_)
        if (device->serial() == serial) return device;
    return nullptr;
}

void World::setDevices(std::vector<std::shared_ptr<SimDevice>> devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(devices);
}

void World::addDevice(std::shared_ptr<SimDevice> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(std::move(device));
}

void World::reset() {
    auto devices = devicesFromEnvironment();
    std::lock_guard<std::mutex> lock(mutex_);
    devices_ = std::move(devices);
    faults_.clear();
    logs_.clear();
}

void World::setFault(const std::string& serial, const std::string& operation, brevoxa_sim::FaultKind kind,
                     const std::string& message) {
    std::string key = operation == "listCameras" ? "" : serial;
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == brevoxa_sim::FaultKind::None)
        faults_.erase({key, operation});
    else
        faults_[{key, operation}] = Fault{kind, message};
}

void World::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

Fault World::fault(const std::string& serial, const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find({serial, operation});
    return it == faults_.end() ? Fault{} : it->second;
}

void World::log(const std::string& serial, std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_[serial].push_back(std::move(entry));
}

std::vector<std::string> World::callLog(const std::string& serial) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = logs_.find(serial);
    return it == logs_.end() ? std::vector<std::string>{} : it->second;
}

void World::clearLogs() {
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.clear();
}

bool World::enter(const std::string& serial, const char* operation, std::string entry) {
    log(serial, std::move(entry));
    Fault f = fault(serial, operation);
    if (f.kind == brevoxa_sim::FaultKind::Throw) throw std::runtime_error(f.message);
    if (f.kind == brevoxa_sim::FaultKind::ThrowNonStandard) throw brevoxa_sim::NonStandardFault{f.message};
    return f.kind != brevoxa_sim::FaultKind::Fail;
}

void World::registerHandle(const std::string& serial, const std::shared_ptr<CameraHandle>& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = handles_[serial];
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }), list.end());
    list.push_back(handle);
}

std::shared_ptr<CameraHandle> World::activeHandle(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(serial);
    if (it == handles_.end()) return nullptr;
    for (auto weak = it->second.rbegin(); weak != it->second.rend(); ++weak)
        if (auto handle = weak->lock(); handle && !handle->closed()) return handle;
    return nullptr;
}

void World::shutdownAll() {
    std::vector<std::shared_ptr<CameraHandle>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [serial, list] : handles_)
            for (auto& weak : list)
                if (auto handle = weak.lock()) live.push_back(handle);
    }
    for (auto& handle : live) handle->shutdown();
}

}  // namespace brevoxa::driver
