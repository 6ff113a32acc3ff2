// Event lists in text: one event per line, t x y p, separated by spaces,
// tabs or commas (driver/FORMATS.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/import_reader.h"

namespace brevoxa::format {

// Whether the first bytes of a file look like an event list in text: no
// control bytes, and a first line that is not blank or a comment starting
// with a digit, a sign, a point or a letter (a column header).
bool looksLikeText(const uint8_t* head, size_t n);

// format is set to "csv" (a header line or commas) or "text".
ImportOpened openTextReader(std::unique_ptr<ByteSource> source, std::string& format, std::string& error);

// One line's time field: integer microseconds, or seconds with a decimal
// point rounded to the nearest microsecond. False when malformed.
bool parseTextTime(const char* begin, const char* end, uint64_t& us);

}  // namespace brevoxa::format
