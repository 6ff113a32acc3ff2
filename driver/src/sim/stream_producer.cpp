/*
 * Turns a time range of source events into a delivered batch in stages: plan() takes the events
 * and pulses from the source, a fill writes the events out, and finishEvents() cuts them by
 * region, filters and rate limiter, tallies what went and adds the external signal. The planning
 * side owns version_, planned_ and source_, the finishing side the filters, the limiter and
 * learning_. The batch carries its settings pointer from one to the other, which lets plan() and
 * finish() overlap without sharing these fields. Both must see batches in time order, since
 * filters and limiter carry state from batch to batch.
 */
#include "sim/stream_producer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace brevoxa::driver {

namespace {

// Keeps the events (and their labels) that keep(e) accepts, in order.
template <typename Events, typename Keep>
void keepIf(Events& events, std::vector<uint8_t>* labels, Keep keep) {
    // out never passes i, so compacting in place overwrites no event still to be read. keep runs
    // once per event in order, which decimate's running sum depends on.
    size_t out = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!keep(events[i])) continue;
        events[out] = events[i];
        if (labels) (*labels)[out] = (*labels)[i];
        ++out;
    }
    events.resize(out);
    if (labels) labels->resize(out);
}

// Drops events outside (or, for "ronoi", inside) the rectangle.
template <typename Events>
void applyRegion(Events& events, std::vector<uint8_t>* labels, const StreamSettings& s) {
    const RegionRule rule{s.roiX, s.roiY, s.roiWidth, s.roiHeight, s.roiDropsInside};
    keepIf(events, labels, [&](const Event2D& e) { return rule.keeps(e); });
}

// Keeps an evenly spread subset of at most `allowed` events, in order.
template <typename Events>
void decimate(Events& events, std::vector<uint8_t>* labels, uint64_t allowed) {
    const uint64_t n = events.size();
    if (allowed >= n) return;
    // Each event adds allowed, and one passes whenever the sum reaches n. With n = 5 and allowed =
    // 2 the sum runs 2, 4, 6, 3, 5: the third and fifth events pass, exactly two. With allowed = 0
    // none do.
    uint64_t acc = 0;
    keepIf(events, labels, [&](const Event2D&) {
        acc += allowed;
        if (acc < n) return false;
        acc -= n;
        return true;
    });
}

// Runs one filter over the batch, shortens both arrays to what passed and
// counts what it removed.
template <typename Filter, typename Events>
void runFilter(Filter& filter, Events& events, std::vector<uint8_t>* labels, uint64_t& removed) {
    if (!filter.enabled() || events.empty()) return;
    const size_t kept = filter.apply(events.data(), events.size(), labels ? labels->data() : nullptr);
    removed = events.size() - kept;
    events.resize(kept);
    if (labels) labels->resize(kept);
}

// The simulated external signal: a rising pulse at each period, a falling
// one half a period later; merged into pulses in time order.
void addSignalPulses(std::vector<EventTriggerIn>& pulses, uint64_t fromUs, uint64_t toUs, const StreamSettings& s) {
    if (s.triggerPeriodUs <= 0) return;
    const uint64_t period = static_cast<uint64_t>(s.triggerPeriodUs);
    const size_t before = pulses.size();
    // Starts at the period containing fromUs, whose falling edge may still be due. For period 1000
    // and the range 1300 to 1600, start is 1000: the rise at 1000 is outside, the fall at 1500 is
    // kept. The half-open test gives an edge on a boundary to one batch.
    for (uint64_t start = fromUs / period * period; start < toUs; start += period) {
        for (int edge = 0; edge < 2; ++edge) {
            const uint64_t t = start + (edge ? period / 2 : 0);
            if (t >= fromUs && t < toUs)
                pulses.push_back(
                    EventTriggerIn{static_cast<int16_t>(edge ? 0 : 1), t, static_cast<int16_t>(s.triggerChannel)});
        }
    }
    // Merging needs both halves sorted already; at equal times the source's own pulses come first.
    if (before != 0 && pulses.size() != before)
        std::inplace_merge(pulses.begin(), pulses.begin() + static_cast<std::ptrdiff_t>(before), pulses.end(),
                           [](const EventTriggerIn& a, const EventTriggerIn& b) { return a.t < b.t; });
}

}  // namespace

void RateLimiter::configure(bool enabled, int32_t maxEventRate) {
    const double perUs = std::max(0.0, static_cast<double>(maxEventRate)) / 1e6;
    // Runs on any settings change, so an unchanged cap must keep its allowance rather than be
    // granted a fresh start. perUs_ begins at -1, which no cap gives, so the first call passes.
    if (enabled == enabled_ && perUs == perUs_) return;
    enabled_ = enabled;
    perUs_ = perUs;
    allowance_ = perUs_ * static_cast<double>(kStartUs);
}

template <typename Events>
void RateLimiter::apply(Events& events, uint64_t spanUs, std::vector<uint8_t>* labels) {
    if (!enabled_) return;
    // The carry-over is capped before the span is added, so a batch gets its own share in full. At
    // 10 events per us, a 300 us batch adds 3000 to at most 1000000 carried.
    allowance_ = std::min(allowance_, perUs_ * static_cast<double>(kWindowUs)) + perUs_ * static_cast<double>(spanUs);
    decimate(events, labels, static_cast<uint64_t>(allowance_));
    // The cast above rounds down, so this stays at or above zero and the fraction carries over.
    allowance_ -= static_cast<double>(events.size());
}
// The template's body is in this file, so callers elsewhere link against these two instantiations.
template void RateLimiter::apply(std::vector<Event2D>&, uint64_t, std::vector<uint8_t>*);
template void RateLimiter::apply(BatchEvents&, uint64_t, std::vector<uint8_t>*);

StreamProducer::StreamProducer(SharedSettings& settings, StreamSetup setup)
    : shared_(settings), setup_(std::move(setup)), tally_(settings.removedPerSecond()) {
    // The version is read before the snapshot: a write in between costs one needless reload, while
    // the other order would miss it.
    version_ = shared_.version();
    planned_ = std::make_shared<const StreamSettings>(shared_.snapshot());
    makeSource(0);
    configureFilters(planned_);
}

StreamProducer::~StreamProducer() {
    // The run goes back with its full length, not the time remaining.
    if (learning_) shared_.hotPixels().giveBack(*learning_);
}

void StreamProducer::makeSource(uint64_t atUs) {
    source_.reset();
    scene_ = planned_->scene;
    if (!setup_.replayPath.empty()) {
        try {
            source_ = makeReplaySource(setup_.replayPath);
        } catch (const std::exception& error) {
            // source_ stays null, so the stream goes on with batches that hold no source events.
            std::fprintf(stderr, "brevoxa driver: cannot replay %s: %s\n", setup_.replayPath.c_str(), error.what());
        }
    } else {
        source_ =
            makeSceneSource(scene_, setup_.width, setup_.height, setup_.eventRate, setup_.seed + atUs, setup_.seed);
    }
    if (source_) source_->configure(*planned_);
}

// The source takes new settings when the first batch after them is
// planned; the filters, when that batch is finished.
void StreamProducer::applySettings(uint64_t atUs) {
    version_ = shared_.version();
    planned_ = std::make_shared<const StreamSettings>(shared_.snapshot());
    // A replay ignores scene changes. For a scene, a new name also brings back a source dropped
    // after a failure.
    if (setup_.replayPath.empty() && planned_->scene != scene_) {
        makeSource(atUs);
    } else if (source_) {
        source_->configure(*planned_);
    }
}

void StreamProducer::configureFilters(const std::shared_ptr<const StreamSettings>& settings) {
    filtering_ = settings;
    const StreamSettings& s = *settings;
    limiter_.configure(s.rateLimitEnabled, s.maxEventRate);
    const uint16_t w = setup_.width, h = setup_.height;
    hotPixels_.configure(s.hotPixelsEnabled, w, h);
    // Clamped before the cast: -1 would otherwise become 4294967295.
    refractory_.configure(s.refractoryEnabled, static_cast<uint32_t>(std::max(0, s.refractoryPeriodUs)), w, h);
    activity_.configure(s.activityEnabled, static_cast<uint32_t>(std::max(0, s.activityWindowUs)), w, h);
}

// Takes a mask the tools changed and a learning run they asked for.
void StreamProducer::followHotPixelStore(uint64_t atUs) {
    HotPixelStore& store = shared_.hotPixels();
    // Read before the mask and the request, so a change made after this line brings the next batch
    // here again.
    hotStoreVersion_ = store.version();
    if (learning_ && learning_->generation != store.generation()) {
        // Cleared while learning: the run is dropped with the mask.
        learning_.reset();
        hotPixels_.stopLearning();
    }
    hotPixels_.setMask(store.pixels());
    if (auto run = store.takeLearning()) {
        learning_ = run;
        // Widened before multiplying, so a long run in milliseconds cannot overflow 32 bits.
        hotPixels_.startLearning(atUs, static_cast<uint64_t>(run->lengthMs) * 1000);
    }
}

template <typename Events>
void StreamProducer::applyFilters(uint64_t toUs, Events& events, std::vector<uint8_t>* labels, StageCounts& removed) {
    if (hotPixels_.learning()) {
        // Learning sees the events before the current mask thins them, but after the region.
        hotPixels_.learn(events.data(), events.size());
        if (toUs >= hotPixels_.learningEndUs()) {
            std::vector<uint32_t> hot = hotPixels_.finishLearning(filtering_->hotPixelFactor);
            HotPixelStore& store = shared_.hotPixels();
            // publish() refuses a mask learned before a clear, and the filter then keeps the mask
            // it has.
            if (learning_ && store.publish(hot, learning_->generation)) hotPixels_.setMask(hot);
            learning_.reset();
            hotStoreVersion_ = store.version();
        }
    }
    runFilter(hotPixels_, events, labels, removed[kStageHotPixels]);
    runFilter(refractory_, events, labels, removed[kStageRefractory]);
    runFilter(activity_, events, labels, removed[kStageActivity]);
}

PlannedBatch StreamProducer::plan(uint64_t fromUs, uint64_t toUs) {
    if (shared_.version() != version_) applySettings(fromUs);
    PlannedBatch batch;
    batch.fromUs = fromUs;
    batch.toUs = toUs;
    batch.settings = planned_;
    // An empty batch still carries its times and settings, so finishing it refills the limiter and
    // adds the external signal.
    if (!source_) return batch;
    try {
        batch.events = source_->plan(fromUs, toUs);
        source_->takeTriggers(batch.pulses);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "brevoxa driver: stream source failed: %s\n", error.what());
        // Later batches are empty too; whatever this one had gathered is discarded.
        source_.reset();
        batch.events.reset();
        batch.pulses.clear();
    }
    return batch;
}

template <typename Events>
void StreamProducer::finishEvents(const PlannedBatch& batch, Events& events, std::vector<EventTriggerIn>& pulses,
                                  std::vector<uint8_t>* labels) {
    // Compares pointers: batches planned under one snapshot share it, so the filters change
    // exactly at the first batch planned under new settings.
    if (batch.settings != filtering_) configureFilters(batch.settings);
    if (shared_.hotPixels().version() != hotStoreVersion_) followHotPixelStore(batch.fromUs);
    const StreamSettings& s = *batch.settings;
    StageCounts removed{};
    const size_t made = events.size();
    if (s.roiEnabled) applyRegion(events, labels, s);
    removed[kStageRegion] = made - events.size();
    applyFilters(batch.toUs, events, labels, removed);
    const size_t beforeLimit = events.size();
    limiter_.apply(events, batch.toUs - batch.fromUs, labels);
    removed[kStageRateLimiter] = beforeLimit - events.size();
    tally_.add(batch.fromUs, removed);
    pulses = batch.pulses;
    if (s.triggerEnabled) addSignalPulses(pulses, batch.fromUs, batch.toUs, s);
}

void StreamProducer::finish(PlannedBatch& batch, BatchEvents& events, std::vector<EventTriggerIn>& pulses) {
    finishEvents(batch, events, pulses, nullptr);
}

void StreamProducer::produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& events,
                             std::vector<EventTriggerIn>& pulses, std::vector<uint8_t>* labels,
                             std::vector<uint8_t>* input) {
    PlannedBatch batch = plan(fromUs, toUs);
    // Sized first because the fill writes through raw pointers.
    events.resize(batch.size());
    if (labels) labels->resize(batch.size());
    if (batch.events) batch.events->fill(events.data(), labels ? labels->data() : nullptr);
    // Copied before finishEvents() shortens labels along with the events.
    if (input) {
        if (labels)
            *input = *labels;
        else
            input->assign(events.size(), kLabelUnknown);
    }
    finishEvents(batch, events, pulses, labels);
}

}  // namespace brevoxa::driver
