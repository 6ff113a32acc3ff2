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
// 127 * exp(-age / window), the age taken at the frame's end.
constexpr uint8_t kDecayOnBase = 128;
constexpr uint8_t kDecayFullLevel = 127;

// One pixel's record, 32 bytes. Windows are numbered (31 bits, never 0); a
// record holds the counts and latest event of the last window that reached
// the pixel and, moved there when a newer window first reaches it, those of
// the window before. Bit 31 of a window word is the polarity (1: on) of the
// latest event of that window at the pixel.
struct PixelRecord {
    uint64_t lastUs = 0;
    uint64_t priorUs = 0;
    uint32_t window = 0;  // 0: no event yet
    uint32_t priorWindow = 0;
    uint16_t on = 0, off = 0;  // saturating at 65,535
    uint16_t priorOn = 0, priorOff = 0;
};
static_assert(sizeof(PixelRecord) == 32, "a record is half a cache line");

struct PixelTrack {
    std::vector<PixelRecord> records;  // empty: no records kept
    uint32_t working = 1;              // the window being folded
    uint32_t published = 0;            // the last one published; 0 none since the records began
    // The decay picture of the published frame, built when first asked for.
    std::vector<uint8_t> decayFrame;
    uint64_t decaySequence = 0;  // the frame sequence decayFrame shows; 0 none
};

// What one pixel saw in the published window: its counts there, and its
// latest event up to that window's end (before the window, if none in it).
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
// Writes the decay picture (bytes above) of the published window, ages
// taken at endUs with the time constant windowUs, into `out` (the records'
// size).
void paintDecay(const PixelTrack& track, uint64_t endUs, uint64_t windowUs, uint8_t* out);

// Adds the events of [begin, end) at pixel (x, y) to `info`: counts, and the
// latest by time. `anyNonZeroIsOn`: playback's reading of polarity (every
// non-zero value on), else live's (1 on).
void addPixelEvents(PixelInfo& info, uint16_t x, uint16_t y, bool anyNonZeroIsOn, const brevoxa::Event2D* begin,
                    const brevoxa::Event2D* end);

}  // namespace brevoxa_native
