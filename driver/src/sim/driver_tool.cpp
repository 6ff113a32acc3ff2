/*
 * Serves a camera tool's reads, writes and parameter descriptions from one table of ToolParam
 * rows, and builds such tools from scripted setups. Registered and basic parameters share the
 * table but are looked up separately, so one name can exist in both groups. A write is logged
 * first, then checked and stored under the mutex, and reported to the change hook once the mutex
 * is released. Typed info records carry callables that come back through the public typed getters
 * and setters, so they follow the same rules as direct calls.
 */
#include "sim/driver_tool.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "sdk/world.h"

namespace brevoxa::driver {

namespace pc = ParamConstraint;

std::string formatFloat(float value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating null, so the end pointer it returns sets the length. 0.5f
    // becomes "0.5" and 1.0f becomes "1", whatever the locale.
    return std::string(buffer, result.ptr);
}

std::string formatValue(const ParamValue& value) {
    // The cases follow the order of the alternatives in ParamValue: int, float, bool, string.
    // kindName indexes its table by the same order, so a change to the variant must be carried
    // into both.
    switch (value.index()) {
        case 0: return std::to_string(std::get<int>(value));
        case 1: return formatFloat(std::get<float>(value));
        case 2: return std::get<bool>(value) ? "true" : "false";
        default: return std::get<std::string>(value);
    }
}

const char* kindName(const ParamValue& value) {
    static const char* const names[] = {"int", "float", "bool", "string"};
    return names[value.index()];
}

namespace {

// The value converted to the kind of T where that makes sense.
template <typename T>
std::optional<T> as(const std::optional<ParamValue>& value) {
    if (!value) return std::nullopt;
    // Text converts only from text: a number is not formatted for a text reader, and text is not
    // parsed for a numeric one.
    if constexpr (std::is_same_v<T, std::string>) {
        if (auto* text = std::get_if<std::string>(&*value)) return *text;
        return std::nullopt;
    } else {
        // Numbers and bools convert into each other by a plain cast: a stored 2.7f read as int
        // gives 2, true gives 1, and an int 3 read as bool gives true.
        if (auto* i = std::get_if<int>(&*value)) return static_cast<T>(*i);
        if (auto* f = std::get_if<float>(&*value)) return static_cast<T>(*f);
        if (auto* b = std::get_if<bool>(&*value)) return static_cast<T>(*b);
        return std::nullopt;
    }
}

}  // namespace

DriverTool::DriverTool(std::string serial, ToolInfo info, bool handedOut, std::vector<ToolParam> params,
                       ChangeHook onChange)
    : CameraTool([&] {
          // The base class is initialised before the members, so the descriptors are copied out
          // here while params is still intact; it is moved into params_ only afterwards.
          std::vector<ParamDescriptor> descriptors;
          for (const auto& param : params)
              if (param.registered) descriptors.push_back(param.descriptor);
          return descriptors;
      }()),
      serial_(std::move(serial)),
      info_(std::move(info)),
      handedOut_(handedOut),
      params_(std::move(params)),
      onChange_(std::move(onChange)) {}

// The caller must hold mutex_, which is not recursive, so this takes no lock itself. The first row
// matching both name and group wins; null means there is none.
ToolParam* DriverTool::findLocked(std::string_view name, bool registered) {
    for (auto& param : params_)
        if (param.registered == registered && param.name == name) return &param;
    return nullptr;
}

const ToolParam* DriverTool::findLocked(std::string_view name, bool registered) const {
    // The cast only lets both overloads share one search; the search itself changes nothing, and
    // the result is const again for the caller.
    return const_cast<DriverTool*>(this)->findLocked(name, registered);
}

void DriverTool::logWrite(const std::string& text) const {
    World::instance().log(serial_, "tool " + info_.name + " " + text);
}

void DriverTool::notify(const std::string& name, const ParamValue& value) const {
    if (onChange_) onChange_(name, value);
}

// Checks a value against the row's type code with no conversion, so an int offered to a float
// parameter is refused. Registered rows take their limits from the descriptor's constraint, basic
// rows from their own fields.
bool DriverTool::acceptable(const ToolParam& param, const ParamValue& value) const {
    switch (param.type) {
        case 0: {
            auto* v = std::get_if<int>(&value);
            if (!v) return false;
            int32_t lo = param.intMin, hi = param.intMax;
            if (param.registered) {
                auto* range = std::get_if<pc::IntRange>(&param.descriptor.constraint);
                // A registered number without a range constraint has no limits, so any int passes.
                if (!range) return true;
                lo = range->min;
                hi = range->max;
            }
            // Both ends are allowed: with the basic defaults of 0 and 100, 100 is accepted and 101
            // refused.
            return *v >= lo && *v <= hi;
        }
        case 1: {
            auto* v = std::get_if<float>(&value);
            // NaN and infinities are refused before the range is looked at, so they fail even for
            // a registered parameter with no range.
            if (!v || !std::isfinite(*v)) return false;
            float lo = param.floatMin, hi = param.floatMax;
            if (param.registered) {
                auto* range = std::get_if<pc::FloatRange>(&param.descriptor.constraint);
                if (!range) return true;
                lo = range->min;
                hi = range->max;
            }
            return *v >= lo && *v <= hi;
        }
        case 2: return std::holds_alternative<bool>(value);
        case 3: return std::holds_alternative<std::string>(value);
        case 4: {
            auto* v = std::get_if<std::string>(&value);
            if (!v) return false;
            const std::vector<std::string>* values = &param.enumValues;
            if (param.registered) {
                auto* def = std::get_if<pc::EnumDef>(&param.descriptor.constraint);
                // Unlike a missing range, a missing list of names refuses everything, as there is
                // nothing to match against.
                if (!def) return false;
                values = &def->values;
            }
            // Names must match exactly, including case; an empty list accepts none.
            for (const auto& name : *values)
                if (name == *v) return true;
            return false;
        }
        default: return false;
    }
}

std::optional<ParamValue> DriverTool::readRegistered(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const ToolParam* param = findLocked(name, true);
    if (!param) return std::nullopt;
    // live runs with mutex_ held, so it must not call back into this tool's locking methods or it
    // would deadlock. An empty result means the value cannot be read.
    return param->live ? param->live() : param->value;
}

bool DriverTool::writeRegistered(std::string_view name, const ParamValue& value) {
    // Logged before the lookup, so refused writes and unknown names show up too. Writing 5 to
    // "gain" logs "set gain int:5" after the tool's name.
    logWrite("set " + std::string(name) + " " + kindName(value) + ":" + formatValue(value));
    std::string bare(name);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ToolParam* param = findLocked(name, true);
        if (!param || !param->acceptsSet) return false;
        if (param->validate && !acceptable(*param, value)) return false;
        // For a row with live set, the value is stored and reported, but reads keep coming from
        // live.
        param->value = value;
    }
    // The lock is released by now, so the hook may read or write this tool without deadlocking.
    notify(bare, value);
    return true;
}

std::map<std::string, BasicParameterInfo> DriverTool::getParametersInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, BasicParameterInfo> out;
    for (const auto& param : params_)
        if (!param.registered) out[param.name] = BasicParameterInfo{param.label, param.description, param.type};
    return out;
}

// The basic parameter a typed info operation of that kind describes: it
// must exist with that type code and answer at all.
const ToolParam* DriverTool::infoTarget(const std::string& name, int32_t code) const {
    const ToolParam* param = findLocked(name, false);
    if (!param || !param->infoAnswers || param->type != code) return nullptr;
    return param;
}

namespace {

// What differs between the typed info operations: the type code of the
// parameters they describe, the value kind, the typed accessors their
// callables use, and the limits or names they report beside the default.
template <typename Info>
struct InfoKind;
template <>
struct InfoKind<IntParameterInfo> {
    static constexpr int32_t code = 0;
    using Value = int;
    static constexpr auto get = &DriverTool::getIntParameter;
    static constexpr auto set = &DriverTool::setIntParameter;
    static void describe(const ToolParam& p, IntParameterInfo& info) {
        info.min = p.intMin;
        info.max = p.intMax;
    }
};
template <>
struct InfoKind<FloatParameterInfo> {
    static constexpr int32_t code = 1;
    using Value = float;
    static constexpr auto get = &DriverTool::getFloatParameter;
    static constexpr auto set = &DriverTool::setFloatParameter;
    static void describe(const ToolParam& p, FloatParameterInfo& info) {
        info.min = p.floatMin;
        info.max = p.floatMax;
    }
};
template <>
struct InfoKind<BoolParameterInfo> {
    static constexpr int32_t code = 2;
    using Value = bool;
    static constexpr auto get = &DriverTool::getBoolParameter;
    static constexpr auto set = &DriverTool::setBoolParameter;
    static void describe(const ToolParam&, BoolParameterInfo&) {}
};
template <>
struct InfoKind<StringParameterInfo> {
    static constexpr int32_t code = 3;
    using Value = std::string;
    static constexpr auto get = &DriverTool::getStringParameter;
    static constexpr auto set = &DriverTool::setStringParameter;
    static void describe(const ToolParam&, StringParameterInfo&) {}
};
template <>
struct InfoKind<EnumParameterInfo> {
    static constexpr int32_t code = 4;
    using Value = std::string;
    // Enum values travel as text, so the string accessors serve them too. Only the type code
    // separates the two kinds: string info is refused for an enum parameter, and enum info for a
    // string one.
    static constexpr auto get = &DriverTool::getStringParameter;
    static constexpr auto set = &DriverTool::setStringParameter;
    static void describe(const ToolParam& p, EnumParameterInfo& info) { info.values = p.enumValues; }
};

}  // namespace

// The callables hold the tool weakly: a client may keep an info record
// longer than the tool lives.
template <typename Info>
bool DriverTool::fillInfo(const std::string& name, Info& info) {
    using Kind = InfoKind<Info>;
    using Value = typename Kind::Value;
    std::lock_guard<std::mutex> lock(mutex_);
    const ToolParam* param = infoTarget(name, Kind::code);
    // A refusal leaves the caller's record untouched.
    if (!param) return false;
    Kind::describe(*param, info);
    // A default that is absent or does not convert is reported as 0, false or empty text.
    info.defaultValue = as<Value>(param->defaultValue).value_or(Value{});
    std::weak_ptr<DriverTool> self = weak_from_this();
    // The callable runs later, without this lock, and the getter takes the mutex itself. If the
    // tool is gone or the getter refuses, the result is the zero or empty value v started with.
    info.read = [self, name] {
        Value v{};
        if (auto tool = self.lock()) ((*tool).*Kind::get)(name, v);
        return v;
    };
    info.write = [self, name](const Value& v) {
        auto tool = self.lock();
        // A write through a record whose tool is gone returns false and logs nothing.
        return tool && ((*tool).*Kind::set)(name, v);
    };
    return true;
}

bool DriverTool::getIntParameterInfo(std::string name, IntParameterInfo& info) { return fillInfo(name, info); }
bool DriverTool::getFloatParameterInfo(std::string name, FloatParameterInfo& info) { return fillInfo(name, info); }
bool DriverTool::getBoolParameterInfo(std::string name, BoolParameterInfo& info) { return fillInfo(name, info); }
bool DriverTool::getEnumParameterInfo(std::string name, EnumParameterInfo& info) { return fillInfo(name, info); }
bool DriverTool::getStringParameterInfo(std::string name, StringParameterInfo& info) { return fillInfo(name, info); }

namespace {
template <typename T>
bool readBasic(const ToolParam* param, T& out) {
    // On any refusal out keeps what the caller put there, so callers must check the result.
    if (!param || !param->getterWrites) return false;
    // The value is converted to the type asked for, not matched against the row's type code: an
    // int parameter holding 3 reads as 3.0 through the float getter.
    auto value = as<T>(param->live ? param->live() : param->value);
    if (!value) return false;
    out = *value;
    return true;
}
}  // namespace

bool DriverTool::getIntParameter(std::string name, int& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return readBasic(findLocked(name, false), value);
}
bool DriverTool::getFloatParameter(std::string name, float& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return readBasic(findLocked(name, false), value);
}
bool DriverTool::getBoolParameter(std::string name, bool& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return readBasic(findLocked(name, false), value);
}
bool DriverTool::getStringParameter(std::string name, std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return readBasic(findLocked(name, false), value);
}

bool DriverTool::writeBasic(const std::string& op, const std::string& name, const ParamValue& value, int32_t kind) {
    // The operation name already tells the kind, so the value is logged without one, as in
    // "setIntParameter gain 5".
    logWrite(op + " " + name + " " + formatValue(value));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ToolParam* param = findLocked(name, false);
        if (!param || !param->acceptsSet) return false;
        if (param->validate) {
            // Text setters serve both text and enum parameters.
            bool kindFits = param->type == kind || (kind == 3 && param->type == 4);
            if (!kindFits || !acceptable(*param, value)) return false;
        }
        // Without validation the value is stored in whatever kind the setter brought. Text written
        // to an int row this way makes later numeric reads fail, while the row's type code stays
        // the same.
        param->value = value;
    }
    notify(name, value);
    return true;
}

bool DriverTool::setIntParameter(std::string name, const int& value) {
    return writeBasic("setIntParameter", name, value, 0);
}
bool DriverTool::setFloatParameter(std::string name, const float& value) {
    return writeBasic("setFloatParameter", name, value, 1);
}
bool DriverTool::setBoolParameter(std::string name, const bool& value) {
    return writeBasic("setBoolParameter", name, value, 2);
}
bool DriverTool::setStringParameter(std::string name, const std::string& value) {
    return writeBasic("setStringParameter", name, value, 3);
}

std::vector<std::shared_ptr<DriverTool>> makeScriptedTools(const std::string& serial,
                                                           const std::vector<brevoxa_sim::SimToolSetup>& setups) {
    // Scripted rows leave validate false and set neither live nor a hook, so acceptsSet alone
    // decides whether a write to an existing parameter succeeds.
    std::vector<std::shared_ptr<DriverTool>> tools;
    for (const auto& setup : setups) {
        std::vector<ToolParam> params;
        for (const auto& reg : setup.registered) {
            ToolParam param;
            param.name = reg.descriptor.name;
            param.registered = true;
            // Basic rows store the same numeric codes directly, which lets both groups share one
            // type field.
            param.type = static_cast<int32_t>(reg.descriptor.type);
            param.descriptor = reg.descriptor;
            param.value = reg.value;
            param.acceptsSet = reg.acceptsSet;
            params.push_back(std::move(param));
        }
        for (const auto& basic : setup.basic) {
            ToolParam param;
            param.name = basic.name;
            param.type = basic.type;
            param.intMin = basic.intMin;
            param.intMax = basic.intMax;
            param.floatMin = basic.floatMin;
            param.floatMax = basic.floatMax;
            param.enumValues = basic.enumValues;
            param.value = basic.value;
            // The starting value doubles as the default. Later writes change only value, so a
            // parameter that starts at 5 and is set to 7 still reports 5 as its default.
            param.defaultValue = basic.value;
            param.acceptsSet = basic.acceptsSet;
            param.infoAnswers = basic.infoAnswers;
            param.getterWrites = basic.getterWrites;
            params.push_back(std::move(param));
        }
        ToolInfo info{setup.type, setup.name, setup.parameterNames, ""};
        // The tool must be owned by a shared_ptr: fillInfo takes a weak pointer to it, and without
        // an owner the info callables could never reach the tool.
        tools.push_back(std::make_shared<DriverTool>(serial, std::move(info), setup.handedOut, std::move(params)));
    }
    return tools;
}

}  // namespace brevoxa::driver
