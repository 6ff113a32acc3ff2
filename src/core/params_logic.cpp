/*
 * Builds listing entries for a camera's parameters and sets a parameter from a name and a loosely
 * typed value. The walk goes tool by tool: a tool with descriptors is listed from those, another
 * from its parameter map, and both paths hand their results to a sink in one running order.
 * Setting looks a name up over the same tools, converts the value to the type found there and
 * passes it to the tool. Both directions switch on the same type codes, so an added type needs a
 * case in the listing and in the conversion.
 */
#include "core/params_logic.h"

#include <algorithm>
#include <cmath>

namespace brevoxa_native::params {

using brevoxa::BasicParameterInfo;
using brevoxa::CameraTool;
using brevoxa::ParamDescriptor;
using brevoxa::ParamValue;
namespace constraint = brevoxa::ParamConstraint;

namespace {

// These codes are compared both with the type numbers of basic parameters and with ParamType
// values cast by codeOf, so they must stay equal to that enum's numbers.
constexpr int32_t kInt = 0;
constexpr int32_t kFloat = 1;
constexpr int32_t kBool = 2;
constexpr int32_t kString = 3;
constexpr int32_t kEnum = 4;

int32_t codeOf(brevoxa::ParamType type) { return static_cast<int32_t>(static_cast<uint8_t>(type)); }

// Numbers widen exactly to double; the kind shown is the kind the SDK gave.
EntryValue entryValueOf(const ParamValue& value) {
    // The cases follow the order of the variant's alternatives: int, float, bool, string. If that
    // order changed, std::get would throw for a mismatched index. An enum's value arrives as a
    // string and takes the last case.
    switch (value.index()) {
        case 0: return static_cast<double>(std::get<int>(value));
        // Widening keeps the float's exact value, so a stored 0.1f shows as about 0.100000001, not
        // as 0.1.
        case 1: return static_cast<double>(std::get<float>(value));
        case 2: return std::get<bool>(value);
        default: return std::get<std::string>(value);
    }
}

// Appends without looking for the key, so callers must see to it that a key is added once.
void add(ParamEntry& entry, const char* key, EntryValue value) { entry.push_back({key, std::move(value)}); }

ParamEntry entryHead(const std::string& toolName, const std::string& name, int32_t code) {
    ParamEntry entry;
    // Six is the longest entry: name, type, value, min, max and step for a number with a range.
    entry.reserve(6);
    add(entry, "name", publicParamName(toolName, name));
    add(entry, "type", std::string(paramTypeString(code)));
    return entry;
}

}  // namespace

// Joins the two with a dot, so tool "a" and parameter "b" give "a.b". Listing and lookup both use
// this, which is why a listed name can be passed back to setParamByName.
std::string publicParamName(const std::string& toolName, const std::string& parameterName) {
    std::string name;
    name.reserve(toolName.size() + 1 + parameterName.size());
    name += toolName;
    name += '.';
    name += parameterName;
    return name;
}

const char* paramTypeString(int32_t code) {
    switch (code) {
        case kInt: return "int";
        case kFloat: return "float";
        case kBool: return "bool";
        case kEnum: return "enum";
        // Covers kString and also codes outside the known five.
        default: return "string";
    }
}

// The value is the tool's current one if it gives one, otherwise the default from the constraint,
// otherwise zero, false or an empty string. `known` keeps the two sources apart so that "value" is
// added once; its place in the entry therefore varies, before the limits when current and after
// them when a default.
ParamEntry registeredParamEntry(const std::string& toolName, const CameraTool& tool,
                                const ParamDescriptor& descriptor) {
    const int32_t code = codeOf(descriptor.type);
    ParamEntry entry = entryHead(toolName, descriptor.name, code);
    const std::optional<ParamValue> current = tool.get(descriptor.name);
    if (current) add(entry, "value", entryValueOf(*current));
    const bool known = current.has_value();
    const auto& limits = descriptor.constraint;

    switch (code) {
        case kInt:
            // get_if gives null when the constraint holds another kind; the entry then has no min,
            // max or step.
            if (const auto* range = std::get_if<constraint::IntRange>(&limits)) {
                add(entry, "min", static_cast<double>(range->min));
                add(entry, "max", static_cast<double>(range->max));
                add(entry, "step", kIntStep);
                if (!known) add(entry, "value", static_cast<double>(range->defaultValue));
            } else if (!known) {
                add(entry, "value", 0.0);
            }
            break;
        case kFloat:
            if (const auto* range = std::get_if<constraint::FloatRange>(&limits)) {
                add(entry, "min", static_cast<double>(range->min));
                add(entry, "max", static_cast<double>(range->max));
                add(entry, "step", kFloatStep);
                if (!known) add(entry, "value", static_cast<double>(range->defaultValue));
            } else if (!known) {
                add(entry, "value", 0.0);
            }
            break;
        case kBool:
            if (!known) {
                const auto* def = std::get_if<constraint::BoolDef>(&limits);
                add(entry, "value", def != nullptr && def->defaultValue);
            }
            break;
        case kString:
            if (!known) {
                const auto* def = std::get_if<constraint::StringDef>(&limits);
                add(entry, "value", def != nullptr ? def->defaultValue : std::string());
            }
            break;
        case kEnum:
            if (const auto* def = std::get_if<constraint::EnumDef>(&limits)) {
                add(entry, "enumValues", def->values);
                if (!known) add(entry, "value", def->defaultValue);
            } else if (!known) {
                add(entry, "value", std::string());
            }
            break;
        default: break;
    }
    return entry;
}

// If the tool gives no info for the name under this type, the entry keeps just its name and type.
ParamEntry basicParamEntry(const std::string& toolName, CameraTool& tool, const std::string& name, int32_t type) {
    ParamEntry entry = entryHead(toolName, name, type);
    switch (type) {
        case kInt: {
            brevoxa::IntParameterInfo info;
            if (tool.getIntParameterInfo(name, info)) {
                // Initialised because the entry takes it straight after the call, without looking
                // at the call's result.
                int value = 0;
                tool.getIntParameter(name, value);
                add(entry, "value", static_cast<double>(value));
                add(entry, "min", static_cast<double>(info.min));
                add(entry, "max", static_cast<double>(info.max));
                add(entry, "step", kIntStep);
            }
            break;
        }
        case kFloat: {
            brevoxa::FloatParameterInfo info;
            if (tool.getFloatParameterInfo(name, info)) {
                float value = 0.0f;
                tool.getFloatParameter(name, value);
                add(entry, "value", static_cast<double>(value));
                add(entry, "min", static_cast<double>(info.min));
                add(entry, "max", static_cast<double>(info.max));
                add(entry, "step", kFloatStep);
            }
            break;
        }
        case kBool: {
            brevoxa::BoolParameterInfo info;
            if (tool.getBoolParameterInfo(name, info)) {
                bool value = false;
                tool.getBoolParameter(name, value);
                add(entry, "value", value);
            }
            break;
        }
        case kString: {
            brevoxa::StringParameterInfo info;
            if (tool.getStringParameterInfo(name, info)) {
                std::string value;
                tool.getStringParameter(name, value);
                add(entry, "value", std::move(value));
            }
            break;
        }
        case kEnum: {
            brevoxa::EnumParameterInfo info;
            if (tool.getEnumParameterInfo(name, info)) {
                std::string value;
                // An enum's value is read as a string, matching setBasic, which writes it through
                // the string setter.
                tool.getStringParameter(name, value);
                add(entry, "value", std::move(value));
                add(entry, "enumValues", info.values);
            }
            break;
        }
        default: break;
    }
    return entry;
}

// Preferred names come first in their given order, then the rest in the map's key order. With {c,
// x} preferred and a, b, c in the map the result is c, x, a, b; x stays in although the map lacks
// it, and walkParams drops it.
std::vector<std::string> basicListingOrder(const std::vector<std::string>& preferred,
                                           const std::map<std::string, BasicParameterInfo>& parameters) {
    std::vector<std::string> order = preferred;
    for (const auto& item : parameters) {
        if (std::find(preferred.begin(), preferred.end(), item.first) == preferred.end()) order.push_back(item.first);
    }
    return order;
}

// The index runs on across tools and grows only when an entry is handed out, so skipped tools and
// names leave no gaps. Both callbacks of the sink must be set, as the tool decides which one is
// called.
void walkParams(const brevoxa::ICamera& camera, const ParamListingSink& sink) {
    uint32_t index = 0;
    for (const brevoxa::ToolInfo& info : camera.getToolsInfo()) {
        const std::shared_ptr<CameraTool> tool = camera.getTool(info.type);
        if (!tool) continue;
        if (!tool->descriptors().empty()) {
            // A copy, so a tool that changes its list while answering cannot
            // pull it from under the walk.
            const std::vector<ParamDescriptor> descriptors = tool->descriptors();
            // The descriptor passed on belongs to the local copy, so a sink that needs it after
            // the walk must copy it.
            for (const ParamDescriptor& descriptor : descriptors) sink.registered(index++, info.name, tool, descriptor);
            continue;
        }
        const std::map<std::string, BasicParameterInfo> parameters = tool->getParametersInfo();
        for (const std::string& name : basicListingOrder(info.parameterNames, parameters)) {
            const auto found = parameters.find(name);
            if (found == parameters.end()) continue;
            sink.basic(index++, basicParamEntry(info.name, *tool, name, found->second.type));
        }
    }
}

std::vector<ParamEntry> listParamEntries(const brevoxa::ICamera& camera) {
    std::vector<ParamEntry> entries;
    ParamListingSink sink;
    // The index can be ignored here: entries are appended in walk order, so an entry's position
    // equals its index.
    sink.registered = [&](uint32_t, const std::string& toolName, const std::shared_ptr<CameraTool>& tool,
                          const ParamDescriptor& descriptor) {
        entries.push_back(registeredParamEntry(toolName, *tool, descriptor));
    };
    sink.basic = [&](uint32_t, ParamEntry entry) { entries.push_back(std::move(entry)); };
    walkParams(camera, sink);
    return entries;
}

std::optional<int> roundToInt32(double value) {
    // NaN must be turned away here, since both range comparisons below are false for it.
    if (!std::isfinite(value)) return std::nullopt;
    // Checked before llround, whose result is unspecified outside its range.
    const double rounded = std::round(value);
    // The rounded value is tested, not the raw one: 2147483647.4 rounds to the largest int and
    // passes, while 2147483647.5 rounds to 2147483648 and is refused. Halves round away from zero,
    // in round and llround alike.
    if (rounded < -2147483648.0 || rounded > 2147483647.0) return std::nullopt;
    return static_cast<int>(std::llround(value));
}

// Asks the source only for the form the type needs. The result is empty for an unknown code, or
// for an int that is not finite or does not fit.
std::optional<ParamValue> convertParamValue(int32_t typeCode, const ParamValueSource& source) {
    // Built in place: GCC's sanitizer builds see a copied variant as
    // possibly uninitialised.
    std::optional<ParamValue> value;
    switch (typeCode) {
        case kInt:
            if (const std::optional<int> rounded = roundToInt32(source.number()))
                value.emplace(std::in_place_type<int>, *rounded);
            break;
        case kFloat: value.emplace(std::in_place_type<float>, static_cast<float>(source.number())); break;
        case kBool: value.emplace(std::in_place_type<bool>, source.boolean()); break;
        case kString:
        case kEnum: value.emplace(std::in_place_type<std::string>, source.text()); break;
        default: break;
    }
    return value;
}

namespace {

bool setBasic(CameraTool& tool, const std::string& key, int32_t type, const ParamValueSource& source) {
    const std::optional<ParamValue> value = convertParamValue(type, source);
    if (!value) return false;
    switch (type) {
        case kInt: return tool.setIntParameter(key, std::get<int>(*value));
        case kFloat: return tool.setFloatParameter(key, std::get<float>(*value));
        case kBool: return tool.setBoolParameter(key, std::get<bool>(*value));
        // Only string and enum get here, because an unknown code has already failed to convert.
        default: return tool.setStringParameter(key, std::get<std::string>(*value));
    }
}

}  // namespace

// Accepts the bare parameter name or the "tool.parameter" form. The first match ends the search,
// even when the value does not convert or the tool refuses it. If two tools share a bare name, the
// earlier one is set and the later one needs the full form.
bool setParamByName(const brevoxa::ICamera& camera, const std::string& name, const ParamValueSource& source) {
    for (const brevoxa::ToolInfo& info : camera.getToolsInfo()) {
        const std::shared_ptr<CameraTool> tool = camera.getTool(info.type);
        if (!tool) continue;
        for (const ParamDescriptor& descriptor : tool->descriptors()) {
            if (name != descriptor.name && name != publicParamName(info.name, descriptor.name)) continue;
            const std::optional<ParamValue> value = convertParamValue(codeOf(descriptor.type), source);
            if (!value) return false;
            const std::string bare = descriptor.name;  // the set may change the tool's list
            return tool->set(bare, *value);
        }
        // Reached also for a tool that has descriptors when none matched, whereas walkParams lists
        // such a tool by its descriptors alone.
        for (const auto& item : tool->getParametersInfo()) {
            if (name != item.first && name != publicParamName(info.name, item.first)) continue;
            return setBasic(*tool, item.first, item.second.type, source);
        }
    }
    return false;
}

}  // namespace brevoxa_native::params
