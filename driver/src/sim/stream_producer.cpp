#include "sim/stream_producer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace brevoxa::driver {

namespace {

// Drops events outside (or, for "ronoi", inside) the rectangle.
void applyRegion(std::vector<Event2D>& events, const StreamSettings& s) {
    const int64_t x0 = s.roiX, y0 = s.roiY;
    const int64_t x1 = x0 + s.roiWidth, y1 = y0 + s.roiHeight;
    const bool keepInside = !s.roiDropsInside;
    auto out = events.begin();
    for (const Event2D& e : events) {
        bool inside = e.x >= x0 && e.x < x1 && e.y >= y0 && e.y < y1;
        if (inside == keepInside) *out++ = e;
    }
    events.erase(out, events.end());
}

// Keeps an evenly spread subset of at most `allowed` events, in order.
void decimate(std::vector<Event2D>& events, uint64_t allowed) {
    const uint64_t n = events.size();
    if (allowed >= n) return;
    auto out = events.begin();
    uint64_t acc = 0;
    for (const Event2D& e : events) {
        acc += allowed;
        if (acc >= n) {
            acc -= n;
            *out++ = e;
        }
    }
    events.erase(out, events.end());
}

// The simulated external signal: a rising pulse at each period, a falling
// one half a period later; merged into pulses in time order.
void addSignalPulses(std::vector<EventTriggerIn>& pulses, uint64_t fromUs, uint64_t toUs, const StreamSettings& s) {
    if (s.triggerPeriodUs <= 0) return;
    const uint64_t period = static_cast<uint64_t>(s.triggerPeriodUs);
    const size_t before = pulses.size();
    for (uint64_t start = fromUs / period * period; start < toUs; start += period) {
        for (int edge = 0; edge < 2; ++edge) {
            const uint64_t t = start + (edge ? period / 2 : 0);
            if (t >= fromUs && t < toUs)
                pulses.push_back(EventTriggerIn{static_cast<int16_t>(edge ? 0 : 1), t,
                                                static_cast<int16_t>(s.triggerChannel)});
        }
    }
    if (before != 0 && pulses.size() != before)
        std::inplace_merge(pulses.begin(), pulses.begin() + static_cast<std::ptrdiff_t>(before), pulses.end(),
                           [](const EventTriggerIn& a, const EventTriggerIn& b) { return a.t < b.t; });
}

}  // namespace

void RateLimiter::configure(bool enabled, int32_t maxEventRate) {
    const double perUs = std::max(0.0, static_cast<double>(maxEventRate)) / 1e6;
    if (enabled == enabled_ && perUs == perUs_) return;
    enabled_ = enabled;
    perUs_ = perUs;
    allowance_ = perUs_ * static_cast<double>(kStartUs);
}

void RateLimiter::apply(std::vector<Event2D>& events, uint64_t spanUs) {
    if (!enabled_) return;
    allowance_ = std::min(allowance_, perUs_ * static_cast<double>(kWindowUs)) + perUs_ * static_cast<double>(spanUs);
    decimate(events, static_cast<uint64_t>(allowance_));
    allowance_ -= static_cast<double>(events.size());
}

StreamProducer::StreamProducer(SharedSettings& settings, StreamSetup setup)
    : shared_(settings), setup_(std::move(setup)) {
    version_ = shared_.version();
    settings_ = shared_.snapshot();
    makeSource(0);
    limiter_.configure(settings_.rateLimitEnabled, settings_.maxEventRate);
}

void StreamProducer::makeSource(uint64_t atUs) {
    source_.reset();
    scene_ = settings_.scene;
    if (!setup_.replayPath.empty()) {
        try {
            source_ = makeReplaySource(setup_.replayPath);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "brevoxa driver: cannot replay %s: %s\n", setup_.replayPath.c_str(), error.what());
        }
    } else {
        source_ = makeSceneSource(scene_, setup_.width, setup_.height, setup_.eventRate, setup_.seed + atUs);
    }
    if (source_) source_->configure(settings_);
}

void StreamProducer::applySettings(uint64_t atUs) {
    version_ = shared_.version();
    settings_ = shared_.snapshot();
    if (setup_.replayPath.empty() && settings_.scene != scene_) {
        makeSource(atUs);
    } else if (source_) {
        source_->configure(settings_);
    }
    limiter_.configure(settings_.rateLimitEnabled, settings_.maxEventRate);
}

void StreamProducer::produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& events,
                             std::vector<EventTriggerIn>& pulses) {
    if (shared_.version() != version_) applySettings(fromUs);
    events.clear();
    pulses.clear();
    if (source_) {
        try {
            source_->produce(fromUs, toUs, events);
            source_->takeTriggers(pulses);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "brevoxa driver: stream source failed: %s\n", error.what());
            source_.reset();
            events.clear();
            pulses.clear();
        }
    }
    if (settings_.roiEnabled) applyRegion(events, settings_);
    limiter_.apply(events, toUs - fromUs);
    if (settings_.triggerEnabled) addSignalPulses(pulses, fromUs, toUs, settings_);
}

}  // namespace brevoxa::driver
