// Event lists in text: one event per line, t x y p, separated by spaces,
// tabs or commas (driver/OTHER-FORMATS.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/field/import_reader.h"

namespace brevoxa::format {

// The unit of a text file's times. Auto: integers are microseconds, numbers
// with a decimal point or an exponent seconds.
enum class TimeUnit : uint8_t { Auto, Us, Ms, S, Ns };

// "auto", "us", "ms", "s", "ns"; false for any other name.
bool timeUnitFromName(const std::string& name, TimeUnit& unit);

// Whether the first bytes of a file look like an event list in text: no
// control bytes, and a first line that is not blank or a comment made of
// numbers (an event or a size line) or of column names. Prose is not.
bool looksLikeText(const uint8_t* head, size_t n);

// format is set to "csv" (a header line or commas) or "text".
ImportOpened openTextReader(std::unique_ptr<ByteSource> source, std::string& format, std::string& error,
                            TimeUnit unit = TimeUnit::Auto);

// One line's time field in microseconds, rounded to the nearest (halves
// up): digits with an optional decimal point and an optional exponent
// (4e-06, 1.5E+3), in the given unit. decimal says whether it had a point
// or an exponent. False when malformed or past kImportMaxTime.
bool parseTextTime(const char* begin, const char* end, TimeUnit unit, uint64_t& us, bool& decimal);
inline bool parseTextTime(const char* begin, const char* end, uint64_t& us) {
    bool decimal = false;
    return parseTextTime(begin, end, TimeUnit::Auto, us, decimal);
}

}  // namespace brevoxa::format
