// Camera parameter records and the tools that own parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevoxa {

// Type code of a parameter: 8 bits in ParamDescriptor, 32 bits (signed) in
// BasicParameterInfo. Codes outside 0..4 may occur and mean "no known kind".
enum class ParamType : uint8_t {
    Int = 0,
    Float = 1,
    Bool = 2,
    String = 3,
    Enum = 4,
};

using ParamValue = std::variant<int, float, bool, std::string>;

// Identifies a tool of a camera. Opaque to clients: only handed back to
// ICamera::getTool.
enum class ToolType : int32_t {
    Biases = 0,
    RateLimiter = 1,
    RegionOfInterest = 2,
    TriggerIn = 3,
    Readout = 4,
    Device = 5,
    HotPixels = 6,
    Refractory = 7,
    ActivityFilter = 8,
    SensorDefects = 9,
};

struct ToolInfo {
    ToolType type;
    std::string name;
    // Preferred listing order of the tool's basic parameters.
    std::vector<std::string> parameterNames;
    std::string description;
};

namespace ParamConstraint {
struct IntRange {
    int32_t min;
    int32_t max;
    int32_t defaultValue;
};
struct FloatRange {
    float min;
    float max;
    float defaultValue;
};
struct BoolDef {
    bool defaultValue;
};
struct EnumDef {
    std::vector<std::string> values;
    std::string defaultValue;
};
struct StringDef {
    std::string defaultValue;
};
using Constraint = std::variant<IntRange, FloatRange, BoolDef, EnumDef, StringDef>;
}  // namespace ParamConstraint

// A registered parameter, read with CameraTool::get and written with
// CameraTool::set.
struct ParamDescriptor {
    std::string name;
    ParamType type;
    std::string label;
    std::string description;
    ParamConstraint::Constraint constraint;
};

// A basic parameter, read and written through the tool's typed operations.
struct BasicParameterInfo {
    std::string label;
    std::string description;
    int32_t type;  // same codes as ParamType
};

// Typed info records filled by the tool's info operations. The callables are
// the tool's own accessors for the parameter; clients need not use them.
struct IntParameterInfo {
    int32_t min = 0;
    int32_t max = 0;
    int32_t defaultValue = 0;
    std::function<int32_t()> read;
    std::function<bool(int32_t)> write;
};
struct FloatParameterInfo {
    float min = 0.0f;
    float max = 0.0f;
    float defaultValue = 0.0f;
    std::function<float()> read;
    std::function<bool(float)> write;
};
struct BoolParameterInfo {
    bool defaultValue = false;
    std::function<bool()> read;
    std::function<bool(bool)> write;
};
struct StringParameterInfo {
    std::string defaultValue;
    std::function<std::string()> read;
    std::function<bool(const std::string&)> write;
};
struct EnumParameterInfo {
    std::vector<std::string> values;
    std::string defaultValue;
    std::function<std::string()> read;
    std::function<bool(const std::string&)> write;
};

// A group of parameters of a camera (biases, rate limiter, region of
// interest, ...). A tool describes its parameters either as registered
// descriptors or as a basic parameter map.
class CameraTool {
public:
    // Table of virtual operations, in slot order: the destructor takes the
    // first two slots, the third is reserved.
    virtual ~CameraTool();
    virtual void reservedSlot2();

    virtual std::map<std::string, BasicParameterInfo> getParametersInfo();
    virtual bool getIntParameterInfo(std::string name, IntParameterInfo& info);
    virtual bool getFloatParameterInfo(std::string name, FloatParameterInfo& info);
    virtual bool getBoolParameterInfo(std::string name, BoolParameterInfo& info);
    virtual bool getEnumParameterInfo(std::string name, EnumParameterInfo& info);
    virtual bool getStringParameterInfo(std::string name, StringParameterInfo& info);
    virtual bool getIntParameter(std::string name, int& value);
    virtual bool getFloatParameter(std::string name, float& value);
    virtual bool getBoolParameter(std::string name, bool& value);
    // Serves text parameters and, with the name of the current value, enums.
    virtual bool getStringParameter(std::string name, std::string& value);
    virtual bool setIntParameter(std::string name, const int& value);
    virtual bool setFloatParameter(std::string name, const float& value);
    virtual void reservedSlot15();
    virtual bool setBoolParameter(std::string name, const bool& value);
    virtual void reservedSlot17();
    // Serves text parameters and enums (the value by name).
    virtual bool setStringParameter(std::string name, const std::string& value);

    // Registered parameters, in the tool's order; empty for a tool that
    // describes its parameters the basic way.
    const std::vector<ParamDescriptor>& descriptors() const;
    // Current value of a registered parameter; empty when it cannot be read.
    std::optional<ParamValue> get(std::string_view name) const;
    // True when the value was accepted.
    bool set(std::string_view name, const ParamValue& value);

protected:
    CameraTool() = default;
    explicit CameraTool(std::vector<ParamDescriptor> descriptors);
    // Back ends of get and set for registered parameters.
    virtual std::optional<ParamValue> readRegistered(std::string_view name) const;
    virtual bool writeRegistered(std::string_view name, const ParamValue& value);

    std::vector<ParamDescriptor> descriptors_;
};

}  // namespace brevoxa
