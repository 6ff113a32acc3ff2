// Our format's reader: the entry the dispatch by content (recording_open),
// the fuzz target and the tests open it through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/own/format_index.h"

namespace brevoxa::format {

// A reader over any byte source; null (with a reason) when the bytes are not
// a usable recording. notes, when given, gets what open found (damaged
// blocks skipped, a torn tail dropped, a recorded range not trusted), one
// sentence each; indexState says how the index was found ("complete",
// "rebuilt (no footer)", and damaged blocks skipped). Nothing is printed:
// the caller says what it wants to. threads: as for RecordingIndex::open.
std::unique_ptr<EvFileReader> openRecordingReader(std::unique_ptr<ByteSource> source, std::string& error,
                                                  std::vector<std::string>* notes = nullptr,
                                                  std::string* indexState = nullptr, unsigned threads = 0);

// For a reader made by openRecordingReader: the smallest and largest time
// its sequential reading spans (its records' and its trusted recorded
// range's); false for other readers or when it holds neither.
bool recordingTimeSpan(const EvFileReader& reader, uint64_t& lo, uint64_t& hi);

}  // namespace brevoxa::format
