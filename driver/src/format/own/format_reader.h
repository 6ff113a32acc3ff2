// Our format's reader: the entry the dispatch by content (recording_open),
// the fuzz target and the tests open it through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <functional>
#include "brevoxa/file_reader.h"

#include "format/own/format_index.h"

namespace brevoxa::format {

// Told of a damaged block found when first read, one sentence (as a note of
// open's); may be called from the decode pool's threads, one call at a time.
using DamageReport = std::function<void(const std::string&)>;

// A reader over any byte source; null (with a reason) when the bytes are not
// a usable recording. notes, when given, gets what open found (damaged
// blocks skipped, a torn tail dropped, a recorded range not trusted), one
// sentence each; indexState says how the index was found ("complete",
// "rebuilt (no footer)", and damaged blocks skipped). Open reads the header
// and the footer's index only; each block the index lists is checked when
// first read, and one found damaged then is skipped (the event and trigger
// counts drop by its records from then on) and told to report. Nothing is
// printed: the caller says what it wants to. threads: as for
// RecordingIndex::open. A file without a footer has its blocks walked and
// checked at open, as before.
std::unique_ptr<EvFileReader> openRecordingReader(std::unique_ptr<ByteSource> source, std::string& error,
                                                  std::vector<std::string>* notes = nullptr,
                                                  std::string* indexState = nullptr, unsigned threads = 0,
                                                  DamageReport report = {});

// For a reader made by openRecordingReader: the smallest and largest time
// its sequential reading spans (its records' and its trusted recorded
// range's); false for other readers or when it holds neither.
bool recordingTimeSpan(const EvFileReader& reader, uint64_t& lo, uint64_t& hi);

}  // namespace brevoxa::format
