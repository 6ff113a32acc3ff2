// A camera tool whose parameters are described by a table: registered
// descriptors, basic parameters, or both. Writes are logged on the camera's
// call log; accepted values are stored and reported to an optional hook.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brevoxa/params.h"
#include "brevoxa_sim/sim.h"

namespace brevoxa::driver {

struct ToolParam {
    std::string name;
    bool registered = false;
    int32_t type = 0;                // ParamType code; for registered ones, the descriptor's
    ParamDescriptor descriptor;      // registered only
    std::string label, description;  // basic only
    // Basic limits.
    int32_t intMin = 0, intMax = 100;
    float floatMin = 0.0f, floatMax = 1.0f;
    std::vector<std::string> enumValues;
    std::optional<ParamValue> value;  // empty: cannot be read
    // Set: the current value is read here instead (a value the device
    // changes itself, such as a count it keeps).
    std::function<std::optional<ParamValue>()> live;
    std::optional<ParamValue> defaultValue;
    bool acceptsSet = true;
    bool infoAnswers = true;
    bool getterWrites = true;
    // true: refuse values of the wrong kind, out of range or unknown enum
    // names (the default tools); false: answer acceptsSet (scripted tools).
    bool validate = false;
};

class DriverTool : public CameraTool, public std::enable_shared_from_this<DriverTool> {
public:
    // Called with the bare name and the stored value after an accepted write.
    using ChangeHook = std::function<void(const std::string&, const ParamValue&)>;

    DriverTool(std::string serial, ToolInfo info, bool handedOut, std::vector<ToolParam> params,
               ChangeHook onChange = nullptr);

    const ToolInfo& info() const { return info_; }
    bool handedOut() const { return handedOut_; }

    std::map<std::string, BasicParameterInfo> getParametersInfo() override;
    bool getIntParameterInfo(std::string name, IntParameterInfo& info) override;
    bool getFloatParameterInfo(std::string name, FloatParameterInfo& info) override;
    bool getBoolParameterInfo(std::string name, BoolParameterInfo& info) override;
    bool getEnumParameterInfo(std::string name, EnumParameterInfo& info) override;
    bool getStringParameterInfo(std::string name, StringParameterInfo& info) override;
    bool getIntParameter(std::string name, int& value) override;
    bool getFloatParameter(std::string name, float& value) override;
    bool getBoolParameter(std::string name, bool& value) override;
    bool getStringParameter(std::string name, std::string& value) override;
    bool setIntParameter(std::string name, const int& value) override;
    bool setFloatParameter(std::string name, const float& value) override;
    bool setBoolParameter(std::string name, const bool& value) override;
    bool setStringParameter(std::string name, const std::string& value) override;

protected:
    std::optional<ParamValue> readRegistered(std::string_view name) const override;
    bool writeRegistered(std::string_view name, const ParamValue& value) override;

private:
    ToolParam* findLocked(std::string_view name, bool registered);
    const ToolParam* findLocked(std::string_view name, bool registered) const;
    const ToolParam* infoTarget(const std::string& name, int32_t code) const;
    // The typed info operations; Info is one of the *ParameterInfo records.
    template <typename Info>
    bool fillInfo(const std::string& name, Info& info);
    bool writeBasic(const std::string& op, const std::string& name, const ParamValue& value, int32_t kind);
    bool acceptable(const ToolParam& param, const ParamValue& value) const;
    void logWrite(const std::string& text) const;
    void notify(const std::string& name, const ParamValue& value) const;

    std::string serial_;
    ToolInfo info_;
    bool handedOut_;
    mutable std::mutex mutex_;
    std::vector<ToolParam> params_;
    ChangeHook onChange_;
};

// Text of a value in call logs: ints in decimal, floats in shortest
// round-trip form, bools as true/false, text as is.
std::string formatValue(const ParamValue& value);
std::string formatFloat(float value);
const char* kindName(const ParamValue& value);

// Tools of a scripted tool list, as SimToolSetup describes.
std::vector<std::shared_ptr<DriverTool>> makeScriptedTools(const std::string& serial,
                                                           const std::vector<brevoxa_sim::SimToolSetup>& setups);

}  // namespace brevoxa::driver
