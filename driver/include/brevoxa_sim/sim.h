// Control of the simulated world behind the bundled driver, for tests and
// tools. Everything here acts on the one process-wide driver instance, so a
// program that links the driver (and a module that links it too) shares the
// same cameras, faults and logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brevoxa/brevoxa.h"

namespace brevoxa_sim {

using brevoxa::EvCameraStatisticInfo;
using brevoxa::Event2D;
using brevoxa::EventTriggerIn;

// ---------------------------------------------------------------- cameras

// What an attached camera tells about itself: the service lists the first
// four, its handle answers the size.
struct CameraIdentity {
    std::string serial;
    std::string product;
    std::string manufacturer = "Brevoxa";
    std::string firmwareVersion;
    uint16_t width = 0;
    uint16_t height = 0;
};

// A camera that streams a synthetic scene (or replays a recording) on its
// own thread, paced to the wall clock.
struct SimCameraSetup : CameraIdentity {
    SimCameraSetup() : CameraIdentity{"BVX-SIM-0001", "Brevoxa EVK Sim", "Brevoxa", "1.0.0", 1280, 720} {}
    std::string scene = "bars";  // name of the scene generator
    double eventRate = 5e6;      // events per second the scene aims at
    std::string replayPath;      // non-empty: stream this recording as if live
};

// A camera whose batches and statistics records the caller delivers.
struct ScriptedCameraSetup : CameraIdentity {
    ScriptedCameraSetup() : CameraIdentity{"BVX-SCRIPT-0001", "Brevoxa Scripted", "Brevoxa", "0.0.1", 640, 480} {}
    // false: the camera keeps ICamera's default setStatisticsCallback and
    // never delivers statistics.
    bool hasStatistics = true;
};

// Replaces every attached camera (simulated and scripted) by these simulated
// ones. Handles already opened stay valid but are no longer listed.
void setSimulatedCameras(const std::vector<SimCameraSetup>& cameras);
// Adds a scripted camera to the attached ones.
void attachScriptedCamera(const ScriptedCameraSetup& camera);
// Back to the cameras of the environment settings (or the default camera),
// with no faults, empty call logs, default tools and no reader faults.
void resetWorld();

// Runs every event callback registered on the open handle of that serial on
// the camera's SDK thread with this batch, whether or not the camera has
// been started, and returns after they have run. Returns how many callbacks
// ran (0 when no handle of that serial is open).
size_t deliverBatch(const std::string& serial, const std::vector<Event2D>& events);
// Same for the statistics callback; returns 1 when one ran, else 0.
size_t deliverStatistics(const std::string& serial, const EvCameraStatisticInfo& record);

// ---------------------------------------------------------------- faults

// What ThrowNonStandard faults throw: deliberately not a std::exception, as
// an SDK is free to throw any value.
struct NonStandardFault {
    std::string message;
};

enum class FaultKind {
    None,              // clears the fault of that operation
    Throw,             // the operation throws std::runtime_error(message)
    Fail,              // the operation answers false, null or 0 (and does nothing)
    ThrowNonStandard,  // the operation throws NonStandardFault{message}
};

// Makes a named SDK operation of the camera with that serial fail until
// cleared. Operation names: the ICamera operations ("addEventCallback",
// "start", "stop", "close", "startRecording", "stopRecording", "getWidth",
// "getHeight", "setStatisticsCallback", "getToolsInfo", "getTool") and the
// service operations "open" (for that serial) and "listCameras" (serial
// ignored).
void setFault(const std::string& serial, const std::string& operation, FaultKind kind,
              const std::string& message = "simulated failure");
void clearFaults();

// ---------------------------------------------------------------- call logs

// Ordered log of the SDK calls made on cameras of that serial, across all
// its handles. Entries:
//   "open", "addEventCallback", "start", "stop", "close",
//   "startRecording <path>", "stopRecording", "getWidth", "getHeight",
//   "setStatisticsCallback", "getToolsInfo", "getTool <type code>",
//   and for parameter writes on its tools
//   "tool <tool name> set <param> <kind>:<value>"         (CameraTool::set)
//   "tool <tool name> setIntParameter <param> <value>"    (likewise for
//    setFloatParameter, setBoolParameter, setStringParameter)
// Values: ints in decimal, floats in shortest round-trip form, bools as
// true/false, text as is. A failing call is logged too.
std::vector<std::string> callLog(const std::string& serial);
void clearCallLogs();

// ---------------------------------------------------------------- tools

struct SimRegisteredParam {
    brevoxa::ParamDescriptor descriptor;
    // What CameraTool::get answers; may hold another kind than declared.
    // Empty: the current value cannot be read.
    std::optional<brevoxa::ParamValue> value;
    bool acceptsSet = true;  // answer of CameraTool::set; accepted values are stored
};

struct SimBasicParam {
    std::string name;
    int32_t type = 0;          // any code, also outside 0..4
    bool infoAnswers = true;   // answer of the typed info operation
    bool getterWrites = true;  // false: the typed getter leaves its variable untouched
    int32_t intMin = 0, intMax = 100;
    float floatMin = 0.0f, floatMax = 1.0f;
    std::vector<std::string> enumValues;
    brevoxa::ParamValue value = 0;  // current value
    bool acceptsSet = true;         // answer of the typed setters; accepted values are stored
};

struct SimToolSetup {
    brevoxa::ToolType type = brevoxa::ToolType::Biases;
    std::string name;
    std::vector<std::string> parameterNames;  // ToolInfo::parameterNames
    bool handedOut = true;                    // false: listed by getToolsInfo, but getTool gives null
    std::vector<SimRegisteredParam> registered;
    std::vector<SimBasicParam> basic;
};

// Replaces the tools of the camera with that serial (simulated or scripted),
// for its open handle and for handles opened later. Such tools change no
// stream: they only answer as specified and log their writes.
void setCameraTools(const std::string& serial, const std::vector<SimToolSetup>& tools);

// ---------------------------------------------------------------- labelled streams

// Where a simulated event came from. The simulator knows it; the events
// never carry it.
enum class EventLabel : uint8_t {
    Signal = 0,    // an edge of the scene
    Noise = 1,     // background activity
    HotPixel = 2,  // a hot pixel firing on its own
    Unknown = 3,   // a replayed event
};

// A simulated camera's stream made on sensor time, without a thread or
// wall-clock pacing, with the origin of each event: for tests and
// benchmarks that score filters. It has the default tools of a simulated
// camera (defects, filters, region, rate limiter, ...) and stands apart from
// the attached cameras; a setup and serial give the stream that a started
// camera of that setup delivers, batch for batch.
class LabelledStream {
public:
    explicit LabelledStream(const SimCameraSetup& camera);
    ~LabelledStream();
    LabelledStream(const LabelledStream&) = delete;
    LabelledStream& operator=(const LabelledStream&) = delete;

    uint16_t width() const;
    uint16_t height() const;
    std::vector<brevoxa::ToolInfo> tools() const;
    std::shared_ptr<brevoxa::CameraTool> tool(brevoxa::ToolType type) const;
    // Sets a parameter by its public name ("tool.parameter"), as setParam
    // does; false when refused or when there is no such parameter.
    bool setParam(const std::string& publicName, const brevoxa::ParamValue& value);

    // The next spanUs of sensor time (in the camera's batches of 300 µs) as
    // the camera delivers it: region, filters and rate limiter applied,
    // with one label per event. input, when given, receives the labels of
    // the source's events of that time, before the region and the filters.
    void produce(uint64_t spanUs, std::vector<Event2D>& events, std::vector<EventLabel>& labels,
                 std::vector<EventLabel>* input = nullptr);
    uint64_t nowUs() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------- recordings

struct FixtureRecording {
    uint16_t width = 640;
    uint16_t height = 480;
    std::vector<Event2D> events;  // written in this order
    std::vector<EventTriggerIn> triggers;
    // Override the time range the reader reports (for odd recordings such as
    // one whose end lies before its start); by default the first and last
    // event times.
    std::optional<uint64_t> startUs;
    std::optional<uint64_t> endUs;
    bool withFooter = true;  // false: as if the writer had died before closing
};

// Writes a recording synchronously; throws std::runtime_error on failure.
void writeFixtureRecording(const std::string& path, const FixtureRecording& recording);

enum class Aedat4Compression { None, Lz4, Zstd };
// Writes the recording's events and triggers as an AEDAT 4.0 file (sensor
// size, packets of the given compression, a data table unless withFooter is
// false); startUs/endUs are not stored. Trigger channels must be 0 or 1.
// Throws std::runtime_error on failure.
void writeAedat4Recording(const std::string& path, const FixtureRecording& recording,
                          Aedat4Compression compression = Aedat4Compression::Lz4);

enum class ReaderFaultKind {
    None,              // clears the fault of that operation
    Throw,             // the operation throws std::runtime_error(message)
    ThrowNonStandard,  // the operation throws NonStandardFault{message}
    NoAdvance,         // readNext only: returns an empty buffer and leaves the position
};

// Makes a reader operation ("isOpen", "seek", "atEnd", "currentTimestamp",
// "readNext", "readWindow", "getStartTimestamp", ...) misbehave once it has
// been called afterCalls more times, counted over all readers from now on.
void setReaderFault(const std::string& operation, uint64_t afterCalls, ReaderFaultKind kind,
                    const std::string& message = "simulated reader failure");
void clearReaderFaults();

}  // namespace brevoxa_sim
