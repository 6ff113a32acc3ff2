// Producers of a simulated camera's stream: synthetic scenes and replays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "sim/event_filters.h"
#include "sim/stream_settings.h"

namespace brevoxa::driver {

class EventSource {
public:
    virtual ~EventSource() = default;
    // Appends the events with fromUs <= t < toUs, in time order, and with
    // labels given, one label per event appended (kLabelSignal, ...). Calls
    // come with contiguous ranges; the first may start at any time (a source
    // made while streaming starts at the current sensor time).
    virtual void produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& out,
                         std::vector<uint8_t>* labels = nullptr) = 0;
    // Takes the thresholds and noise level of new settings.
    virtual void configure(const StreamSettings&) {}
    // Moves out the trigger pulses met by the last produce, in time order
    // (a replayed recording's own pulses).
    virtual void takeTriggers(std::vector<EventTriggerIn>&) {}
};

// Scene names: "bars", "disc", "noise". Unknown names give "bars". seed
// drives the noise; sensorSeed places the sensor's defects (hot pixels,
// threshold mismatch), which stay where they are across scenes.
std::unique_ptr<EventSource> makeSceneSource(const std::string& scene, uint16_t width, uint16_t height,
                                             double eventRate, uint64_t seed, uint64_t sensorSeed = 0);
bool isSceneName(const std::string& scene);
extern const char* const kSceneNames[3];

// Streams a recording from its first event, over and over, with times
// counted from the start of the stream. Null when it cannot be opened.
std::unique_ptr<EventSource> makeReplaySource(const std::string& path);

}  // namespace brevoxa::driver
