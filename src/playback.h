// Operations the playback units share. Functions ending in Locked expect the
// caller to hold g_state.playbackMutex.
#pragma once

#include <cstdint>

#include "brevoxa/file_reader.h"
#include "core/playback_logic.h"

// The recording's time range as the arithmetic of src/core sees it.
PlaybackRange playbackRangeLocked();
// The window of the next rendered frame.
uint64_t currentWindowUs();

void accumulatePlaybackEventsLocked(const brevoxa::EventBuffer& events);
void publishPlaybackFrameLocked(uint64_t frameTimestampUs);
void renderPlaybackWindowLocked(uint64_t fromUs, uint64_t durationUs, uint64_t frameTimestampUs, uint64_t cursorUs);
void renderPlaybackFrameAtLocked(uint64_t timestampUs);

// The clock thread's body.
void playbackLoop();
// Starts the clock thread unless it exists. The caller holds
// playbackThreadMutex and playbackMutex.
void startPlaybackThreadLocked();
// stopPlaybackThread for a caller that already holds playbackThreadMutex.
void stopPlaybackThreadHeld();
