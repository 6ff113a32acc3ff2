#include "sim/event_filters.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace brevoxa::driver {

namespace {
// How many events ahead the per-pixel state is fetched: the state is a few
// MB, larger than a core's cache, and scattered events would wait for
// each of their pixels in turn.
#ifndef BREVOXA_PREFETCH_AHEAD
#define BREVOXA_PREFETCH_AHEAD 16
#endif
constexpr size_t kPrefetchAhead = BREVOXA_PREFETCH_AHEAD;

// The filters' common loop: compacts events[begin, end) in place, from
// index `out` on, to those `pass` keeps (labels along), and returns the new
// end. `state(e)`, unless null, is where the state of e's pixel lies; it is
// fetched kPrefetchAhead events early, with the elements `spread` either
// side of it (the neighbouring columns). The prefetch stays here: in a
// function of its own the compiler takes it for one without effect.
template <bool Labels, typename State, typename Pass>
size_t compact(Event2D* events, size_t begin, size_t end, size_t out, uint8_t* labels, State state, size_t spread,
               Pass pass) {
    for (size_t i = begin; i < end; ++i) {
        Event2D e;
        std::memcpy(&e, events + i, sizeof e);
        if constexpr (!std::is_same_v<State, std::nullptr_t>) {
            if (i + kPrefetchAhead < end) {
                const uint32_t* p = state(events[i + kPrefetchAhead]);
                __builtin_prefetch(p, 1);
                if (spread != 0) {
                    __builtin_prefetch(p - spread, 1);
                    __builtin_prefetch(p + spread, 1);
                }
            }
        }
        const bool keep = pass(e);
        std::memcpy(events + out, &e, sizeof e);
        if constexpr (Labels) labels[out] = labels[i];
        out += keep;
    }
    return out;
}

// compact() over a whole batch, in the stretches between the clock's sweeps.
template <bool Labels, typename State, typename Pass>
size_t compactBetweenSweeps(PixelClock& clock, Event2D* events, size_t n, uint8_t* labels, State state, size_t spread,
                            Pass pass) {
    size_t out = 0;
    for (size_t begin = 0; begin < n;) {
        const size_t end = clock.sweepSplit(events, begin, n);
        out = compact<Labels>(events, begin, end, out, labels, state, spread, pass);
        begin = end;
    }
    return out;
}
}  // namespace

// ---------------------------------------------------------------- pixel clock

void PixelClock::reset(uint16_t width, uint16_t height, bool border) {
    const size_t pad = border ? 2 : 0;
    stride_ = static_cast<size_t>(height) + pad;
    times_.assign(stride_ * (static_cast<size_t>(width) + pad), 0);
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

size_t PixelClock::sweepSplit(const Event2D* events, size_t begin, size_t n) {
    if (events[n - 1].t < nextSweepUs_) return n;
    // Events are in time order: those before the sweep run first. After a
    // gap of 2^31 µs or more since the last sweep, ages may have wrapped,
    // but every pixel is old by then.
    advance(events[begin].t);
    size_t end = begin + 1;
    while (end < n && events[end].t < nextSweepUs_) ++end;
    return end;
}

void PixelClock::advance(uint64_t t) {
    if (!started_) {
        start(t);
    } else if (t >= nextSweepUs_) {
        if (t - (nextSweepUs_ - kSweepUs) >= kOld)
            start(t);
        else
            sweep(t);
    }
}

void PixelClock::sweep(uint64_t t) {
    const uint32_t now = static_cast<uint32_t>(t);
    for (uint32_t& v : times_)
        if (now - v > kSweepUs) v = now - kOld;
    nextSweepUs_ = t + kSweepUs;
}

// ---------------------------------------------------------------- clocked filters

void ClockedFilterState::configure(bool on, uint16_t sensorWidth, uint16_t sensorHeight, bool border) {
    if (on == enabled && sensorWidth == width && sensorHeight == height) return;
    enabled = on;
    width = sensorWidth;
    height = sensorHeight;
    if (enabled)
        clock.reset(width, height, border);
    else
        clock.release();
}

bool ClockedFilterState::takes(const Event2D* events, size_t n) {
    // Without pixels every event is outside the sensor and passes.
    if (!enabled || n == 0 || width == 0 || height == 0) return false;
    if (!clock.started()) clock.start(events[0].t);
    return true;
}

// ---------------------------------------------------------------- activity filter

void ActivityFilter::configure(bool enabled, uint32_t windowUs, uint16_t width, uint16_t height) {
    windowUs_ = windowUs;
    state_.configure(enabled, width, height, true);
}

size_t ActivityFilter::apply(Event2D* events, size_t n, uint8_t* labels) {
    if (!state_.takes(events, n)) return n;
    return labels ? run<true>(events, n, labels) : run<false>(events, n, nullptr);
}

template <bool Labels>
size_t ActivityFilter::run(Event2D* events, size_t n, uint8_t* labels) {
    const uint32_t window = windowUs_;
    const size_t stride = state_.clock.stride();
    const uint32_t width = state_.width, height = state_.height;
    uint32_t* const times = state_.clock.data();
    const auto state = [=](const Event2D& a) {
        return times + (std::min<uint32_t>(a.x, width - 1) + 1) * stride + std::min<uint32_t>(a.y, height - 1) + 1;
    };
    const auto pass = [=](const Event2D& e) {
        const uint32_t x = e.x, y = e.y;
        if (x >= width || y >= height) return true;
        const uint32_t t = static_cast<uint32_t>(e.t);
        // Each pixel holds the time of its neighbours' latest event: one
        // read to check, the eight neighbours written after.
        uint32_t* c = times + (static_cast<size_t>(x) + 1) * stride + y + 1;
        const bool recent = t - *c <= window;
        const uint64_t pair = static_cast<uint64_t>(t) << 32 | t;
        uint32_t* l = c - stride;
        uint32_t* r = c + stride;
        std::memcpy(l - 1, &pair, sizeof pair);
        l[1] = t;
        c[-1] = t;
        c[1] = t;
        std::memcpy(r - 1, &pair, sizeof pair);
        r[1] = t;
        return recent;
    };
    return compactBetweenSweeps<Labels>(state_.clock, events, n, labels, state, stride, pass);
}

// ---------------------------------------------------------------- refractory filter

void RefractoryFilter::configure(bool enabled, uint32_t periodUs, uint16_t width, uint16_t height) {
    periodUs_ = periodUs;
    state_.configure(enabled, width, height, false);
}

size_t RefractoryFilter::apply(Event2D* events, size_t n, uint8_t* labels) {
    if (!state_.takes(events, n)) return n;
    return labels ? run<true>(events, n, labels) : run<false>(events, n, nullptr);
}

template <bool Labels>
size_t RefractoryFilter::run(Event2D* events, size_t n, uint8_t* labels) {
    const uint32_t period = periodUs_;
    const size_t stride = state_.clock.stride();
    const uint32_t width = state_.width, height = state_.height;
    uint32_t* const times = state_.clock.data();
    const auto state = [=](const Event2D& a) {
        return times + std::min<uint32_t>(a.x, width - 1) * stride + std::min<uint32_t>(a.y, height - 1);
    };
    const auto pass = [=](const Event2D& e) {
        const uint32_t x = e.x, y = e.y;
        bool rested = true;
        if (x < width && y < height) {
            const uint32_t t = static_cast<uint32_t>(e.t);
            uint32_t* last = times + static_cast<size_t>(x) * stride + y;
            rested = t - *last >= period;
            *last = rested ? t : *last;
        }
        return rested;
    };
    return compactBetweenSweeps<Labels>(state_.clock, events, n, labels, state, 0, pass);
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
        std::vector<uint64_t>().swap(mask_);
        return;
    }
    mask_.assign((size + 63) / 64, 0);
    for (uint32_t pixel : pixels) {
        if (pixel >= size) continue;
        const size_t bit = static_cast<size_t>(pixel % width_) * height_ + pixel / width_;
        const uint64_t m = uint64_t{1} << (bit % 64);
        if (mask_[bit / 64] & m) continue;
        mask_[bit / 64] |= m;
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
    const uint64_t* const mask = mask_.data();
    // The mask is small enough to stay in cache: nothing to fetch ahead.
    return compact<Labels>(events, 0, n, 0, labels, nullptr, 0, [=](const Event2D& e) {
        const uint32_t x = e.x, y = e.y;
        const bool inside = x < width && y < height;
        const size_t bit = inside ? static_cast<size_t>(x) * height + y : 0;
        return !inside || !((mask[bit / 64] >> (bit % 64)) & 1);
    });
}

}  // namespace brevoxa::driver
