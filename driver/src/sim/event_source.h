// Producers of a simulated camera's stream: synthetic scenes and replays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brevoxa/events.h"
#include "sim/event_filters.h"
#include "sim/stream_settings.h"

namespace brevoxa::driver {

// Leaves the elements that resize() adds unwritten, so a batch buffer is
// written once, by whoever fills it, not zeroed first by the thread that
// sizes it.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A streamed batch's events, as the stream's pipeline holds them.
using BatchEvents = std::vector<Event2D, UninitializedAllocator<Event2D>>;

// A produce call's events, planned but not yet written: the few that need
// the source's state are worked out by plan(), in call order; the bulk is
// written by fill(), on any thread, also after later plans.
class PlannedEvents {
public:
    virtual ~PlannedEvents() = default;
    virtual size_t size() const = 0;
    // Writes the size() events to out and, with labels given, their labels.
    virtual void fill(Event2D* out, uint8_t* labels = nullptr) const = 0;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // Appends the events with fromUs <= t < toUs, in time order, and with
    // labels given, one label per event appended (kLabelSignal, ...). Calls
    // come with contiguous ranges; the first may start at any time (a source
    // made while streaming starts at the current sensor time).
    virtual void produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& out,
                         std::vector<uint8_t>* labels = nullptr) = 0;
    // The same events as produce() would append, left to be written; the
    // source's state after it is that after produce(). Sources that cannot
    // split produce now and keep the events.
    virtual std::unique_ptr<PlannedEvents> plan(uint64_t fromUs, uint64_t toUs);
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
