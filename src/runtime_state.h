// The one process-wide state record of the module and its three areas, each
// a plain record of its own with its mutex (see state/ and core/).
#pragma once

#include "core/live_frames.h"
#include "state/camera_area.h"
#include "state/playback_area.h"

namespace brevoxa_native {

// Lock order: cameraArea.cameraMutex before frameArea.frameMutex;
// playbackArea.playbackMutex is never held with either.
struct RuntimeState {
    RuntimeState();
    ~RuntimeState();

    CameraArea cameraArea;
    LiveFrames frameArea;
    PlaybackArea playbackArea;
};

extern RuntimeState g_state;

}  // namespace brevoxa_native
