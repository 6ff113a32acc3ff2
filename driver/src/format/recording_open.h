// Opening a recording of any format read here: the format is recognised
// from the file's first bytes, never from its name.
#pragma once

#include <memory>
#include <string>

#include "brevoxa/file_reader.h"
#include "format/format_index.h"
#include "format/text_reader.h"

namespace brevoxa::format {

struct OpenedRecording {
    std::unique_ptr<EvFileReader> reader;  // null when refused
    std::string format;                    // "brevoxa", "aedat4", "aedat3", "aedat2", "text", "csv"
    std::string indexState;                // how random access was set up, and what was skipped or dropped
};

// How to read what a file does not say itself.
struct OpenOptions {
    TimeUnit timeUnit = TimeUnit::Auto;  // of text and CSV times; the other formats carry theirs
};

// Null reader with a reason (naming the format and the place of the damage)
// when the file is refused.
OpenedRecording openRecordingFile(const std::string& path, std::string& error, const OpenOptions& options = {});
// name (the path), when given, is printed with refusals and notes of our
// own format's reader.
OpenedRecording openRecordingSource(std::unique_ptr<ByteSource> source, std::string& error,
                                    const std::string& name = {}, const OpenOptions& options = {});

}  // namespace brevoxa::format
