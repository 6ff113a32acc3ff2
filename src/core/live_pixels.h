// The live accumulation settings (the publish window, the decay picture,
// the pixel readout) and the per-pixel records they need. The records are
// kept only while the decay picture or the readout is asked for: the fold
// of the default picture does no per-pixel work beyond its byte store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brevoxa/events.h"

namespace brevoxa_native {

// The publish window: a frame is published once the events since it was
// begun span this much sensor time or more.
constexpr uint64_t kLiveWindowMinUs = 10;
constexpr uint64_t kLiveWindowMaxUs = 5'000'000;
constexpr uint64_t kLiveWindowDefaultUs = 33'000;

// Decay picture bytes: 0 no event (or one faded out), 1 ... 127 the latest
// event was off, 129 ... 255 (128 + level) it was on; the level is
// 127 * exp(-age / window), the age taken at the latest event folded.
constexpr uint8_t kDecayOnBase = 128;
constexpr uint8_t kDecayFullLevel = 127;

// The per-pixel records, three 32-bit words a pixel, so that recording an
// event costs about what painting it does: its time and polarity stored,
// its count added. A stamp is 0 where no event fell since the records began,
// else (t - baseUs + 1) << 1 | on; the base moves on before the times
// outgrow 31 bits. A count word holds on << 16 | off, each saturating at
// 65,535, for the window being folded (counts) and the published one
// (publishedCounts); the pixels first counted in a window are listed
// (touched), so that a window of few events is cleared by its list.
struct PixelTrack {
    std::vector<uint32_t> stamps;  // empty: no records kept
    std::vector<uint32_t> counts, publishedCounts;
    std::vector<uint32_t> touched, publishedTouched;
    size_t touchedCount = 0, publishedTouchedCount = 0;
    bool hasBase = false;
    uint64_t baseUs = 0;
    uint64_t latestUs = 0;   // the latest event recorded
    bool published = false;  // a window was published since the records began
    // The decay picture, built when first asked for after a new frame.
    std::vector<uint8_t> decayFrame;
    uint64_t decaySequence = 0;  // the frame sequence decayFrame was built for; 0 none
};

// What one pixel saw: its counts in the published window, and its latest
// event so far (which may be newer than that window's end).
struct PixelInfo {
    uint32_t on = 0;
    uint32_t off = 0;
    bool hasLast = false;
    uint64_t lastUs = 0;
    bool lastOn = false;
};

// Starts the records over for a frame of `pixels` (0 frees them).
void restartPixelTrack(PixelTrack& track, size_t pixels);
// Records [begin, end) in the window being folded; events outside
// width x height are skipped.
void trackEvents(PixelTrack& track, uint32_t width, uint32_t height, const brevoxa::Event2D* begin,
                 const brevoxa::Event2D* end);
// The window being folded was published; the next one begins.
void closeTrackedWindow(PixelTrack& track);
PixelInfo pixelInfoAt(const PixelTrack& track, size_t index);
// Writes the decay picture (bytes above), ages taken at the latest event
// recorded with the time constant windowUs, into `out` (a byte a pixel).
void paintDecay(const PixelTrack& track, uint64_t windowUs, uint8_t* out);

// Adds the events of [begin, end) at pixel (x, y) to `info`: counts, and the
// latest by time. `anyNonZeroIsOn`: playback's reading of polarity (every
// non-zero value on), else live's (1 on).
void addPixelEvents(PixelInfo& info, uint16_t x, uint16_t y, bool anyNonZeroIsOn, const brevoxa::Event2D* begin,
                    const brevoxa::Event2D* end);

}  // namespace brevoxa_native
