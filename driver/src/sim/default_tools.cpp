#include "sim/default_tools.h"

#include <algorithm>
#include <limits>

#include "sim/event_source.h"
#include "sim/filter_counts.h"

namespace brevoxa::driver {

namespace pc = ParamConstraint;

namespace {

// A registered parameter whose descriptor holds its range (or default) and
// whose value starts at that default.
ToolParam registered(const std::string& name, ParamType type, const std::string& label, const std::string& description,
                     pc::Constraint constraint, ParamValue def) {
    ToolParam p;
    p.name = name;
    p.registered = true;
    p.type = static_cast<int32_t>(type);
    p.descriptor = ParamDescriptor{name, type, label, description, std::move(constraint)};
    p.value = std::move(def);
    p.validate = true;
    return p;
}

ToolParam registeredInt(const std::string& name, const std::string& label, const std::string& description, int32_t min,
                        int32_t max, int32_t def) {
    return registered(name, ParamType::Int, label, description, pc::IntRange{min, max, def}, def);
}

ToolParam registeredFloat(const std::string& name, const std::string& label, const std::string& description, float min,
                          float max, float def) {
    return registered(name, ParamType::Float, label, description, pc::FloatRange{min, max, def}, def);
}

ToolParam registeredBool(const std::string& name, const std::string& label, const std::string& description, bool def) {
    return registered(name, ParamType::Bool, label, description, pc::BoolDef{def}, def);
}

ToolParam basic(const std::string& name, ParamType type, const std::string& label, ParamValue def) {
    ToolParam p;
    p.name = name;
    p.type = static_cast<int32_t>(type);
    p.label = label;
    p.value = def;
    p.defaultValue = def;
    p.validate = true;
    return p;
}

ToolParam basicInt(const std::string& name, const std::string& label, int32_t min, int32_t max, int32_t def) {
    ToolParam p = basic(name, ParamType::Int, label, def);
    p.intMin = min;
    p.intMax = max;
    return p;
}

ToolParam basicEnum(const std::string& name, const std::string& label, std::vector<std::string> values,
                    const std::string& def) {
    ToolParam p = basic(name, ParamType::Enum, label, def);
    p.enumValues = std::move(values);
    return p;
}

int32_t asInt(const ParamValue& v) { return std::holds_alternative<int>(v) ? std::get<int>(v) : 0; }
bool asBool(const ParamValue& v) { return std::holds_alternative<bool>(v) && std::get<bool>(v); }
std::string asText(const ParamValue& v) {
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
}

// The read-only figures of a filter of the stream: its place in the chain
// and the events it removed in the stream's last second of sensor time.
std::vector<ToolParam> stageParams(FilterStage stage, bool registeredKind, std::weak_ptr<SharedSettings> weak) {
    const int32_t place = static_cast<int32_t>(stage) + 1;
    constexpr int32_t most = std::numeric_limits<int32_t>::max();
    // A basic parameter carries one text: the description.
    const std::string orderText = "the filters run in this order, 1 first";
    const std::string removedText = "events this filter removed in the stream's last second";
    ToolParam order = registeredKind
                          ? registeredInt("stage", "place in the filter chain", orderText, 1, kFilterStages, place)
                          : basicInt("stage", orderText, 1, kFilterStages, place);
    ToolParam removed = registeredKind ? registeredInt("removed_per_s", "removed", removedText, 0, most, 0)
                                       : basicInt("removed_per_s", removedText, 0, most, 0);
    order.acceptsSet = false;
    removed.acceptsSet = false;
    removed.live = [weak, stage]() -> std::optional<ParamValue> {
        auto s = weak.lock();
        const uint64_t n = s ? s->removedPerSecond().get(stage) : 0;
        return ParamValue(static_cast<int32_t>(std::min<uint64_t>(n, static_cast<uint64_t>(most))));
    };
    return {order, removed};
}

std::vector<ToolParam> withStage(std::vector<ToolParam> params, std::vector<ToolParam> stage) {
    params.insert(params.end(), stage.begin(), stage.end());
    return params;
}

}  // namespace

std::vector<std::shared_ptr<DriverTool>> makeDefaultTools(const std::string& serial, uint16_t width, uint16_t height,
                                                          const std::shared_ptr<SharedSettings>& settings) {
    std::weak_ptr<SharedSettings> weak = settings;
    auto hook = [weak](auto apply) {
        return [weak, apply](const std::string& name, const ParamValue& value) {
            if (auto s = weak.lock()) s->update([&](StreamSettings& st) { apply(st, name, value); });
        };
    };
    std::vector<std::shared_ptr<DriverTool>> tools;

    tools.push_back(std::make_shared<DriverTool>(
        serial, ToolInfo{ToolType::Biases, "biases", {}, "contrast thresholds and noise of the pixels"}, true,
        std::vector<ToolParam>{
            registeredInt("bias_diff_on", "ON threshold",
                          "contrast threshold of brighter changes; higher gives fewer ON events", -85, 140, 0),
            registeredInt("bias_diff_off", "OFF threshold",
                          "contrast threshold of darker changes; higher gives fewer OFF events", -35, 190, 0),
            registeredFloat("bias_noise", "noise level", "multiplies the background noise rate", 0.0f, 4.0f, 1.0f),
        },
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "bias_diff_on") s.biasDiffOn = asInt(v);
            if (name == "bias_diff_off") s.biasDiffOff = asInt(v);
            if (name == "bias_noise" && std::holds_alternative<float>(v)) s.noiseScale = std::get<float>(v);
        })));

    tools.push_back(std::make_shared<DriverTool>(
        serial,
        ToolInfo{ToolType::RateLimiter,
                 "erc",
                 {"enabled", "max_event_rate", "stage", "removed_per_s"},
                 "event rate limiter"},
        true,
        withStage(
            {
                basic("enabled", ParamType::Bool, "limit the event rate", false),
                basicInt("max_event_rate", "events per second at most", 100000, 1000000000, 10000000),
            },
            stageParams(kStageRateLimiter, false, weak)),
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "enabled") s.rateLimitEnabled = asBool(v);
            if (name == "max_event_rate") s.maxEventRate = asInt(v);
        })));

    const int32_t w = width, h = height;
    tools.push_back(std::make_shared<DriverTool>(
        serial,
        ToolInfo{ToolType::RegionOfInterest,
                 "roi",
                 {"enabled", "mode", "x", "y", "width", "height", "stage", "removed_per_s"},
                 "region of interest"},
        true,
        withStage(
            {
                basic("enabled", ParamType::Bool, "crop the stream", false),
                basicEnum("mode", "keep (roi) or drop (ronoi) the rectangle", {"roi", "ronoi"}, "roi"),
                basicInt("x", "left column", 0, std::max(0, w - 1), 0),
                basicInt("y", "top row", 0, std::max(0, h - 1), 0),
                basicInt("width", "columns", 1, std::max(1, w), std::max(1, w)),
                basicInt("height", "rows", 1, std::max(1, h), std::max(1, h)),
            },
            stageParams(kStageRegion, false, weak)),
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "enabled") s.roiEnabled = asBool(v);
            if (name == "mode") s.roiDropsInside = asText(v) == "ronoi";
            if (name == "x") s.roiX = asInt(v);
            if (name == "y") s.roiY = asInt(v);
            if (name == "width") s.roiWidth = asInt(v);
            if (name == "height") s.roiHeight = asInt(v);
        })));

    tools.push_back(std::make_shared<DriverTool>(
        serial, ToolInfo{ToolType::TriggerIn, "trigger_in", {}, "external trigger input (simulated signal)"}, true,
        std::vector<ToolParam>{
            registeredBool("enabled", "record trigger pulses",
                           "a simulated signal gives a rising and a falling pulse per period", false),
            registeredInt("channel", "input channel", "trigger id of the pulses", 0, 7, 0),
            registeredInt("period_us", "signal period", "microseconds between rising pulses", 1000, 10000000, 100000),
        },
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "enabled") s.triggerEnabled = asBool(v);
            if (name == "channel") s.triggerChannel = asInt(v);
            if (name == "period_us") s.triggerPeriodUs = asInt(v);
        })));

    std::vector<std::string> scenes(std::begin(kSceneNames), std::end(kSceneNames));
    std::string scene = settings->snapshot().scene;
    tools.push_back(std::make_shared<DriverTool>(
        serial, ToolInfo{ToolType::Device, "device", {"label", "scene"}, "device identity and scene"}, true,
        std::vector<ToolParam>{
            basic("label", ParamType::String, "free text stored in recordings' writer identity", std::string()),
            basicEnum("scene", "synthetic scene in front of the sensor", scenes, scene),
        },
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "label") s.label = asText(v);
            if (name == "scene") s.scene = asText(v);
        })));
    // Filters, listed in the order they run on the stream (after the region,
    // before the rate limiter).
    ToolParam count =
        registeredInt("count", "masked pixels", "number of pixels the mask holds; the learning sets it", 0, w * h, 0);
    count.acceptsSet = false;
    count.live = [weak]() -> std::optional<ParamValue> {
        auto s = weak.lock();
        return ParamValue(s ? s->hotPixels().count() : 0);
    };
    ToolParam clear = registeredBool("clear", "clear the mask", "setting it true empties the mask", false);
    clear.live = []() -> std::optional<ParamValue> { return ParamValue(false); };
    tools.push_back(std::make_shared<DriverTool>(
        serial, ToolInfo{ToolType::HotPixels, "hot_pixels", {}, "masks pixels that fire far more than the others"},
        true,
        withStage(
            std::vector<ToolParam>{
                registeredBool("enabled", "mask hot pixels", "drops the events of the masked pixels", false),
                registeredFloat(
                    "factor", "hot above",
                    "a pixel is hot when its rate over the learning time exceeds this times the median rate of "
                    "the pixels that fired",
                    1.5f, 1000.0f, 10.0f),
                registeredInt("learn_ms", "learning time",
                              "setting it starts a learning run over that many milliseconds of the stream; its mask "
                              "replaces the current one",
                              10, 60000, 500),
                count,
                clear,
            },
            stageParams(kStageHotPixels, true, weak)),
        [weak](const std::string& name, const ParamValue& v) {
            auto s = weak.lock();
            if (!s) return;
            if (name == "enabled") s->update([&](StreamSettings& st) { st.hotPixelsEnabled = asBool(v); });
            if (name == "factor" && std::holds_alternative<float>(v))
                s->update([&](StreamSettings& st) { st.hotPixelFactor = std::get<float>(v); });
            if (name == "learn_ms") s->hotPixels().requestLearning(static_cast<uint32_t>(asInt(v)));
            if (name == "clear" && asBool(v)) s->hotPixels().clear();
        }));

    tools.push_back(std::make_shared<DriverTool>(
        serial, ToolInfo{ToolType::Refractory, "refractory", {}, "refractory period per pixel"}, true,
        withStage(
            std::vector<ToolParam>{
                registeredBool("enabled", "refractory period",
                               "drops events that follow their pixel's last passed event too closely", false),
                registeredInt("period_us", "period",
                              "microseconds after a passed event in which its pixel's events are dropped", 1, 1000000,
                              1000),
            },
            stageParams(kStageRefractory, true, weak)),
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "enabled") s.refractoryEnabled = asBool(v);
            if (name == "period_us") s.refractoryPeriodUs = asInt(v);
        })));

    tools.push_back(std::make_shared<DriverTool>(
        serial, ToolInfo{ToolType::ActivityFilter, "activity_filter", {}, "background activity filter"}, true,
        withStage(
            std::vector<ToolParam>{
                registeredBool("enabled", "filter background activity",
                               "passes only events with a recent event at a neighbouring pixel", false),
                registeredInt("window_us", "window", "how recent, in microseconds, a neighbour's event must be", 1,
                              1000000, 2000),
            },
            stageParams(kStageActivity, true, weak)),
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "enabled") s.activityEnabled = asBool(v);
            if (name == "window_us") s.activityWindowUs = asInt(v);
        })));

    // The simulated sensor's flaws; replays carry their own.
    const StreamSettings defaults;
    tools.push_back(std::make_shared<DriverTool>(
        serial, ToolInfo{ToolType::SensorDefects, "defects", {}, "defects of the simulated sensor (scenes only)"}, true,
        std::vector<ToolParam>{
            registeredInt("hot_pixel_count", "hot pixels",
                          "pixels that fire on their own at a high rate (at most 1 % of the sensor)", 0, 1000,
                          defaults.hotPixelCount),
            registeredFloat("threshold_mismatch", "threshold mismatch",
                            "spread of the pixels' contrast thresholds, as a share of the threshold range", 0.0f, 0.5f,
                            defaults.thresholdMismatch),
            registeredInt("refractory_us", "pixel refractory period",
                          "a pixel fires at most once in this many microseconds", 0, 10000,
                          defaults.sensorRefractoryUs),
        },
        hook([](StreamSettings& s, const std::string& name, const ParamValue& v) {
            if (name == "hot_pixel_count") s.hotPixelCount = asInt(v);
            if (name == "threshold_mismatch" && std::holds_alternative<float>(v))
                s.thresholdMismatch = std::get<float>(v);
            if (name == "refractory_us") s.sensorRefractoryUs = asInt(v);
        })));
    return tools;
}

}  // namespace brevoxa::driver
