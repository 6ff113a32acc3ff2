// Opening a recording of any format read here: the format is recognised
// from the file's first bytes, never from its name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/format_index.h"

namespace brevoxa::format {

struct OpenedRecording {
    std::unique_ptr<EvFileReader> reader;  // null when refused
    std::string format;                    // "brevoxa", "aedat4", "aedat3", "aedat2", "text", "csv"
    std::string indexState;                // how random access was set up, and what was skipped or dropped
    // What open found that the reader does not deliver or could not keep
    // (a torn tail dropped, packets skipped, damaged blocks), one sentence
    // each, for the caller to show; the format code prints nothing.
    std::vector<std::string> notes;
};

// Null reader with a reason (naming the format and the place of the damage)
// when the file is refused.
OpenedRecording openRecordingFile(const std::string& path, std::string& error);
OpenedRecording openRecordingSource(std::unique_ptr<ByteSource> source, std::string& error);

}  // namespace brevoxa::format
