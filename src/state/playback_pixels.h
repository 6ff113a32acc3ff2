// The pixel readout of playback: what one pixel saw in the window of the
// published playback frame, read again from the recording.
#pragma once

#include <cstdint>
#include <optional>

#include "core/live_pixels.h"
#include "state/playback_area.h"

namespace brevoxa_native {

struct PlaybackPixelInfo {
    PixelInfo pixel;
    uint64_t sequence = 0;
    uint64_t fromUs = 0;  // the window read for the frame, [fromUs, toUs)
    uint64_t toUs = 0;
    uint64_t frameTimestampUs = 0;
};

// Empty while no frame is published. The caller holds playbackMutex and has
// checked that (x, y) lies inside the recording's frame.
std::optional<PlaybackPixelInfo> playbackPixelInfoLocked(PlaybackSession& session, uint16_t x, uint16_t y);

}  // namespace brevoxa_native
