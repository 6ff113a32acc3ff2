// The attached cameras described by the environment:
//   BREVOXA_SIM_CAMERAS     number of simulated cameras (0..16; default one per
//                           size listed, else 1)
//   BREVOXA_SIM_SIZE        "WxH", or a comma list per camera, the last one
//                           repeating (default 1280x720)
//   BREVOXA_SIM_SCENE       "bars", "disc" or "noise" (default bars)
//   BREVOXA_SIM_EVENT_RATE  events per second (1000..1e9, default 5e6)
//   BREVOXA_SIM_REPLAY      recording streamed by an extra "replay" camera
// An invalid value is reported once on stderr and the default is used.
#pragma once

#include <memory>
#include <vector>

namespace brevoxa::driver {

class SimDevice;

std::vector<std::shared_ptr<SimDevice>> devicesFromEnvironment();

}  // namespace brevoxa::driver
