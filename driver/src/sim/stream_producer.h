// What a simulated camera streams, batch by batch on sensor time: its scene
// or replay with the device's current settings applied: region, filters
// (hot pixels, refractory, activity), rate limiter, external signal, and
// counts what each of those removed (sim/filter_counts.h). The
// SDK thread paces it on the wall clock; tests and benchmarks drive it
// directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "sim/event_filters.h"
#include "sim/event_source.h"
#include "sim/stream_settings.h"

namespace brevoxa::driver {

struct StreamSetup {
    uint16_t width = 0;
    uint16_t height = 0;
    double eventRate = 0;    // of the scenes
    std::string replayPath;  // non-empty: replay this instead of a scene
    uint64_t seed = 0;
};

// The rate limiter: at most maxEventRate events per second of sensor time,
// dropped evenly over each batch. A bucket that fills at the cap and holds
// kWindowUs of it: a stream under the cap over every 100 ms loses nothing,
// however bursty (the scenes stamp thousands of events into one
// microsecond). Switched on or given a new cap, it starts with kStartUs of
// allowance, so no second after that passes more than 2 % above the cap.
class RateLimiter {
public:
    static constexpr uint64_t kWindowUs = 100000;
    static constexpr uint64_t kStartUs = 20000;

    void configure(bool enabled, int32_t maxEventRate);
    // Limits the events of the next spanUs of sensor time; labels, when
    // given, are kept with their events.
    template <typename Events>
    void apply(Events& events, uint64_t spanUs, std::vector<uint8_t>* labels = nullptr);

private:
    bool enabled_ = false;
    double perUs_ = -1;
    double allowance_ = 0;  // events that may pass now
};

// One batch on its way through a stream: planned in time order on one
// thread, filled on any, then finished in time order, one at a time.
struct PlannedBatch {
    uint64_t fromUs = 0, toUs = 0;
    // Null: none (no source, or it failed). Shared: a fill begun late may
    // still read it after the batch is finished.
    std::shared_ptr<const PlannedEvents> events;
    std::vector<EventTriggerIn> pulses;              // the source's own
    std::shared_ptr<const StreamSettings> settings;  // those in force when it was planned

    size_t size() const { return events ? events->size() : 0; }
    // Sizes out to the batch's events and writes them.
    void fill(BatchEvents& out) const {
        out.resize(size());
        if (events) events->fill(out.data());
    }
};

class StreamProducer {
public:
    StreamProducer(SharedSettings& settings, StreamSetup setup);
    // A learning run under way waits for the device's next stream.
    ~StreamProducer();
    StreamProducer(const StreamProducer&) = delete;
    StreamProducer& operator=(const StreamProducer&) = delete;

    // Replaces events and pulses with those of fromUs <= t < toUs. Calls
    // come with contiguous ranges starting at 0; settings changed since the
    // last call take over at fromUs. With labels, also replaces them with
    // the origin of each event delivered (kLabelSignal, ...); input, when
    // given, gets the labels of the source's events before the region and
    // the filters.
    void produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& events, std::vector<EventTriggerIn>& pulses,
                 std::vector<uint8_t>* labels = nullptr, std::vector<uint8_t>* input = nullptr);

    // produce() in three stages, for a pipeline that fills several batches
    // at once: plan() and finish() each run on one thread at a time, in the
    // batches' order, and may run at the same time as each other; the
    // batch's fill() runs anywhere in between. The events finished are
    // those produce() gives.
    PlannedBatch plan(uint64_t fromUs, uint64_t toUs);
    void finish(PlannedBatch& batch, BatchEvents& events, std::vector<EventTriggerIn>& pulses);

private:
    void makeSource(uint64_t atUs);
    void applySettings(uint64_t atUs);
    void configureFilters(const std::shared_ptr<const StreamSettings>& settings);
    void followHotPixelStore(uint64_t atUs);
    template <typename Events>
    void finishEvents(const PlannedBatch& batch, Events& events, std::vector<EventTriggerIn>& pulses,
                      std::vector<uint8_t>* labels);
    template <typename Events>
    void applyFilters(uint64_t toUs, Events& events, std::vector<uint8_t>* labels, StageCounts& removed);

    SharedSettings& shared_;
    StreamSetup setup_;
    // The planning stage's
    uint64_t version_ = 0;
    std::shared_ptr<const StreamSettings> planned_;  // the settings batches are planned under
    std::string scene_;
    std::unique_ptr<EventSource> source_;
    // The finishing stage's
    std::shared_ptr<const StreamSettings> filtering_;  // the settings the filters below were given
    RateLimiter limiter_;
    HotPixelFilter hotPixels_;
    RefractoryFilter refractory_;
    ActivityFilter activity_;
    uint64_t hotStoreVersion_ = 0;
    std::optional<HotPixelStore::Learning> learning_;  // the run under way
    FilterTally tally_;
};

}  // namespace brevoxa::driver
