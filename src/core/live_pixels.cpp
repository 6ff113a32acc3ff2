#include "core/live_pixels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace brevoxa_native {

namespace {

// Decay levels by age in steps of 1/32 of the time constant: 8 time
// constants (level 0.04) and older are faded out.
constexpr size_t kDecaySteps = 256;
constexpr double kStepsPerWindow = 32.0;

// Stamps hold times of 31 bits from the base: the base moves on once the
// latest event is 2^30 us (about 18 minutes) past it, to 2^29 us before it.
constexpr uint64_t kRebaseAfterUs = uint64_t{1} << 30;
constexpr uint64_t kRebaseKeepUs = uint64_t{1} << 29;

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

uint64_t stampTimeUs(const PixelTrack& track, uint32_t stamp) { return track.baseUs + (stamp >> 1) - 1; }

// Zeroes a count array by its list of pixels when that is the shorter way.
void clearCounts(std::vector<uint32_t>& counts, const std::vector<uint32_t>& touched, size_t touchedCount) {
    if (touchedCount < counts.size() / 8) {
        for (size_t i = 0; i < touchedCount; ++i) counts[touched[i]] = 0;
    } else {
        std::fill(counts.begin(), counts.end(), 0u);
    }
}

// Times older than the new base keep the base's own time: long faded out.
void rebase(PixelTrack& track, uint64_t latestUs) {
    const uint64_t newBase = latestUs - kRebaseKeepUs;
    const uint64_t shift = newBase - track.baseUs;
    for (uint32_t& stamp : track.stamps) {
        if (stamp == 0) continue;
        const uint64_t rel = stamp >> 1;
        const uint64_t moved = rel > shift ? rel - shift : 1;
        stamp = static_cast<uint32_t>(moved << 1) | (stamp & 1u);
    }
    track.baseUs = newBase;
}

}  // namespace

void restartPixelTrack(PixelTrack& track, size_t pixels) {
    const auto sized = [pixels](std::vector<uint32_t>& words) {
        if (pixels == 0) {
            words.clear();
            words.shrink_to_fit();
        } else if (words.size() == pixels) {
            std::fill(words.begin(), words.end(), 0u);
        } else {
            words.assign(pixels, 0u);
        }
    };
    sized(track.stamps);
    sized(track.counts);
    sized(track.publishedCounts);
    // One more than the pixels: the pass stores an index before it knows
    // whether to keep it.
    for (std::vector<uint32_t>* list : {&track.touched, &track.publishedTouched}) {
        if (pixels == 0) {
            list->clear();
            list->shrink_to_fit();
        } else {
            list->assign(pixels + 1, 0u);
        }
    }
    track.touchedCount = track.publishedTouchedCount = 0;
    track.hasBase = false;
    track.baseUs = track.latestUs = 0;
    track.published = false;
    track.decaySequence = 0;
    if (pixels == 0) {
        track.decayFrame.clear();
        track.decayFrame.shrink_to_fit();
    }
}

// One pass over the batch without branches on the pixels' words: a stamp
// stored, a count added (unless full) and, for a pixel not yet counted in
// this window, its index listed.
void trackEvents(PixelTrack& track, uint32_t width, uint32_t height, const brevoxa::Event2D* begin,
                 const brevoxa::Event2D* end) {
    if (track.stamps.empty() || begin == end) return;
    if (!track.hasBase) {
        // Room for events of the batch a little before its first.
        track.baseUs = begin->t > kRebaseKeepUs ? begin->t - kRebaseKeepUs : 0;
        track.hasBase = true;
    }
    uint32_t* __restrict stamps = track.stamps.data();
    uint32_t* __restrict counts = track.counts.data();
    uint32_t* __restrict touched = track.touched.data();
    size_t listed = track.touchedCount;
    const uint64_t base = track.baseUs;
    for (const brevoxa::Event2D* e = begin; e != end; ++e) {
        if (e->x >= width || e->y >= height) continue;
        const uint32_t i = static_cast<uint32_t>(e->y) * width + e->x;
        const uint32_t on = e->p == 1 ? 1u : 0u;
        const uint64_t rel = (e->t > base ? e->t - base : 0) + 1;
        stamps[i] = static_cast<uint32_t>(rel << 1) | on;
        // The polarity's half of the count word, by a shift rather than a
        // choice: polarities alternate at random, a branch on them would
        // be mispredicted half the time.
        const uint32_t count = counts[i];
        const uint32_t shift = on << 4;
        counts[i] = count + (static_cast<uint32_t>(((count >> shift) & 0xFFFFu) != 0xFFFFu) << shift);
        touched[listed] = i;
        listed += count == 0 ? 1 : 0;
    }
    track.touchedCount = listed;
    track.latestUs = std::max(track.latestUs, (end - 1)->t);
}

void closeTrackedWindow(PixelTrack& track) {
    if (track.stamps.empty()) return;
    std::swap(track.counts, track.publishedCounts);
    std::swap(track.touched, track.publishedTouched);
    std::swap(track.touchedCount, track.publishedTouchedCount);
    clearCounts(track.counts, track.touched, track.touchedCount);
    track.touchedCount = 0;
    track.published = true;
    if (track.hasBase && track.latestUs - track.baseUs >= kRebaseAfterUs) rebase(track, track.latestUs);
}

PixelInfo pixelInfoAt(const PixelTrack& track, size_t index) {
    PixelInfo info;
    if (index >= track.stamps.size()) return info;
    if (track.published) {
        info.on = track.publishedCounts[index] >> 16;
        info.off = track.publishedCounts[index] & 0xFFFFu;
    }
    const uint32_t stamp = track.stamps[index];
    if (stamp != 0) {
        info.hasLast = true;
        info.lastUs = stampTimeUs(track, stamp);
        info.lastOn = (stamp & 1u) != 0;
    }
    return info;
}

void paintDecay(const PixelTrack& track, uint64_t windowUs, uint8_t* out) {
    const std::array<uint8_t, kDecaySteps>& levels = decayLevels();
    const double stepsPerUs = kStepsPerWindow / static_cast<double>(std::max<uint64_t>(1, windowUs));
    const uint64_t latestRel = track.hasBase ? track.latestUs - track.baseUs + 1 : 0;
    const size_t n = track.stamps.size();
    const uint32_t* stamps = track.stamps.data();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t stamp = stamps[i];
        const uint64_t rel = stamp >> 1;
        const uint64_t age = latestRel > rel ? latestRel - rel : 0;
        const double step = static_cast<double>(age) * stepsPerUs;
        const uint8_t level = step < static_cast<double>(kDecaySteps) ? levels[static_cast<size_t>(step)] : 0;
        const uint8_t value = (stamp & 1u) ? static_cast<uint8_t>(kDecayOnBase + level) : level;
        out[i] = stamp == 0 || level == 0 ? 0 : value;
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
