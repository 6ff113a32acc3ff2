// Opening a recording of any format read here: the format is recognised
// from the file's first bytes, never from its name.
#pragma once

#include <memory>
#include <string>

#include "brevoxa/file_reader.h"
#include "format/format_index.h"

namespace brevoxa::format {

// No recording opened here holds a time past this (us, 2^53 - 1, about 285
// years): times reach JavaScript as numbers, and up to it every time, every
// end of a half-open range after one and every duration are exact there. A
// file holding a later time is refused at open rather than read inexactly.
inline constexpr uint64_t kMaxRecordingTimeUs = (uint64_t(1) << 53) - 1;

struct OpenedRecording {
    std::unique_ptr<EvFileReader> reader;  // null when refused
    std::string format;                    // "brevoxa", "aedat4", "aedat3", "aedat2", "text", "csv"
    std::string indexState;                // how random access was set up, and what was skipped or dropped
    // The smallest and largest time the recording holds: of its events and
    // trigger pulses and (our own format) its trusted recorded range.
    // Reading [spanStartUs, spanEndUs] meets every event and pulse, which
    // [start, end] of the reader need not (a recorded range may cut them
    // short, pulses may lie outside the events).
    bool hasSpan = false;
    uint64_t spanStartUs = 0, spanEndUs = 0;
};

// Null reader with a reason (naming the format and the place of the damage)
// when the file is refused.
OpenedRecording openRecordingFile(const std::string& path, std::string& error);
// name (the path), when given, is printed with refusals and notes of our
// own format's reader.
OpenedRecording openRecordingSource(std::unique_ptr<ByteSource> source, std::string& error,
                                    const std::string& name = {});

}  // namespace brevoxa::format
