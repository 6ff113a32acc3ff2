#include "state/playback_pixels.h"

#include <algorithm>

namespace brevoxa_native {

namespace {

// The window is read in pieces of this much recording time, so that the
// events held at once stay those of a piece, however long the window.
constexpr uint64_t kReadoutPieceUs = 10'000;

}  // namespace

std::optional<PlaybackPixelInfo> playbackPixelInfoLocked(PlaybackSession& s, uint16_t x, uint16_t y) {
    if (!s.reader || s.playbackLatestFrame.empty() || s.playbackSequence == 0) return std::nullopt;
    PlaybackPixelInfo result;
    result.sequence = s.playbackSequence;
    result.frameTimestampUs = s.playbackFrameTimestampUs;
    result.fromUs = s.publishedFromUs;
    result.toUs = s.publishedFromUs + s.publishedReadUs;
    for (uint64_t from = result.fromUs; from < result.toUs;) {
        const uint64_t length = std::min(kReadoutPieceUs, result.toUs - from);
        const brevoxa::EventBuffer events = s.reader->readWindow(from, length);
        if (events && !events->empty())
            addPixelEvents(result.pixel, x, y, true, events->data(), events->data() + events->size());
        from += length;
    }
    return result;
}

}  // namespace brevoxa_native
