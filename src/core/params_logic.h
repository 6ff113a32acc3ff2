// Camera parameters as plain C++ values: public names, parameter entries,
// the listing walk over a camera's tools and the search and conversion of
// setParam. No Node-API here; src/params.cpp turns the values into
// JavaScript objects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brevoxa/brevoxa.h"

namespace brevoxa_native::params {

// Value of one property of a parameter entry: a number, a boolean, a text or
// a list of texts ("enumValues").
using EntryValue = std::variant<double, bool, std::string, std::vector<std::string>>;

struct EntryProperty {
    std::string key;
    EntryValue value;
};

inline bool operator==(const EntryProperty& a, const EntryProperty& b) { return a.key == b.key && a.value == b.value; }

// One parameter entry, its properties in the order JavaScript sees them.
using ParamEntry = std::vector<EntryProperty>;

// Step shown for int and float parameters with a range.
constexpr double kIntStep = 1.0;
constexpr double kFloatStep = 0.01;

// Tool name, a full stop, the bare parameter name; nothing trimmed or escaped.
std::string publicParamName(const std::string& toolName, const std::string& parameterName);

// "int", "float", "bool", "string", "enum"; "string" for any other code.
const char* paramTypeString(int32_t code);

// Entry of a registered parameter; reads the current value with
// CameraTool::get and falls back to the constraint's default.
ParamEntry registeredParamEntry(const std::string& toolName, const brevoxa::CameraTool& tool,
                                const brevoxa::ParamDescriptor& descriptor);

// Entry of a basic parameter, through the tool's typed info and getter
// operations. No fallback value: when the info operation answers false the
// entry holds "name" and "type" only.
ParamEntry basicParamEntry(const std::string& toolName, brevoxa::CameraTool& tool, const std::string& name,
                           int32_t type);

// Listing order of basic parameters: the preferred names as they stand
// (duplicates and unknown names included), then every map key they lack, in
// key order.
std::vector<std::string> basicListingOrder(const std::vector<std::string>& preferred,
                                           const std::map<std::string, brevoxa::BasicParameterInfo>& parameters);

// What the listing walk hands out, one call per entry, with the index shared
// by all tools.
struct ParamListingSink {
    std::function<void(uint32_t index, const std::string& toolName, const std::shared_ptr<brevoxa::CameraTool>& tool,
                       const brevoxa::ParamDescriptor& descriptor)>
        registered;
    std::function<void(uint32_t index, ParamEntry entry)> basic;
};

// Walks the camera's tools in ToolInfo order: a tool the camera does not hand
// out is left out; a tool with descriptors lists those only; otherwise its
// basic parameters in listing order. Exceptions of the SDK pass through.
void walkParams(const brevoxa::ICamera& camera, const ParamListingSink& sink);

// All entries of the camera, as walkParams finds them.
std::vector<ParamEntry> listParamEntries(const brevoxa::ICamera& camera);

// The JavaScript value given to setParam, read only in the way the matched
// parameter's type asks for. A value of another kind reads as 0, false or "".
struct ParamValueSource {
    std::function<double()> number;
    std::function<bool()> boolean;
    std::function<std::string()> text;
};

// Nearest 32-bit int, halves away from zero; empty for NaN, infinities and
// results outside the 32-bit signed range.
std::optional<int> roundToInt32(double value);

// Converts the value by declared type code; empty when the parameter cannot
// be set with it (code outside 0..4, or an int that roundToInt32 refuses).
std::optional<brevoxa::ParamValue> convertParamValue(int32_t typeCode, const ParamValueSource& source);

// Finds the parameter by bare or public name (first tool in ToolInfo order,
// registered parameters before basic ones, first match wins), converts the
// value and hands it to the SDK. False when nothing matches, the value cannot
// be converted, or the SDK refuses it.
bool setParamByName(const brevoxa::ICamera& camera, const std::string& name, const ParamValueSource& source);

}  // namespace brevoxa_native::params
