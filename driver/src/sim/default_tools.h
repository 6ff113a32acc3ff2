// The tools every simulated camera comes with; their accepted writes change
// the device's stream settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/driver_tool.h"
#include "sim/stream_settings.h"

namespace brevoxa::driver {

std::vector<std::shared_ptr<DriverTool>> makeDefaultTools(const std::string& serial, uint16_t width, uint16_t height,
                                                          const std::shared_ptr<SharedSettings>& settings);

}  // namespace brevoxa::driver
