// An open recording as the addon's handle holds it. A frame painter
// (frame_painter.cpp) borrows the reader for the length of an export and
// reads it on its own thread; the JavaScript thread then neither reads nor
// closes it. The painter holds the reader meanwhile.
#pragma once

#include <memory>
#include <stdexcept>

#include "brevoxa/file_reader.h"

namespace brevoxa_recordings {

struct OpenRecording {
    std::unique_ptr<brevoxa::EvFileReader> reader;
    bool lent = false;

    // The reader for a call on the JavaScript thread.
    brevoxa::EvFileReader& own() {
        if (lent) throw std::runtime_error("the recording is in use by a frame export until it ends");
        if (!reader) throw std::runtime_error("the recording is closed");
        return *reader;
    }
};

}  // namespace brevoxa_recordings
