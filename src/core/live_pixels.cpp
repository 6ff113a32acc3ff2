#include "core/live_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace brevoxa_native {

namespace {

constexpr uint32_t kWindowMask = 0x7FFFFFFFu;
constexpr uint32_t kOnBit = 0x80000000u;

// Decay levels by age in steps of 1/32 of the time constant: 8 time
// constants (level 0.04) and older are faded out.
constexpr size_t kDecaySteps = 256;
constexpr double kStepsPerWindow = 32.0;

const std::array<uint8_t, kDecaySteps>& decayLevels() {
    static const std::array<uint8_t, kDecaySteps> levels = [] {
        std::array<uint8_t, kDecaySteps> table{};
        for (size_t i = 0; i < kDecaySteps; ++i)
            table[i] = static_cast<uint8_t>(
                std::lround(kDecayFullLevel * std::exp(-static_cast<double>(i) / kStepsPerWindow)));
        return table;
    }();
    return levels;
}

inline void countOne(uint16_t& count) {
    if (count != UINT16_MAX) ++count;
}

}  // namespace

void restartPixelTrack(PixelTrack& track, size_t pixels) {
    if (pixels == 0) {
        track.records.clear();
        track.records.shrink_to_fit();
    } else if (track.records.size() == pixels) {
        std::fill(track.records.begin(), track.records.end(), PixelRecord{});
    } else {
        track.records.assign(pixels, PixelRecord{});
    }
    track.working = 1;
    track.published = 0;
    track.decaySequence = 0;
}

// One pass over the batch, a record touched per event; the first event of a
// window at a pixel moves the record's window to its prior half.
void trackEvents(PixelTrack& track, uint32_t width, uint32_t height, const brevoxa::Event2D* begin,
                 const brevoxa::Event2D* end) {
    PixelRecord* records = track.records.data();
    if (records == nullptr) return;
    const uint32_t working = track.working;
    for (const brevoxa::Event2D* e = begin; e != end; ++e) {
        if (e->x >= width || e->y >= height) continue;
        PixelRecord& r = records[static_cast<size_t>(e->y) * width + e->x];
        if ((r.window & kWindowMask) != working) {
            r.priorUs = r.lastUs;
            r.priorWindow = r.window;
            r.priorOn = r.on;
            r.priorOff = r.off;
            r.on = r.off = 0;
        }
        const bool on = e->p == 1;
        r.window = working | (on ? kOnBit : 0u);
        r.lastUs = e->t;
        countOne(on ? r.on : r.off);
    }
}

void closeTrackedWindow(PixelTrack& track) {
    track.published = track.working;
    track.working = (track.working + 1) & kWindowMask;
    if (track.working == 0) track.working = 1;
}

PixelInfo pixelInfoAt(const PixelTrack& track, size_t index) {
    PixelInfo info;
    if (index >= track.records.size()) return info;
    const PixelRecord& r = track.records[index];
    const uint32_t window = r.window & kWindowMask;
    if (window == 0) return info;
    const bool inWorking = window == track.working;
    // A record already reached by the window being folded keeps the
    // published one's figures in its prior half.
    const uint32_t shownWindow = inWorking ? r.priorWindow : r.window;
    if ((shownWindow & kWindowMask) == 0) return info;
    if (track.published != 0 && (shownWindow & kWindowMask) == track.published) {
        info.on = inWorking ? r.priorOn : r.on;
        info.off = inWorking ? r.priorOff : r.off;
    }
    info.hasLast = true;
    info.lastUs = inWorking ? r.priorUs : r.lastUs;
    info.lastOn = (shownWindow & kOnBit) != 0;
    return info;
}

void paintDecay(const PixelTrack& track, uint64_t endUs, uint64_t windowUs, uint8_t* out) {
    const std::array<uint8_t, kDecaySteps>& levels = decayLevels();
    const double stepsPerUs = kStepsPerWindow / static_cast<double>(std::max<uint64_t>(1, windowUs));
    const size_t n = track.records.size();
    for (size_t i = 0; i < n; ++i) {
        const PixelInfo info = pixelInfoAt(track, i);
        uint8_t value = 0;
        if (info.hasLast) {
            const uint64_t age = endUs > info.lastUs ? endUs - info.lastUs : 0;
            const double step = static_cast<double>(age) * stepsPerUs;
            const uint8_t level = step < static_cast<double>(kDecaySteps) ? levels[static_cast<size_t>(step)] : 0;
            value = level == 0 ? 0 : static_cast<uint8_t>(info.lastOn ? kDecayOnBase + level : level);
        }
        out[i] = value;
    }
}

void addPixelEvents(PixelInfo& info, uint16_t x, uint16_t y, bool anyNonZeroIsOn, const brevoxa::Event2D* begin,
                    const brevoxa::Event2D* end) {
    for (const brevoxa::Event2D* e = begin; e != end; ++e) {
        if (e->x != x || e->y != y) continue;
        const bool on = anyNonZeroIsOn ? e->p != 0 : e->p == 1;
        ++(on ? info.on : info.off);
        if (!info.hasLast || e->t >= info.lastUs) {
            info.hasLast = true;
            info.lastUs = e->t;
            info.lastOn = on;
        }
    }
}

}  // namespace brevoxa_native
