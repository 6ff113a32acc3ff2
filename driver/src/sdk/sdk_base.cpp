// Out-of-line members of the SDK's base classes and the camera service.
#include <stdexcept>

#include "brevoxa/camera.h"
#include "brevoxa/params.h"
#include "sdk/camera_handle.h"
#include "sdk/world.h"

namespace brevoxa {

// ---------------------------------------------------------------- ICamera

ICamera::~ICamera() = default;
void ICamera::setStatisticsCallback(StatisticsCallback) {}
std::vector<ToolInfo> ICamera::getToolsInfo() const { return listTools(); }
std::shared_ptr<CameraTool> ICamera::getTool(ToolType type) const { return findTool(type); }
std::vector<ToolInfo> ICamera::listTools() const { return {}; }
std::shared_ptr<CameraTool> ICamera::findTool(ToolType) const { return nullptr; }

// ---------------------------------------------------------------- CameraTool

CameraTool::CameraTool(std::vector<ParamDescriptor> descriptors) : descriptors_(std::move(descriptors)) {}
CameraTool::~CameraTool() = default;
void CameraTool::reservedSlot2() {}
void CameraTool::reservedSlot15() {}
void CameraTool::reservedSlot17() {}
std::map<std::string, BasicParameterInfo> CameraTool::getParametersInfo() { return {}; }
bool CameraTool::getIntParameterInfo(std::string, IntParameterInfo&) { return false; }
bool CameraTool::getFloatParameterInfo(std::string, FloatParameterInfo&) { return false; }
bool CameraTool::getBoolParameterInfo(std::string, BoolParameterInfo&) { return false; }
bool CameraTool::getEnumParameterInfo(std::string, EnumParameterInfo&) { return false; }
bool CameraTool::getStringParameterInfo(std::string, StringParameterInfo&) { return false; }
bool CameraTool::getIntParameter(std::string, int&) { return false; }
bool CameraTool::getFloatParameter(std::string, float&) { return false; }
bool CameraTool::getBoolParameter(std::string, bool&) { return false; }
bool CameraTool::getStringParameter(std::string, std::string&) { return false; }
bool CameraTool::setIntParameter(std::string, const int&) { return false; }
bool CameraTool::setFloatParameter(std::string, const float&) { return false; }
bool CameraTool::setBoolParameter(std::string, const bool&) { return false; }
bool CameraTool::setStringParameter(std::string, const std::string&) { return false; }
const std::vector<ParamDescriptor>& CameraTool::descriptors() const { return descriptors_; }
std::optional<ParamValue> CameraTool::get(std::string_view name) const { return readRegistered(name); }
bool CameraTool::set(std::string_view name, const ParamValue& value) { return writeRegistered(name, value); }
std::optional<ParamValue> CameraTool::readRegistered(std::string_view) const { return std::nullopt; }
bool CameraTool::writeRegistered(std::string_view, const ParamValue&) { return false; }

// ---------------------------------------------------------------- service

EvCameraService::EvCameraService() { driver::World::instance(); }

EvCameraService::~EvCameraService() = default;

std::vector<CameraDescription> EvCameraService::listCameras() {
    auto& world = driver::World::instance();
    driver::Fault fault = world.fault("", "listCameras");
    if (fault.kind == brevoxa_sim::FaultKind::Throw) throw std::runtime_error(fault.message);
    if (fault.kind == brevoxa_sim::FaultKind::ThrowNonStandard) throw brevoxa_sim::NonStandardFault{fault.message};
    std::vector<CameraDescription> out;
    if (fault.kind == brevoxa_sim::FaultKind::Fail) return out;
    for (const auto& device : world.devices()) out.push_back(device->description());
    return out;
}

std::shared_ptr<ICamera> EvCameraService::open(const std::string& serial) {
    auto& world = driver::World::instance();
    if (!world.enter(serial, "open", "open")) return nullptr;
    auto device = world.device(serial);
    if (!device) return nullptr;
    auto handle = driver::openHandle(device);
    world.registerHandle(serial, handle);
    // The latest handle per serial is kept; an older one is released here
    // (and stops once its other owners let go).
    opened_[serial] = handle;
    return handle;
}

}  // namespace brevoxa
