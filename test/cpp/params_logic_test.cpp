// Parameter entries, listing walk, conversion and search, on in-process fake
// tools and cameras (no simulator, no Node).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/params_logic.h"

namespace brevoxa_native::params {
// Readable failure output for entries.
void PrintTo(const EntryProperty& property, std::ostream* out) {
    *out << property.key << '=';
    std::visit(
        [out](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                *out << '[';
                for (const auto& text : value) *out << '"' << text << "\",";
                *out << ']';
            } else if constexpr (std::is_same_v<T, std::string>) {
                *out << '"' << value << '"';
            } else {
                *out << std::boolalpha << value;
            }
        },
        property.value);
}
}  // namespace brevoxa_native::params

namespace {

using namespace brevoxa_native;

using brevoxa::BasicParameterInfo;
using brevoxa::CameraTool;
using brevoxa::ParamDescriptor;
using brevoxa::ParamType;
using brevoxa::ParamValue;
using brevoxa::ToolInfo;
using brevoxa::ToolType;
using params::EntryValue;
using params::ParamEntry;
namespace pc = brevoxa::ParamConstraint;
using Strings = std::vector<std::string>;

struct BasicShape {
    int32_t type = 0;
    bool infoAnswers = true;
    bool getterWrites = true;
    ParamValue value = 0;
    int32_t intMin = 0, intMax = 100;
    float floatMin = 0.0f, floatMax = 1.0f;
    Strings enumValues;
};

BasicShape basicOf(int32_t type, ParamValue value = 0, bool infoAnswers = true, bool getterWrites = true) {
    BasicShape shape;
    shape.type = type;
    shape.value = std::move(value);
    shape.infoAnswers = infoAnswers;
    shape.getterWrites = getterWrites;
    return shape;
}

struct Write {
    std::string operation;
    std::string name;
    ParamValue value;
    bool operator==(const Write& other) const {
        return operation == other.operation && name == other.name && value == other.value;
    }
};

class FakeTool : public CameraTool {
public:
    explicit FakeTool(std::vector<ParamDescriptor> descriptors = {}) : CameraTool(std::move(descriptors)) {}

    std::map<std::string, std::optional<ParamValue>> current;  // registered values
    std::map<std::string, BasicShape> basic;
    bool accepts = true;
    std::vector<Write> writes;

    std::map<std::string, BasicParameterInfo> getParametersInfo() override {
        std::map<std::string, BasicParameterInfo> map;
        for (const auto& item : basic) map[item.first] = BasicParameterInfo{"label", "description", item.second.type};
        return map;
    }
    bool getIntParameterInfo(std::string name, brevoxa::IntParameterInfo& info) override {
        const BasicShape* shape = answering(name);
        if (shape) info.min = shape->intMin, info.max = shape->intMax;
        return shape != nullptr;
    }
    bool getFloatParameterInfo(std::string name, brevoxa::FloatParameterInfo& info) override {
        const BasicShape* shape = answering(name);
        if (shape) info.min = shape->floatMin, info.max = shape->floatMax;
        return shape != nullptr;
    }
    bool getBoolParameterInfo(std::string name, brevoxa::BoolParameterInfo&) override { return answering(name); }
    bool getEnumParameterInfo(std::string name, brevoxa::EnumParameterInfo& info) override {
        const BasicShape* shape = answering(name);
        if (shape) info.values = shape->enumValues;
        return shape != nullptr;
    }
    bool getStringParameterInfo(std::string name, brevoxa::StringParameterInfo&) override { return answering(name); }
    bool getIntParameter(std::string name, int& value) override { return read(name, value); }
    bool getFloatParameter(std::string name, float& value) override { return read(name, value); }
    bool getBoolParameter(std::string name, bool& value) override { return read(name, value); }
    bool getStringParameter(std::string name, std::string& value) override { return read(name, value); }
    bool setIntParameter(std::string name, const int& value) override { return log("setInt", name, value); }
    bool setFloatParameter(std::string name, const float& value) override { return log("setFloat", name, value); }
    bool setBoolParameter(std::string name, const bool& value) override { return log("setBool", name, value); }
    bool setStringParameter(std::string name, const std::string& value) override {
        return log("setString", name, value);
    }

protected:
    std::optional<ParamValue> readRegistered(std::string_view name) const override {
        const auto found = current.find(std::string(name));
        return found == current.end() ? std::nullopt : found->second;
    }
    bool writeRegistered(std::string_view name, const ParamValue& value) override {
        return log("set", std::string(name), value);
    }

private:
    const BasicShape* answering(const std::string& name) const {
        const auto found = basic.find(name);
        return found != basic.end() && found->second.infoAnswers ? &found->second : nullptr;
    }
    template <typename T>
    bool read(const std::string& name, T& value) const {
        const auto found = basic.find(name);
        if (found == basic.end() || !found->second.getterWrites) return false;
        if (const T* held = std::get_if<T>(&found->second.value)) value = *held;
        return true;
    }
    bool log(const char* operation, const std::string& name, const ParamValue& value) {
        writes.push_back({operation, name, value});
        return accepts;
    }
};

class FakeCamera : public brevoxa::ICamera {
public:
    struct Slot {
        ToolInfo info;
        std::shared_ptr<FakeTool> tool;  // null: listed but not handed out
    };
    std::vector<Slot> slots;

    std::shared_ptr<FakeTool> addTool(const std::string& name, std::vector<ParamDescriptor> descriptors = {},
                                      Strings parameterNames = {}, bool handedOut = true) {
        auto tool = std::make_shared<FakeTool>(std::move(descriptors));
        const auto type = static_cast<ToolType>(100 + static_cast<int32_t>(slots.size()));
        slots.push_back({ToolInfo{type, name, std::move(parameterNames), ""}, handedOut ? tool : nullptr});
        return tool;
    }

    uint32_t addEventCallback(brevoxa::EventCallback) override { return 1; }
    bool start() override { return true; }
    bool stop() override { return true; }
    bool close() override { return true; }
    bool startRecording(std::string) override { return false; }
    bool stopRecording() override { return true; }
    uint16_t getWidth() override { return 1; }
    uint16_t getHeight() override { return 1; }

protected:
    std::vector<ToolInfo> listTools() const override {
        std::vector<ToolInfo> infos;
        for (const Slot& slot : slots) infos.push_back(slot.info);
        return infos;
    }
    std::shared_ptr<CameraTool> findTool(ToolType type) const override {
        for (const Slot& slot : slots)
            if (slot.info.type == type) return slot.tool;
        return nullptr;
    }
};

ParamDescriptor descriptor(const std::string& name, int code, pc::Constraint constraint) {
    return ParamDescriptor{name, static_cast<ParamType>(code), "label", "description", std::move(constraint)};
}

ParamEntry entry(std::vector<std::pair<std::string, EntryValue>> properties) {
    ParamEntry result;
    for (auto& property : properties) result.push_back({property.first, std::move(property.second)});
    return result;
}

// ---------------------------------------------------------------- naming

TEST(ParamNaming, JoinsToolAndParameterWithOneFullStop) {
    const struct {
        std::string tool, parameter, expected;
    } cases[] = {
        {"biases", "bias_diff_on", "biases.bias_diff_on"},
        {"", "x", ".x"},
        {"roi", "a.b", "roi.a.b"},
        {"Tool ", "X", "Tool .X"},
        {"t", "", "t."},
    };
    for (const auto& c : cases) EXPECT_EQ(params::publicParamName(c.tool, c.parameter), c.expected);
}

TEST(ParamNaming, TypeStrings) {
    const std::pair<int32_t, std::string> cases[] = {{0, "int"},    {1, "float"},    {2, "bool"},
                                                     {3, "string"}, {4, "enum"},     {5, "string"},
                                                     {7, "string"}, {255, "string"}, {-1, "string"}};
    for (const auto& c : cases) EXPECT_EQ(params::paramTypeString(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------- registered entries

TEST(RegisteredEntry, EveryShapeInPropertyOrder) {
    const double tenth = static_cast<double>(0.1f);  // 0.10000000149011612
    const struct {
        const char* what;
        int code;
        pc::Constraint constraint;
        std::optional<ParamValue> current;
        ParamEntry expected;
    } cases[] = {
        {"int, range, known", 0, pc::IntRange{-5, 9, 2}, ParamValue(7),
         entry({{"name", "t.p"}, {"type", "int"}, {"value", 7.0}, {"min", -5.0}, {"max", 9.0}, {"step", 1.0}})},
        {"int, range, unknown", 0, pc::IntRange{-5, 9, 2}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "int"}, {"min", -5.0}, {"max", 9.0}, {"step", 1.0}, {"value", 2.0}})},
        {"float, range, known", 1, pc::FloatRange{0.1f, 2.5f, 1.0f}, ParamValue(0.25f),
         entry({{"name", "t.p"}, {"type", "float"}, {"value", 0.25}, {"min", tenth}, {"max", 2.5}, {"step", 0.01}})},
        {"float, range, unknown", 1, pc::FloatRange{0.1f, 2.5f, 0.1f}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "float"}, {"min", tenth}, {"max", 2.5}, {"step", 0.01}, {"value", tenth}})},
        {"bool, def, known", 2, pc::BoolDef{true}, ParamValue(false),
         entry({{"name", "t.p"}, {"type", "bool"}, {"value", false}})},
        {"bool, def, unknown", 2, pc::BoolDef{true}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "bool"}, {"value", true}})},
        {"string, def, known", 3, pc::StringDef{"dflt"}, ParamValue(std::string("now")),
         entry({{"name", "t.p"}, {"type", "string"}, {"value", "now"}})},
        {"string, def, unknown", 3, pc::StringDef{"dflt"}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "string"}, {"value", "dflt"}})},
        {"enum, def, known", 4, pc::EnumDef{{"a", "b"}, "a"}, ParamValue(std::string("b")),
         entry({{"name", "t.p"}, {"type", "enum"}, {"value", "b"}, {"enumValues", Strings{"a", "b"}}})},
        {"enum, def, unknown", 4, pc::EnumDef{{"a", "b"}, "a"}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "enum"}, {"enumValues", Strings{"a", "b"}}, {"value", "a"}})},
        {"enum, no values", 4, pc::EnumDef{{}, ""}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "enum"}, {"enumValues", Strings{}}, {"value", ""}})},
        // Constraints that do not fit their type.
        {"int, float range, known", 0, pc::FloatRange{0, 1, 0}, ParamValue(4),
         entry({{"name", "t.p"}, {"type", "int"}, {"value", 4.0}})},
        {"int, float range, unknown", 0, pc::FloatRange{0, 1, 0.5f}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "int"}, {"value", 0.0}})},
        {"float, int range, unknown", 1, pc::IntRange{0, 1, 1}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "float"}, {"value", 0.0}})},
        {"bool, int range, unknown", 2, pc::IntRange{0, 1, 1}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "bool"}, {"value", false}})},
        {"string, enum def, unknown", 3, pc::EnumDef{{"x"}, "x"}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "string"}, {"value", ""}})},
        {"enum, string def, known", 4, pc::StringDef{"x"}, ParamValue(std::string("y")),
         entry({{"name", "t.p"}, {"type", "enum"}, {"value", "y"}})},
        {"enum, string def, unknown", 4, pc::StringDef{"x"}, std::nullopt,
         entry({{"name", "t.p"}, {"type", "enum"}, {"value", ""}})},
        // Unknown type codes.
        {"code 7, known", 7, pc::IntRange{0, 1, 0}, ParamValue(3),
         entry({{"name", "t.p"}, {"type", "string"}, {"value", 3.0}})},
        {"code 7, unknown", 7, pc::StringDef{"x"}, std::nullopt, entry({{"name", "t.p"}, {"type", "string"}})},
        // The current value is shown in the kind the SDK gave.
        {"int holding text", 0, pc::IntRange{0, 9, 1}, ParamValue(std::string("five")),
         entry({{"name", "t.p"}, {"type", "int"}, {"value", "five"}, {"min", 0.0}, {"max", 9.0}, {"step", 1.0}})},
        {"string holding bool", 3, pc::StringDef{""}, ParamValue(true),
         entry({{"name", "t.p"}, {"type", "string"}, {"value", true}})},
    };
    for (const auto& c : cases) {
        FakeTool tool({descriptor("p", c.code, c.constraint)});
        tool.current["p"] = c.current;
        EXPECT_EQ(params::registeredParamEntry("t", tool, tool.descriptors().front()), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------- basic entries

TEST(BasicEntry, EveryShapeInPropertyOrder) {
    const double tenth = static_cast<double>(0.1f);
    BasicShape intShape = basicOf(0, 42);
    intShape.intMin = -3, intShape.intMax = 77;
    BasicShape floatShape = basicOf(1, 0.5f);
    floatShape.floatMin = 0.1f, floatShape.floatMax = 2.0f;
    BasicShape enumShape = basicOf(4, std::string("ronoi"));
    enumShape.enumValues = {"roi", "ronoi"};
    BasicShape untouchedInt = basicOf(0, 42, true, false);
    untouchedInt.intMin = 1, untouchedInt.intMax = 2;
    BasicShape untouchedEnum = basicOf(4, std::string("x"), true, false);
    untouchedEnum.enumValues = {"x"};
    const struct {
        const char* what;
        BasicShape shape;
        ParamEntry expected;
    } cases[] = {
        {"int", intShape,
         entry({{"name", "t.p"}, {"type", "int"}, {"value", 42.0}, {"min", -3.0}, {"max", 77.0}, {"step", 1.0}})},
        {"float", floatShape,
         entry({{"name", "t.p"}, {"type", "float"}, {"value", 0.5}, {"min", tenth}, {"max", 2.0}, {"step", 0.01}})},
        {"bool", basicOf(2, true), entry({{"name", "t.p"}, {"type", "bool"}, {"value", true}})},
        {"string", basicOf(3, std::string("cam")), entry({{"name", "t.p"}, {"type", "string"}, {"value", "cam"}})},
        {"enum", enumShape,
         entry({{"name", "t.p"}, {"type", "enum"}, {"value", "ronoi"}, {"enumValues", Strings{"roi", "ronoi"}}})},
        {"int, getter leaves its variable", untouchedInt,
         entry({{"name", "t.p"}, {"type", "int"}, {"value", 0.0}, {"min", 1.0}, {"max", 2.0}, {"step", 1.0}})},
        {"bool, getter leaves its variable", basicOf(2, true, true, false),
         entry({{"name", "t.p"}, {"type", "bool"}, {"value", false}})},
        {"enum, getter leaves its variable", untouchedEnum,
         entry({{"name", "t.p"}, {"type", "enum"}, {"value", ""}, {"enumValues", Strings{"x"}}})},
        {"int, info answers false", basicOf(0, 0, false), entry({{"name", "t.p"}, {"type", "int"}})},
        {"enum, info answers false", basicOf(4, 0, false), entry({{"name", "t.p"}, {"type", "enum"}})},
        {"code 9", basicOf(9, 5), entry({{"name", "t.p"}, {"type", "string"}})},
        {"code -1", basicOf(-1, 5), entry({{"name", "t.p"}, {"type", "string"}})},
    };
    for (const auto& c : cases) {
        FakeTool tool;
        tool.basic["p"] = c.shape;
        EXPECT_EQ(params::basicParamEntry("t", tool, "p", c.shape.type), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------- listing

TEST(ParamListing, BasicListingOrder) {
    const struct {
        Strings preferred, keys, expected;
    } cases[] = {
        {{"b", "a"}, {"a", "b", "c"}, {"b", "a", "c"}},
        {{}, {"z", "a", "m"}, {"a", "m", "z"}},
        {{"gone", "a"}, {"a", "b"}, {"gone", "a", "b"}},
        {{"a", "a"}, {"a", "b"}, {"a", "a", "b"}},
        {{"a"}, {"A", "a", "a.b"}, {"a", "A", "a.b"}},  // byte-wise key order
        {{"x"}, {}, {"x"}},
    };
    for (const auto& c : cases) {
        std::map<std::string, BasicParameterInfo> map;
        for (const auto& key : c.keys) map[key] = BasicParameterInfo{"", "", 0};
        EXPECT_EQ(params::basicListingOrder(c.preferred, map), c.expected);
    }
}

Strings namesOf(const std::vector<ParamEntry>& entries) {
    Strings names;
    for (const ParamEntry& e : entries) names.push_back(std::get<std::string>(e.at(0).value));
    return names;
}

TEST(ParamListing, ToolsIndexAndOrder) {
    const struct {
        const char* what;
        void (*build)(FakeCamera&);
        Strings expected;
    } cases[] = {
        {"no tools", [](FakeCamera&) {}, {}},
        {"only tools not handed out",
         [](FakeCamera& cam) {
             cam.addTool("hidden", {descriptor("p", 0, pc::IntRange{0, 1, 0})}, {}, false);
         },
         {}},
        {"registered then basic, hidden tool between",
         [](FakeCamera& cam) {
             cam.addTool("reg", {descriptor("p", 0, pc::IntRange{0, 1, 0}), descriptor("q", 2, pc::BoolDef{})});
             cam.addTool("hidden", {descriptor("h", 0, pc::IntRange{0, 1, 0})}, {}, false);
             auto basic = cam.addTool("bas", {}, {"b", "gone", "a", "b"});
             basic->basic = {{"a", {}}, {"b", {}}, {"c", {}}};
         },
         {"reg.p", "reg.q", "bas.b", "bas.a", "bas.b", "bas.c"}},
        {"descriptors hide the basic map",
         [](FakeCamera& cam) {
             auto tool = cam.addTool("both", {descriptor("r", 2, pc::BoolDef{})}, {"x"});
             tool->basic = {{"x", {}}};
         },
         {"both.r"}},
        {"same bare name in two tools",
         [](FakeCamera& cam) {
             cam.addTool("one")->basic = {{"p", {}}};
             cam.addTool("two")->basic = {{"p", {}}};
         },
         {"one.p", "two.p"}},
        {"info answering false keeps its place",
         [](FakeCamera& cam) {
             auto tool = cam.addTool("t");
             tool->basic = {{"a", basicOf(0, 0, false)}, {"b", basicOf(0)}};
         },
         {"t.a", "t.b"}},
    };
    for (const auto& c : cases) {
        FakeCamera camera;
        c.build(camera);
        EXPECT_EQ(namesOf(params::listParamEntries(camera)), c.expected) << c.what;

        // The walk hands out one index sequence across all tools.
        std::vector<uint32_t> indices;
        params::ParamListingSink sink;
        sink.registered = [&](uint32_t index, const std::string&, const std::shared_ptr<CameraTool>&,
                              const ParamDescriptor&) { indices.push_back(index); };
        sink.basic = [&](uint32_t index, ParamEntry) { indices.push_back(index); };
        params::walkParams(camera, sink);
        ASSERT_EQ(indices.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], i) << c.what;
    }
}

TEST(ParamListing, SdkExceptionsPassThrough) {
    class ThrowingTool : public FakeTool {
    public:
        std::map<std::string, BasicParameterInfo> getParametersInfo() override {
            throw std::runtime_error("tool broke");
        }
    };
    FakeCamera camera;
    camera.slots.push_back({ToolInfo{static_cast<ToolType>(1), "t", {}, ""}, std::make_shared<ThrowingTool>()});
    EXPECT_THROW(
        {
            try {
                params::listParamEntries(camera);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "tool broke");
                throw;
            }
        },
        std::runtime_error);
}

// ---------------------------------------------------------------- conversion

TEST(ParamConversion, RoundToInt32) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double in;
        std::optional<int> out;
    } cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {7.49, 7},
        {0.5, 1},
        {-0.5, -1},
        {-0.0, 0},
        {0.49999999999999994, 0},
        {2147483647.0, 2147483647},
        {2147483647.4, 2147483647},
        {2147483647.5, std::nullopt},
        {-2147483648.0, std::numeric_limits<int>::min()},
        {-2147483648.4, std::numeric_limits<int>::min()},
        {-2147483648.5, std::nullopt},
        {4294967296.0, std::nullopt},
        {1e300, std::nullopt},
        {nan, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(params::roundToInt32(c.in), c.out) << c.in;
}

// A value source that records which readings were made.
struct RecordingSource {
    double number = 0;
    bool boolean = false;
    std::string text;
    std::string reads;
    params::ParamValueSource source() {
        params::ParamValueSource s;
        s.number = [this] {
            reads += 'n';
            return number;
        };
        s.boolean = [this] {
            reads += 'b';
            return boolean;
        };
        s.text = [this] {
            reads += 's';
            return text;
        };
        return s;
    }
};

TEST(ParamConversion, ByDeclaredTypeReadingOnlyThatKind) {
    const struct {
        int32_t code;
        double number;
        bool boolean;
        std::string text;
        std::optional<ParamValue> expected;
        std::string reads;
    } cases[] = {
        {0, 2.5, true, "9", ParamValue(3), "n"},
        {1, 0.1, true, "9", ParamValue(0.1f), "n"},
        {2, 1, true, "9", ParamValue(true), "b"},
        {3, 1, true, "hello", ParamValue(std::string("hello")), "s"},
        {4, 1, true, "ronoi", ParamValue(std::string("ronoi")), "s"},
        {0, std::nan(""), true, "", std::nullopt, "n"},
        {5, 1, true, "x", std::nullopt, ""},
        {-2, 1, true, "x", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        RecordingSource value{c.number, c.boolean, c.text, ""};
        EXPECT_EQ(params::convertParamValue(c.code, value.source()), c.expected) << c.code;
        EXPECT_EQ(value.reads, c.reads) << c.code;
    }
}

// ---------------------------------------------------------------- search

TEST(ParamSearch, FirstMatchByBareOrPublicName) {
    // Tools in ToolInfo order: "a" (registered p, x.y, odd; basic extra),
    // hidden "h" (registered p), "b" (basic p, q, neg; refuses), "" (basic e).
    auto build = [](FakeCamera& camera) {
        auto a = camera.addTool("a", {descriptor("p", 0, pc::IntRange{0, 9, 0}), descriptor("x.y", 3, pc::StringDef{}),
                                      descriptor("odd", 7, pc::IntRange{0, 1, 0})});
        a->basic = {{"extra", basicOf(2)}, {"p", basicOf(0)}};
        camera.addTool("h", {descriptor("p", 0, pc::IntRange{0, 9, 0})}, {}, false);
        auto b = camera.addTool("b");
        b->basic = {{"p", basicOf(1)}, {"q", basicOf(4)}, {"neg", basicOf(-3)}};
        b->accepts = false;
        camera.addTool("")->basic = {{"e", basicOf(0)}};
    };
    const struct {
        std::string name;
        double number;
        bool result;
        size_t tool;  // slot of the tool written to
        std::vector<Write> writes;
    } cases[] = {
        {"p", 2.5, true, 0, {{"set", "p", 3}}},
        {"a.p", -2.5, true, 0, {{"set", "p", -3}}},
        {"b.p", 0.25, false, 2, {{"setFloat", "p", 0.25f}}},   // the SDK refuses
        {"extra", 1, true, 0, {{"setBool", "extra", false}}},  // basic of a tool with descriptors
        {"a.extra", 1, true, 0, {{"setBool", "extra", false}}},
        {"x.y", 1, true, 0, {{"set", "x.y", std::string("t")}}},
        {"a.x.y", 1, true, 0, {{"set", "x.y", std::string("t")}}},
        {"q", 1, false, 2, {{"setString", "q", std::string("t")}}},
        {".e", 7.49, true, 3, {{"setInt", "e", 7}}},
        {"e", 7.49, true, 3, {{"setInt", "e", 7}}},
        {"odd", 1, false, 0, {}},           // type code 7: no call
        {"neg", 1, false, 2, {}},           // negative code: no call
        {"p", std::nan(""), false, 0, {}},  // refused int: no call
        {"p", 3e9, false, 0, {}},
        {"h.p", 1, false, 0, {}},    // tool not handed out
        {"b.x.y", 1, false, 0, {}},  // public name of another tool
        {"", 1, false, 0, {}},
        {"P", 1, false, 0, {}},
    };
    for (const auto& c : cases) {
        FakeCamera camera;
        build(camera);
        RecordingSource value{c.number, false, "t", ""};
        EXPECT_EQ(params::setParamByName(camera, c.name, value.source()), c.result) << c.name;
        for (size_t slot = 0; slot < camera.slots.size(); ++slot) {
            const auto& tool = camera.slots[slot].tool;
            if (!tool) continue;
            EXPECT_EQ(tool->writes, slot == c.tool ? c.writes : std::vector<Write>{}) << c.name << " slot " << slot;
        }
    }
}

TEST(ParamSearch, NoToolsNoMatch) {
    FakeCamera camera;
    RecordingSource value;
    EXPECT_FALSE(params::setParamByName(camera, "anything", value.source()));
    EXPECT_EQ(value.reads, "");
}

}  // namespace
