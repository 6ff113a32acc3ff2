// Control of the simulated world behind the bundled driver, for tests and
// tools. Everything here acts on the one process-wide driver instance, so a
// program that links the driver (and a module that links it too) shares the
// same cameras, faults and logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brevoxa/brevoxa.h"

namespace brevoxa_sim {

using brevoxa::Event2D;
using brevoxa::EventTriggerIn;
using brevoxa::EvCameraStatisticInfo;

// ---------------------------------------------------------------- cameras

// A camera that streams a synthetic scene (or replays a recording) on its
// own thread, paced to the wall clock.
struct SimCameraSpec {
    std::string serial = "BVX-SIM-0001";
    std::string product = "Brevoxa EVK Sim";
    std::string manufacturer = "Brevoxa";
    std::string firmwareVersion = "1.0.0";
    uint16_t width = 1280;
    uint16_t height = 720;
    std::string scene = "bars";     // name of the scene generator
    double eventRate = 5e6;         // events per second the scene aims at
    std::string replayPath;         // non-empty: stream this recording as if live
};

// A camera whose batches and statistics records the caller delivers.
struct ScriptedCameraSpec {
    std::string serial = "BVX-SCRIPT-0001";
    std::string product = "Brevoxa Scripted";
    std::string manufacturer = "Brevoxa";
    std::string firmwareVersion = "0.0.1";
    uint16_t width = 640;
    uint16_t height = 480;
    // false: the camera keeps ICamera's default setStatisticsCallback and
    // never delivers statistics.
    bool hasStatistics = true;
};

// Replaces every attached camera (simulated and scripted) by these simulated
// ones. Handles already opened stay valid but are no longer listed.
void setSimulatedCameras(const std::vector<SimCameraSpec>& cameras);
// Adds a scripted camera to the attached ones.
void attachScriptedCamera(const ScriptedCameraSpec& camera);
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

enum class FaultKind {
    None,   // clears the fault of that operation
    Throw,  // the operation throws std::runtime_error(message)
    Fail,   // the operation answers false, null or 0 (and does nothing)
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

struct SimToolSpec {
    brevoxa::ToolType type = brevoxa::ToolType::Biases;
    std::string name;
    std::vector<std::string> parameterNames;  // ToolInfo::parameterNames
    bool handedOut = true;  // false: listed by getToolsInfo, but getTool gives null
    std::vector<SimRegisteredParam> registered;
    std::vector<SimBasicParam> basic;
};

// Replaces the tools of the camera with that serial (simulated or scripted),
// for its open handle and for handles opened later. Such tools change no
// stream: they only answer as specified and log their writes.
void setCameraTools(const std::string& serial, const std::vector<SimToolSpec>& tools);

// ---------------------------------------------------------------- recordings

struct FixtureRecording {
    uint16_t width = 640;
    uint16_t height = 480;
    std::vector<Event2D> events;          // written in this order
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
    None,       // clears the fault of that operation
    Throw,      // the operation throws std::runtime_error(message)
    NoAdvance,  // readNext only: returns an empty buffer and leaves the position
};

// Makes a reader operation ("isOpen", "seek", "atEnd", "currentTimestamp",
// "readNext", "readWindow", "getStartTimestamp", ...) misbehave once it has
// been called afterCalls more times, counted over all readers from now on.
void setReaderFault(const std::string& operation, uint64_t afterCalls, ReaderFaultKind kind,
                    const std::string& message = "simulated reader failure");
void clearReaderFaults();

}  // namespace brevoxa_sim
