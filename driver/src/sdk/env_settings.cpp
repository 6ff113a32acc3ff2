#include "sdk/env_settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "brevoxa/file_reader.h"
#include "sdk/world.h"
#include "sim/event_source.h"

namespace brevoxa::driver {

namespace {

void warnOnce(const std::string& variable, const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> lock(mutex);
    if (!warned.insert(variable).second) return;
    std::fprintf(stderr, "brevoxa driver: %s: %s\n", variable.c_str(), message.c_str());
}

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool parseSize(const std::string& text, uint16_t& width, uint16_t& height) {
    unsigned w = 0, h = 0;
    char x = 0, rest = 0;
    if (std::sscanf(text.c_str(), " %u %c %u %c", &w, &x, &h, &rest) != 3) return false;
    if ((x != 'x' && x != 'X') || w < 1 || h < 1 || w > 65535 || h > 65535) return false;
    width = static_cast<uint16_t>(w);
    height = static_cast<uint16_t>(h);
    return true;
}

}  // namespace

std::vector<std::shared_ptr<SimDevice>> devicesFromEnvironment() {
    int cameras = -1;  // unset: one per listed size
    if (const char* text = env("BREVOXA_SIM_CAMERAS")) {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(text, &end, 10);
        if (errno || *end || n < 0 || n > 16)
            warnOnce("BREVOXA_SIM_CAMERAS",
                     std::string("\"") + text + "\" is not a number from 0 to 16; using one camera per size listed");
        else
            cameras = static_cast<int>(n);
    }

    std::vector<std::pair<uint16_t, uint16_t>> sizes;
    if (const char* text = env("BREVOXA_SIM_SIZE")) {
        std::string all = text;
        size_t pos = 0;
        bool ok = true;
        while (ok) {
            size_t comma = all.find(',', pos);
            uint16_t w = 0, h = 0;
            ok = parseSize(all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), w, h);
            if (ok) sizes.emplace_back(w, h);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        if (!ok) {
            warnOnce("BREVOXA_SIM_SIZE",
                     "\"" + all + "\" is not WIDTHxHEIGHT (or a comma list of them); using 1280x720");
            sizes.clear();
        }
    }
    if (cameras < 0) cameras = sizes.empty() ? 1 : static_cast<int>(std::min<size_t>(sizes.size(), 16));
    if (sizes.empty()) sizes.emplace_back(1280, 720);

    std::string scene = "bars";
    if (const char* text = env("BREVOXA_SIM_SCENE")) {
        if (isSceneName(text))
            scene = text;
        else
            warnOnce("BREVOXA_SIM_SCENE",
                     std::string("unknown scene \"") + text + "\" (bars, disc, noise); using bars");
    }

    double rate = 5e6;
    if (const char* text = env("BREVOXA_SIM_EVENT_RATE")) {
        char* end = nullptr;
        double r = std::strtod(text, &end);
        if (*end || !std::isfinite(r) || r < 1000 || r > 1e9)
            warnOnce("BREVOXA_SIM_EVENT_RATE",
                     std::string("\"") + text + "\" is not a number of events per second from 1000 to 1e9; using 5e6");
        else
            rate = r;
    }

    std::vector<std::shared_ptr<SimDevice>> devices;
    for (int i = 0; i < cameras; ++i) {
        brevoxa_sim::SimCameraSetup setup;
        char serial[32];
        std::snprintf(serial, sizeof serial, "BVX-SIM-%04d", i + 1);
        setup.serial = serial;
        auto size = sizes[std::min<size_t>(static_cast<size_t>(i), sizes.size() - 1)];
        setup.width = size.first;
        setup.height = size.second;
        setup.scene = scene;
        setup.eventRate = rate;
        devices.push_back(std::make_shared<SimDevice>(setup, setup.width, setup.height));
    }

    if (const char* path = env("BREVOXA_SIM_REPLAY")) {
        brevoxa_sim::SimCameraSetup setup;
        setup.serial = "BVX-REPLAY-0001";
        setup.product = "Brevoxa EVK Replay";
        setup.replayPath = path;
        auto device = makeSimDevice(setup);
        if (device)
            devices.push_back(device);
        else
            warnOnce("BREVOXA_SIM_REPLAY", std::string("cannot open recording \"") + path + "\"; no replay camera");
    }
    return devices;
}

}  // namespace brevoxa::driver
