#include "sim/event_filters.h"

#include <algorithm>

namespace brevoxa::driver {

// ---------------------------------------------------------------- pixel clock

void PixelClock::reset(uint16_t width, uint16_t height, bool border) {
    const size_t pad = border ? 2 : 0;
    stride_ = static_cast<size_t>(width) + pad;
    times_.assign(stride_ * (static_cast<size_t>(height) + pad), 0);
    started_ = false;
}

void PixelClock::release() {
    std::vector<uint32_t>().swap(times_);
    stride_ = 0;
    started_ = false;
}

void PixelClock::start(uint64_t t) {
    std::fill(times_.begin(), times_.end(), static_cast<uint32_t>(t) - kOld);
    started_ = true;
    nextSweepUs_ = t + kSweepUs;
}

void PixelClock::sweep(uint64_t t) {
    const uint32_t now = static_cast<uint32_t>(t);
    for (uint32_t& v : times_)
        if (now - v > kSweepUs) v = now - kOld;
    nextSweepUs_ = t + kSweepUs;
}

// ---------------------------------------------------------------- activity filter

void ActivityFilter::configure(bool enabled, uint32_t windowUs, uint16_t width, uint16_t height) {
    windowUs_ = windowUs;
    if (enabled == enabled_ && width == width_ && height == height_) return;
    enabled_ = enabled;
    width_ = width;
    height_ = height;
    // Switched on, it starts without history; off, it holds no memory.
    if (enabled_)
        clock_.reset(width, height, true);
    else
        clock_.release();
}

size_t ActivityFilter::apply(Event2D* events, size_t n, uint8_t* labels) {
    if (!enabled_ || n == 0) return n;
    if (!clock_.started()) clock_.start(events[0].t);
    return labels ? run<true>(events, n, labels) : run<false>(events, n, nullptr);
}

template <bool Labels>
size_t ActivityFilter::run(Event2D* events, size_t n, uint8_t* labels) {
    const uint32_t window = windowUs_;
    const size_t stride = clock_.stride();
    const uint32_t width = width_, height = height_;
    uint32_t* const times = clock_.data();
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        const Event2D e = events[i];
        clock_.sweepIfDue(e.t);
        bool pass = true;
        if (e.x < width && e.y < height) {
            const uint32_t t = static_cast<uint32_t>(e.t);
            uint32_t* c = times + (static_cast<size_t>(e.y) + 1) * stride + e.x + 1;
            const uint32_t* up = c - stride;
            const uint32_t* down = c + stride;
            // The youngest neighbour; a time after t gives a huge age.
            uint32_t age = t - up[-1];
            age = std::min(age, t - up[0]);
            age = std::min(age, t - up[1]);
            age = std::min(age, t - c[-1]);
            age = std::min(age, t - c[1]);
            age = std::min(age, t - down[-1]);
            age = std::min(age, t - down[0]);
            age = std::min(age, t - down[1]);
            pass = age <= window;
            *c = t;
        }
        events[out] = e;
        if constexpr (Labels) labels[out] = labels[i];
        out += pass;
    }
    return out;
}

// ---------------------------------------------------------------- refractory filter

void RefractoryFilter::configure(bool enabled, uint32_t periodUs, uint16_t width, uint16_t height) {
    periodUs_ = periodUs;
    if (enabled == enabled_ && width == width_ && height == height_) return;
    enabled_ = enabled;
    width_ = width;
    height_ = height;
    if (enabled_)
        clock_.reset(width, height, false);
    else
        clock_.release();
}

size_t RefractoryFilter::apply(Event2D* events, size_t n, uint8_t* labels) {
    if (!enabled_ || n == 0) return n;
    if (!clock_.started()) clock_.start(events[0].t);
    return labels ? run<true>(events, n, labels) : run<false>(events, n, nullptr);
}

template <bool Labels>
size_t RefractoryFilter::run(Event2D* events, size_t n, uint8_t* labels) {
    const uint32_t period = periodUs_;
    const size_t stride = clock_.stride();
    const uint32_t width = width_, height = height_;
    uint32_t* const times = clock_.data();
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        const Event2D e = events[i];
        clock_.sweepIfDue(e.t);
        bool pass = true;
        if (e.x < width && e.y < height) {
            const uint32_t t = static_cast<uint32_t>(e.t);
            uint32_t& last = times[static_cast<size_t>(e.y) * stride + e.x];
            pass = t - last >= period;
            if (pass) last = t;
        }
        events[out] = e;
        if constexpr (Labels) labels[out] = labels[i];
        out += pass;
    }
    return out;
}

// ---------------------------------------------------------------- hot pixel filter

void HotPixelFilter::configure(bool enabled, uint16_t width, uint16_t height) {
    enabled_ = enabled;
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    mask_.clear();
    masked_ = 0;
    stopLearning();
}

void HotPixelFilter::setMask(const std::vector<uint32_t>& pixels) {
    const size_t size = static_cast<size_t>(width_) * height_;
    masked_ = 0;
    if (pixels.empty()) {
        std::vector<uint8_t>().swap(mask_);
        return;
    }
    mask_.assign(size, 0);
    for (uint32_t pixel : pixels) {
        if (pixel >= size || mask_[pixel]) continue;
        mask_[pixel] = 1;
        ++masked_;
    }
}

void HotPixelFilter::startLearning(uint64_t fromUs, uint64_t lengthUs) {
    learning_ = true;
    learnFromUs_ = fromUs;
    learnEndUs_ = fromUs + lengthUs;
    counts_.assign(static_cast<size_t>(width_) * height_, 0);
}

void HotPixelFilter::stopLearning() {
    learning_ = false;
    std::vector<uint32_t>().swap(counts_);
}

void HotPixelFilter::learn(const Event2D* events, size_t n) {
    if (!learning_) return;
    const uint32_t width = width_, height = height_;
    for (size_t i = 0; i < n; ++i) {
        const Event2D& e = events[i];
        if (e.t < learnFromUs_ || e.t >= learnEndUs_ || e.x >= width || e.y >= height) continue;
        uint32_t& c = counts_[static_cast<size_t>(e.y) * width + e.x];
        c += c != UINT32_MAX;
    }
}

std::vector<uint32_t> HotPixelFilter::finishLearning(float factor) {
    std::vector<uint32_t> hot;
    if (!learning_) return hot;
    std::vector<uint32_t> active;
    for (uint32_t c : counts_)
        if (c != 0) active.push_back(c);
    if (!active.empty()) {
        auto middle = active.begin() + static_cast<std::ptrdiff_t>(active.size() / 2);
        std::nth_element(active.begin(), middle, active.end());
        const double limit = static_cast<double>(factor) * static_cast<double>(*middle);
        for (size_t i = 0; i < counts_.size(); ++i)
            if (static_cast<double>(counts_[i]) > limit) hot.push_back(static_cast<uint32_t>(i));
    }
    stopLearning();
    return hot;
}

size_t HotPixelFilter::apply(Event2D* events, size_t n, uint8_t* labels) {
    if (!enabled_ || masked_ == 0 || n == 0) return n;
    return labels ? run<true>(events, n, labels) : run<false>(events, n, nullptr);
}

template <bool Labels>
size_t HotPixelFilter::run(Event2D* events, size_t n, uint8_t* labels) {
    const uint32_t width = width_, height = height_;
    const uint8_t* const mask = mask_.data();
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        const Event2D e = events[i];
        const bool inside = e.x < width && e.y < height;
        const bool pass = !inside || !mask[static_cast<size_t>(e.y) * width + e.x];
        events[out] = e;
        if constexpr (Labels) labels[out] = labels[i];
        out += pass;
    }
    return out;
}

}  // namespace brevoxa::driver
