// Stand-in until the reader entry for every format lands.
#pragma once
#include <memory>
#include <string>
#include "brevoxa/file_reader.h"
namespace brevoxa::format {
struct OpenedRecording {
    std::unique_ptr<EvFileReader> reader;
    std::string format;
    std::string indexState;
};
inline OpenedRecording openRecordingFile(const std::string& path, std::string& error) {
    OpenedRecording r;
    r.reader = EvFileReader::createFileReader(path);
    if (!r.reader) error = "cannot open " + path;
    r.format = "brevoxa";
    r.indexState = "complete";
    return r;
}
}  // namespace brevoxa::format
