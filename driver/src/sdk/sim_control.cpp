// The simulator control API: cameras, faults, call logs and tools.
#include <cstdio>

#include "brevoxa_sim/sim.h"
#include "sdk/camera_handle.h"
#include "sdk/world.h"

namespace brevoxa_sim {

using brevoxa::driver::World;

void setSimulatedCameras(const std::vector<SimCameraSetup>& cameras) {
    std::vector<std::shared_ptr<brevoxa::driver::SimDevice>> devices;
    for (const auto& setup : cameras) {
        auto device = brevoxa::driver::makeSimDevice(setup);
        if (!device) {
            std::fprintf(stderr, "brevoxa driver: cannot open recording \"%s\"; camera %s streams nothing\n",
                         setup.replayPath.c_str(), setup.serial.c_str());
            device = std::make_shared<brevoxa::driver::SimDevice>(setup, setup.width, setup.height);
        }
        devices.push_back(std::move(device));
    }
    World::instance().setDevices(std::move(devices));
}

void attachScriptedCamera(const ScriptedCameraSetup& camera) {
    World::instance().addDevice(std::make_shared<brevoxa::driver::SimDevice>(camera));
}

void resetWorld() {
    World::instance().reset();
    clearReaderFaults();
}

size_t deliverBatch(const std::string& serial, const std::vector<Event2D>& events) {
    auto handle = World::instance().activeHandle(serial);
    return handle ? handle->deliverBatch(events) : 0;
}

size_t deliverStatistics(const std::string& serial, const EvCameraStatisticInfo& record) {
    auto handle = World::instance().activeHandle(serial);
    return handle ? handle->deliverStatistics(record) : 0;
}

void setFault(const std::string& serial, const std::string& operation, FaultKind kind, const std::string& message) {
    World::instance().setFault(serial, operation, kind, message);
}

void clearFaults() { World::instance().clearFaults(); }

std::vector<std::string> callLog(const std::string& serial) { return World::instance().callLog(serial); }

void clearCallLogs() { World::instance().clearLogs(); }

void setCameraTools(const std::string& serial, const std::vector<SimToolSetup>& tools) {
    auto device = World::instance().device(serial);
    if (!device) {
        // A handle may outlive its listing (setSimulatedCameras keeps open handles valid).
        if (auto handle = World::instance().activeHandle(serial)) device = handle->device();
    }
    if (!device) return;
    device->replaceTools(brevoxa::driver::makeScriptedTools(serial, tools));
}

}  // namespace brevoxa_sim
