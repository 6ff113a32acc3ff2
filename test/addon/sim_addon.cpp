// Test-only addon: the simulator control API for JavaScript. It links the
// same driver library as the module, so both see one simulated world.
#include <node_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brevoxa_sim/sim.h"
#include "napi_helpers.h"

namespace {

using namespace brevoxa_native;

using brevoxa::ParamValue;
namespace pc = brevoxa::ParamConstraint;

// ---------------------------------------------------------------- reading JS values

napi_value property(napi_env env, napi_value object, const char* key) {
    bool has = false;
    // A key counts as present only when object really is a JavaScript object that has it, own or
    // inherited. Every other case ends as nullptr, the one sign of absence that the readers below
    // test for.
    if (typeOf(env, object) != napi_object || napi_has_named_property(env, object, key, &has) != napi_ok || !has)
        return nullptr;
    napi_value value = nullptr;
    napi_get_named_property(env, object, key, &value);
    // A key set to undefined is treated like a missing one, so { width: undefined } keeps the
    // default width. A null is not filtered here and goes on to the caller's conversion.
    if (typeOf(env, value) == napi_undefined) return nullptr;
    return value;
}

std::string stringProp(napi_env env, napi_value object, const char* key, const std::string& fallback) {
    // The fallback stands in only for an absent key; a value of another type is not replaced by it
    // but goes through valueToString. numberProp and boolProp follow the same pattern.
    napi_value value = property(env, object, key);
    return value ? valueToString(env, value) : fallback;
}

double numberProp(napi_env env, napi_value object, const char* key, double fallback) {
    napi_value value = property(env, object, key);
    return value ? valueToDouble(env, value) : fallback;
}

bool boolProp(napi_env env, napi_value object, const char* key, bool fallback) {
    napi_value value = property(env, object, key);
    return value ? valueToBool(env, value) : fallback;
}

template <typename T>
T integerProp(napi_env env, napi_value object, const char* key, T fallback) {
    // The fallback travels through a double and back. That loses nothing for the types used here,
    // which have at most 32 bits; a 64-bit T would be exact only up to 2^53.
    double number = numberProp(env, object, key, static_cast<double>(fallback));
    // NaN and the infinities have no integer value, and casting them would be undefined behaviour,
    // so they are refused first, with the key in the message.
    if (!std::isfinite(number)) throw std::runtime_error(std::string(key) + " must be a finite number");
    // The cast drops the fraction instead of rounding: 640.9 becomes 640.
    return static_cast<T>(number);
}

std::vector<napi_value> arrayItems(napi_env env, napi_value array) {
    std::vector<napi_value> items;
    bool isArray = false;
    // An absent value or one that is no array gives an empty list rather than an error. Callers
    // rely on this to pass the result of property() straight in, so a missing "triggers" reads the
    // same as [].
    if (array == nullptr || napi_is_array(env, array, &isArray) != napi_ok || !isArray) return items;
    uint32_t length = 0;
    napi_get_array_length(env, array, &length);
    items.resize(length);
    // The items are handles, not values: they last as long as the handle scope of the running
    // callback, so the vector must not be kept beyond it.
    for (uint32_t i = 0; i < length; ++i) napi_get_element(env, array, i, &items[i]);
    return items;
}

std::vector<std::string> stringList(napi_env env, napi_value array) {
    std::vector<std::string> out;
    for (napi_value item : arrayItems(env, array)) out.push_back(valueToString(env, item));
    return out;
}

// Events as an array of [t, x, y, p] or a Float64Array of flat groups.
std::vector<brevoxa::Event2D> readEvents(napi_env env, napi_value value) {
    std::vector<brevoxa::Event2D> events;
    if (value == nullptr) return events;
    bool isTyped = false;
    napi_is_typedarray(env, value, &isTyped);
    // Typed arrays are tested first because napi_is_array says no to them: without this branch
    // arrayItems would return an empty list and a Float64Array would read as no events at all.
    if (isTyped) {
        napi_typedarray_type type;
        size_t length = 0;
        void* data = nullptr;
        napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
        // The length counts elements, not bytes, and each event takes four: 12 elements are three
        // events, 13 are refused. The type has to be checked before the cast below, since data is
        // an untyped pointer.
        if (type != napi_float64_array || length % 4 != 0)
            throw std::runtime_error("events must be a Float64Array of t, x, y, p groups");
        // N-API has already added the view's byte offset to data, so a subarray of a larger buffer
        // starts at its own first element.
        const double* d = static_cast<const double*>(data);
        events.resize(length / 4);
        for (size_t i = 0; i < events.size(); ++i) {
            // Event i takes the elements 4i to 4i + 3, so event 2 reads d[8] as t, d[9] as x,
            // d[10] as y and d[11] as p. Only the time goes through the saturating conversion; the
            // other three are cast and lose any fraction.
            events[i] = {saturatingToU64(d[4 * i]), static_cast<uint16_t>(d[4 * i + 1]),
                         static_cast<uint16_t>(d[4 * i + 2]), static_cast<uint8_t>(d[4 * i + 3])};
        }
        return events;
    }
    for (napi_value item : arrayItems(env, value)) {
        std::vector<napi_value> fields = arrayItems(env, item);
        // A nested item that is no array comes back from arrayItems with no fields, so it fails
        // this same test and needs no check of its own.
        if (fields.size() != 4) throw std::runtime_error("each event must be [t, x, y, p]");
        events.push_back({saturatingToU64(valueToDouble(env, fields[0])),
                          static_cast<uint16_t>(valueToDouble(env, fields[1])),
                          static_cast<uint16_t>(valueToDouble(env, fields[2])),
                          static_cast<uint8_t>(valueToDouble(env, fields[3]))});
    }
    return events;
}

std::vector<brevoxa::EventTriggerIn> readTriggers(napi_env env, napi_value value) {
    std::vector<brevoxa::EventTriggerIn> triggers;
    for (napi_value item : arrayItems(env, value)) {
        std::vector<napi_value> fields = arrayItems(env, item);
        // The time stands in the middle here, unlike in events, where it comes first.
        // readRecording returns its triggers in this same order, so they can be written out again
        // unchanged.
        if (fields.size() != 3) throw std::runtime_error("each trigger must be [p, t, id]");
        triggers.push_back({static_cast<int16_t>(valueToDouble(env, fields[0])),
                            saturatingToU64(valueToDouble(env, fields[1])),
                            static_cast<int16_t>(valueToDouble(env, fields[2]))});
    }
    return triggers;
}

// { kind: 'int'|'float'|'bool'|'string', value }
ParamValue readTaggedValue(napi_env env, napi_value tagged) {
    // A missing kind becomes the empty string, which matches none of the words and so ends in the
    // error below.
    std::string kind = stringProp(env, tagged, "kind", "");
    napi_value value = property(env, tagged, "value");
    // The kind decides the stored type, because a JavaScript number alone cannot tell 3 from 3.0:
    // { kind: 'float', value: 3 } is stored as a float. Without a value the result is zero, false
    // or the empty string of that kind.
    if (kind == "int") return static_cast<int>(value ? valueToDouble(env, value) : 0);
    if (kind == "float") return static_cast<float>(value ? valueToDouble(env, value) : 0);
    if (kind == "bool") return value ? valueToBool(env, value) : false;
    if (kind == "string") return value ? valueToString(env, value) : std::string();
    throw std::runtime_error("value kind must be 'int', 'float', 'bool' or 'string', not '" + kind + "'");
}

pc::Constraint readConstraint(napi_env env, napi_value object) {
    // An object without a kind is an int range, so { max: 10 } means 0 to 10 with default 0. An
    // empty object gives 0 to 100 with default 0, the same range readTool uses when the constraint
    // is absent.
    std::string kind = stringProp(env, object, "kind", "int");
    if (kind == "int")
        return pc::IntRange{integerProp<int32_t>(env, object, "min", 0), integerProp<int32_t>(env, object, "max", 100),
                            integerProp<int32_t>(env, object, "defaultValue", 0)};
    if (kind == "float")
        return pc::FloatRange{static_cast<float>(numberProp(env, object, "min", 0)),
                              static_cast<float>(numberProp(env, object, "max", 1)),
                              static_cast<float>(numberProp(env, object, "defaultValue", 0))};
    if (kind == "bool") return pc::BoolDef{boolProp(env, object, "defaultValue", false)};
    if (kind == "enum")
        return pc::EnumDef{stringList(env, property(env, object, "values")),
                           stringProp(env, object, "defaultValue", "")};
    if (kind == "string") return pc::StringDef{stringProp(env, object, "defaultValue", "")};
    throw std::runtime_error("constraint kind must be 'int', 'float', 'bool', 'enum' or 'string', not '" + kind + "'");
}

// Builds one tool from two separate lists, "registered" for parameters with a descriptor and
// "basic" for parameters with plain type and limit fields. Either may be missing, which leaves
// that list empty. A bad kind or a number that is not finite throws, and the half-built tool is
// dropped.
brevoxa_sim::SimToolSetup readTool(napi_env env, napi_value object) {
    brevoxa_sim::SimToolSetup tool;
    tool.type = static_cast<brevoxa::ToolType>(integerProp<int32_t>(env, object, "type", 0));
    tool.name = stringProp(env, object, "name", "");
    tool.parameterNames = stringList(env, property(env, object, "parameterNames"));
    // The switches of a tool and its parameters default to true, so a setup names only the ways in
    // which it should misbehave.
    tool.handedOut = boolProp(env, object, "handedOut", true);
    for (napi_value item : arrayItems(env, property(env, object, "registered"))) {
        brevoxa_sim::SimRegisteredParam param;
        param.descriptor.name = stringProp(env, item, "name", "");
        param.descriptor.type = static_cast<brevoxa::ParamType>(integerProp<uint8_t>(env, item, "type", 0));
        param.descriptor.label = stringProp(env, item, "label", "");
        param.descriptor.description = stringProp(env, item, "description", "");
        napi_value constraint = property(env, item, "constraint");
        param.descriptor.constraint =
            constraint ? readConstraint(env, constraint) : pc::Constraint{pc::IntRange{0, 100, 0}};
        // The value is assigned only when one is given; otherwise the parameter keeps what its
        // type starts with. That differs from a tagged value without a "value" key, which assigns
        // zero or its equivalent.
        if (napi_value value = property(env, item, "value")) param.value = readTaggedValue(env, value);
        param.acceptsSet = boolProp(env, item, "acceptsSet", true);
        tool.registered.push_back(std::move(param));
    }
    for (napi_value item : arrayItems(env, property(env, object, "basic"))) {
        brevoxa_sim::SimBasicParam param;
        param.name = stringProp(env, item, "name", "");
        param.type = integerProp<int32_t>(env, item, "type", 0);
        param.infoAnswers = boolProp(env, item, "infoAnswers", true);
        param.getterWrites = boolProp(env, item, "getterWrites", true);
        // Each limit is its own fallback, so the defaults stay in the simulator's struct and are
        // not repeated here.
        param.intMin = integerProp<int32_t>(env, item, "intMin", param.intMin);
        param.intMax = integerProp<int32_t>(env, item, "intMax", param.intMax);
        // A float widened to double and narrowed again is the same float, so an absent key leaves
        // the limit exactly as it was.
        param.floatMin = static_cast<float>(numberProp(env, item, "floatMin", param.floatMin));
        param.floatMax = static_cast<float>(numberProp(env, item, "floatMax", param.floatMax));
        param.enumValues = stringList(env, property(env, item, "enumValues"));
        if (napi_value value = property(env, item, "value")) param.value = readTaggedValue(env, value);
        param.acceptsSet = boolProp(env, item, "acceptsSet", true);
        tool.basic.push_back(std::move(param));
    }
    return tool;
}

// 'none' is an accepted word of its own, while an unknown word throws. A misspelt fault in a test
// therefore fails at once instead of running without a fault.
brevoxa_sim::FaultKind faultKind(const std::string& word) {
    if (word == "throw") return brevoxa_sim::FaultKind::Throw;
    if (word == "throwNonStandard") return brevoxa_sim::FaultKind::ThrowNonStandard;
    if (word == "fail") return brevoxa_sim::FaultKind::Fail;
    if (word == "none") return brevoxa_sim::FaultKind::None;
    throw std::runtime_error("fault kind must be 'throw', 'throwNonStandard', 'fail' or 'none', not '" + word + "'");
}

// Kept apart from faultKind because the words differ: a reader has 'noAdvance' where a camera
// operation has 'fail', and each function refuses the other's word.
brevoxa_sim::ReaderFaultKind readerFaultKind(const std::string& word) {
    if (word == "throw") return brevoxa_sim::ReaderFaultKind::Throw;
    if (word == "throwNonStandard") return brevoxa_sim::ReaderFaultKind::ThrowNonStandard;
    if (word == "noAdvance") return brevoxa_sim::ReaderFaultKind::NoAdvance;
    if (word == "none") return brevoxa_sim::ReaderFaultKind::None;
    throw std::runtime_error("reader fault kind must be 'throw', 'throwNonStandard', 'noAdvance' or 'none', not '" +
                             word + "'");
}

// The count is the number of required arguments, not the most that a function takes. Optional ones
// are found afterwards by looking at args.size().
void requireArgs(const std::vector<napi_value>& args, size_t count, const char* usage) {
    if (args.size() < count) throw std::runtime_error(std::string("usage: ") + usage);
}

// ---------------------------------------------------------------- exported functions

napi_value resetWorld(napi_env env, napi_callback_info) {
    // Each exported function runs its body through guarded, so an exception from the readers above
    // or from the simulator reaches guarded and needs no handling in the function itself.
    return guarded(env, [&] {
        // The qualifier matters: the unqualified name is this callback, not the simulator's
        // function. The same holds for the other exports that share a name with what they call.
        brevoxa_sim::resetWorld();
        return makeUndefined(env);
    });
}

// The identity fields both camera setups share; absent ones keep their
// defaults.
void readIdentity(napi_env env, napi_value object, brevoxa_sim::CameraIdentity& id) {
    // The struct is both input and output: each field is passed as its own fallback, so the caller
    // must hand in an object that already holds its defaults.
    id.serial = stringProp(env, object, "serial", id.serial);
    id.product = stringProp(env, object, "product", id.product);
    id.manufacturer = stringProp(env, object, "manufacturer", id.manufacturer);
    id.firmwareVersion = stringProp(env, object, "firmwareVersion", id.firmwareVersion);
    id.width = integerProp<uint16_t>(env, object, "width", id.width);
    id.height = integerProp<uint16_t>(env, object, "height", id.height);
}

napi_value setSimulatedCameras(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 1);
        requireArgs(args, 1, "setSimulatedCameras([{ serial, width, height, ... }])");
        std::vector<brevoxa_sim::SimCameraSetup> cameras;
        // The whole list is read before the simulator is called, so an error in the third camera
        // does not leave the first two set. An empty array is passed on as an empty list.
        for (napi_value item : arrayItems(env, args[0])) {
            brevoxa_sim::SimCameraSetup setup;
            readIdentity(env, item, setup);
            setup.scene = stringProp(env, item, "scene", setup.scene);
            setup.eventRate = numberProp(env, item, "eventRate", setup.eventRate);
            setup.replayPath = stringProp(env, item, "replayPath", setup.replayPath);
            cameras.push_back(std::move(setup));
        }
        brevoxa_sim::setSimulatedCameras(cameras);
        return makeUndefined(env);
    });
}

napi_value attachScriptedCamera(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 1);
        // The setup is optional here, so requireArgs is not used and a call without arguments
        // attaches a camera with the default identity.
        napi_value setup = args.empty() ? nullptr : args[0];
        brevoxa_sim::ScriptedCameraSetup camera;
        readIdentity(env, setup, camera);
        camera.hasStatistics = boolProp(env, setup, "hasStatistics", camera.hasStatistics);
        brevoxa_sim::attachScriptedCamera(camera);
        // The serial is returned because a caller that gave none needs it to address the camera in
        // later calls such as deliverBatch.
        return makeString(env, camera.serial);
    });
}

napi_value deliverBatch(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 2);
        requireArgs(args, 2, "deliverBatch(serial, events)");
        std::string serial = valueToString(env, args[0]);
        // The events are read completely before delivery, so one malformed event throws with none
        // of the batch delivered.
        std::vector<brevoxa::Event2D> events = readEvents(env, args[1]);
        return makeDouble(env, static_cast<double>(brevoxa_sim::deliverBatch(serial, events)));
    });
}

napi_value deliverStatistics(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 2);
        requireArgs(args, 2, "deliverStatistics(serial, { bandwidth, eventRate })");
        // A missing counter is delivered as zero, so a test can give just the one it looks at.
        brevoxa::EvCameraStatisticInfo record{saturatingToU64(numberProp(env, args[1], "bandwidth", 0)),
                                              saturatingToU64(numberProp(env, args[1], "eventRate", 0))};
        return makeDouble(env,
                          static_cast<double>(brevoxa_sim::deliverStatistics(valueToString(env, args[0]), record)));
    });
}

napi_value setFault(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 4);
        requireArgs(args, 3, "setFault(serial, operation, 'throw' | 'throwNonStandard' | 'fail' | 'none', message?)");
        // The operation's name and the serial are passed on as plain strings; only the fault word
        // is checked in this addon. The message is the one optional argument and gets a fixed text
        // when left out.
        std::string message = args.size() > 3 ? valueToString(env, args[3]) : "simulated failure";
        brevoxa_sim::setFault(valueToString(env, args[0]), valueToString(env, args[1]),
                              faultKind(valueToString(env, args[2])), message);
        return makeUndefined(env);
    });
}

napi_value clearFaults(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        brevoxa_sim::clearFaults();
        return makeUndefined(env);
    });
}

napi_value callLog(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 1);
        requireArgs(args, 1, "callLog(serial)");
        // The log is held in a local vector while the JavaScript strings are made, so the length
        // given to the array and the entries set in it come from the same list.
        std::vector<std::string> log = brevoxa_sim::callLog(valueToString(env, args[0]));
        napi_value array = nullptr;
        napi_create_array_with_length(env, log.size(), &array);
        for (size_t i = 0; i < log.size(); ++i)
            napi_set_element(env, array, static_cast<uint32_t>(i), makeString(env, log[i]));
        return array;
    });
}

napi_value clearCallLogs(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        brevoxa_sim::clearCallLogs();
        return makeUndefined(env);
    });
}

napi_value setCameraTools(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 2);
        requireArgs(args, 2, "setCameraTools(serial, tools)");
        std::vector<brevoxa_sim::SimToolSetup> tools;
        // A tool that cannot be read throws inside this loop, before setCameraTools is called, so
        // the camera keeps the tools it had.
        for (napi_value item : arrayItems(env, args[1])) tools.push_back(readTool(env, item));
        brevoxa_sim::setCameraTools(valueToString(env, args[0]), tools);
        return makeUndefined(env);
    });
}

napi_value writeFixtureRecording(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 2);
        requireArgs(args, 2,
                    "writeFixtureRecording(path, { width, height, events, triggers, startUs, endUs, withFooter })");
        brevoxa_sim::FixtureRecording recording;
        napi_value setup = args[1];
        recording.width = integerProp<uint16_t>(env, setup, "width", recording.width);
        recording.height = integerProp<uint16_t>(env, setup, "height", recording.height);
        recording.events = readEvents(env, property(env, setup, "events"));
        recording.triggers = readTriggers(env, property(env, setup, "triggers"));
        // The start and end are assigned only when given. Reading them with a fallback of zero
        // would overwrite the defaults of FixtureRecording and make an absent time look like an
        // explicit 0.
        if (napi_value start = property(env, setup, "startUs"))
            recording.startUs = saturatingToU64(valueToDouble(env, start));
        if (napi_value end = property(env, setup, "endUs")) recording.endUs = saturatingToU64(valueToDouble(env, end));
        recording.withFooter = boolProp(env, setup, "withFooter", true);
        brevoxa_sim::writeFixtureRecording(valueToString(env, args[0]), recording);
        return makeUndefined(env);
    });
}

napi_value writeAedat4Recording(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 3);
        requireArgs(
            args, 2,
            "writeAedat4Recording(path, { width, height, events, triggers, withFooter }, 'lz4' | 'zstd' | 'none')");
        brevoxa_sim::FixtureRecording recording;
        // The fixture has the same form as for writeFixtureRecording, except that startUs and
        // endUs are not read: those fields keep their defaults even when the caller passes them.
        napi_value fixture = args[1];
        recording.width = integerProp<uint16_t>(env, fixture, "width", recording.width);
        recording.height = integerProp<uint16_t>(env, fixture, "height", recording.height);
        recording.events = readEvents(env, property(env, fixture, "events"));
        recording.triggers = readTriggers(env, property(env, fixture, "triggers"));
        recording.withFooter = boolProp(env, fixture, "withFooter", true);
        // Both a missing argument and an explicit undefined mean 'lz4'. Any other value is turned
        // into a string and must match one of the three words.
        std::string name =
            args.size() > 2 && typeOf(env, args[2]) != napi_undefined ? valueToString(env, args[2]) : "lz4";
        // Left without a value on purpose of the chain below: each branch either assigns it or
        // throws, so a new branch must do one of the two.
        brevoxa_sim::Aedat4Compression compression;
        if (name == "lz4")
            compression = brevoxa_sim::Aedat4Compression::Lz4;
        else if (name == "zstd")
            compression = brevoxa_sim::Aedat4Compression::Zstd;
        else if (name == "none")
            compression = brevoxa_sim::Aedat4Compression::None;
        else
            throw std::runtime_error("compression must be 'lz4', 'zstd' or 'none', not '" + name + "'");
        brevoxa_sim::writeAedat4Recording(valueToString(env, args[0]), recording, compression);
        return makeUndefined(env);
    });
}

napi_value setReaderFault(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 4);
        requireArgs(
            args, 3,
            "setReaderFault(operation, afterCalls, 'throw' | 'throwNonStandard' | 'noAdvance' | 'none', message?)");
        std::string message = args.size() > 3 ? valueToString(env, args[3]) : "simulated reader failure";
        // No serial is taken: the fault is addressed by the reader operation and a number of
        // calls, not by camera.
        brevoxa_sim::setReaderFault(valueToString(env, args[0]), saturatingToU64(valueToDouble(env, args[1])),
                                    readerFaultKind(valueToString(env, args[2])), message);
        return makeUndefined(env);
    });
}

napi_value clearReaderFaults(napi_env env, napi_callback_info) {
    return guarded(env, [&] {
        brevoxa_sim::clearReaderFaults();
        return makeUndefined(env);
    });
}

// Reads a whole recording through the SDK reader.
napi_value readRecording(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 1);
        requireArgs(args, 1, "readRecording(path)");
        std::string path = valueToString(env, args[0]);
        std::unique_ptr<brevoxa::EvFileReader> reader = brevoxa::EvFileReader::createFileReader(path);
        // A reader that was not created and one that is not open are reported alike, with the path
        // in the message. Everything below relies on an open reader.
        if (!reader || !reader->isOpen()) throw std::runtime_error("cannot open recording: " + path);
        // The zeros are what is reported if a getter leaves its argument unwritten.
        uint64_t start = 0, end = 0, count = 0;
        reader->getStartTimestamp(start);
        reader->getEndTimestamp(end);
        reader->getEventCount(count);

        std::vector<brevoxa::EventTriggerIn> triggers;
        // Triggers arrive through this callback, not in the buffers that readNext returns, so it
        // is registered before the first read. It holds a reference to the local vector, which is
        // why it is removed once reading is over.
        uint32_t id = reader->addTriggerInCallback([&](const brevoxa::EventTriggerIn& t) { triggers.push_back(t); });
        std::vector<double> flat;
        reader->seek(0);
        // Read in large steps until the reader stops advancing; empty stretches
        // (such as the time before a late first event) are crossed in growing
        // steps.
        uint64_t step = 1000000;
        // With a first event at 10 s and a reader that advances by the full step, the reads end at
        // 1, 3, 7 and 15 s: the fourth finds the event and the step returns to one second.
        // Doubling keeps a long gap to few reads, and the cap of 2^40 µs, about 12.7 days, keeps
        // the step from overflowing.
        for (;;) {
            if (reader->atEnd()) break;
            // The position is taken before the read, because the stop test at the end of the pass
            // compares against it.
            uint64_t before = reader->currentTimestamp();
            brevoxa::EventBuffer events = reader->readNext(step);
            const bool empty = !events || events->empty();
            step = empty ? std::min<uint64_t>(step * 2, uint64_t(1) << 40) : 1000000;
            if (events) {
                for (const brevoxa::Event2D& e : *events) {
                    // The groups are t, x, y, p, the flat layout readEvents accepts, so the result
                    // can be passed back as the events of a new recording. Times are exact as
                    // doubles up to 2^53 µs.
                    flat.push_back(static_cast<double>(e.t));
                    flat.push_back(e.x);
                    flat.push_back(e.y);
                    flat.push_back(e.p);
                }
            }
            // Both conditions are needed. An empty read that moved forward is just a gap, and a
            // read with events is progress even if the position stands still. Neither one means
            // that the reader would stay here for ever without reporting its end.
            if (reader->currentTimestamp() <= before && empty) break;
        }
        reader->removeTriggerInCallback(id);

        napi_value buffer = nullptr;
        void* data = nullptr;
        napi_create_arraybuffer(env, flat.size() * sizeof(double), &data, &buffer);
        // The copy gives JavaScript memory of its own, as flat ends with this function. An empty
        // vector may have a null data pointer, which memcpy must not be given even for zero bytes.
        if (!flat.empty()) std::memcpy(data, flat.data(), flat.size() * sizeof(double));
        napi_value events = nullptr;
        // The length is in elements while the buffer above was sized in bytes: three events are 12
        // elements and 96 bytes.
        napi_create_typedarray(env, napi_float64_array, flat.size(), buffer, 0, &events);

        napi_value triggerArray = nullptr;
        napi_create_array_with_length(env, triggers.size(), &triggerArray);
        for (size_t i = 0; i < triggers.size(); ++i) {
            napi_value entry = nullptr;
            napi_create_array_with_length(env, 3, &entry);
            napi_set_element(env, entry, 0, makeDouble(env, triggers[i].p));
            napi_set_element(env, entry, 1, makeDouble(env, static_cast<double>(triggers[i].t)));
            napi_set_element(env, entry, 2, makeDouble(env, triggers[i].id));
            napi_set_element(env, triggerArray, static_cast<uint32_t>(i), entry);
        }
        return ObjectBuilder(env)
            .number("width", reader->getWidth())
            .number("height", reader->getHeight())
            .number("startTimestampUs", static_cast<double>(start))
            .number("endTimestampUs", static_cast<double>(end))
            .number("eventCount", static_cast<double>(count))
            .string("writer", reader->getWriter())
            .set("events", events)
            .set("triggers", triggerArray)
            .value();
    });
}

// A labelled stream of the camera setup { serial, scene, width, height,
// eventRate, replayPath } with the parameters { 'tool.param': value, ... }
// set; a parameter that is refused throws.
std::unique_ptr<brevoxa_sim::LabelledStream> labelledStream(napi_env env, napi_value camera, napi_value params) {
    brevoxa_sim::SimCameraSetup setup;
    setup.serial = stringProp(env, camera, "serial", "BVX-LABELS-0001");
    setup.scene = stringProp(env, camera, "scene", setup.scene);
    setup.width = integerProp<uint16_t>(env, camera, "width", setup.width);
    setup.height = integerProp<uint16_t>(env, camera, "height", setup.height);
    setup.eventRate = numberProp(env, camera, "eventRate", setup.eventRate);
    setup.replayPath = stringProp(env, camera, "replayPath", setup.replayPath);
    auto stream = std::make_unique<brevoxa_sim::LabelledStream>(setup);
    // Anything but an object sets no parameters, which leaves the stream with its defaults;
    // toolDescriptions relies on this.
    if (typeOf(env, params) == napi_object) {
        napi_value names = nullptr;
        napi_get_property_names(env, params, &names);
        // The parameters are set one by one in the order JavaScript lists the keys. The first
        // refusal throws, and the stream is destroyed with those already set, so no caller sees a
        // partly configured one.
        for (napi_value key : arrayItems(env, names)) {
            const std::string name = valueToString(env, key);
            napi_value value = property(env, params, name.c_str());
            ParamValue param;
            switch (typeOf(env, value)) {
                case napi_boolean: param = valueToBool(env, value); break;
                case napi_string: param = valueToString(env, value); break;
                default: {
                    const double number = valueToDouble(env, value);
                    // JavaScript has one number type, so the value decides: 2 is sent as an int,
                    // even for a parameter meant as a float, and 0.5 as a float. Whole numbers of
                    // magnitude 2^31 or more would not fit the cast and go as floats, as do NaN,
                    // which never equals itself, and infinity, which fails the bound.
                    if (std::nearbyint(number) == number && std::fabs(number) < 2147483648.0)
                        param = static_cast<int>(number);
                    else
                        param = static_cast<float>(number);
                }
            }
            if (!stream->setParam(name, param)) throw std::runtime_error("parameter refused: " + name);
        }
    }
    return stream;
}

uint64_t spanOf(napi_env env, napi_value value) {
    const double number = value ? valueToDouble(env, value) : 0.0;
    // The span is in microseconds, so 600e6 is the 600 s of the message. NaN needs the isfinite
    // test, because it compares false with both bounds. A missing value counts as 0, and a
    // fraction is dropped: 1500.7 gives 1500.
    if (!std::isfinite(number) || number < 0 || number > 600e6) throw std::runtime_error("spans are 0 to 600 s");
    return static_cast<uint64_t>(number);
}

// labelledCounts(camera, params, spanUs, warmUpUs = 0)
// Streams warmUpUs and then spanUs of sensor time of that camera setup with
// the parameters set, and counts the events by label before and after the
// region, filters and rate limiter over the span.
napi_value labelledCounts(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 4);
        requireArgs(args, 3, "labelledCounts(camera, params, spanUs[, warmUpUs])");
        auto stream = labelledStream(env, args[0], args[1]);
        const uint64_t spanUs = spanOf(env, args[2]);
        const uint64_t warmUs = args.size() > 3 && typeOf(env, args[3]) != napi_undefined ? spanOf(env, args[3]) : 0;
        std::vector<brevoxa::Event2D> events;
        std::vector<brevoxa_sim::EventLabel> labels, input;
        // The warm-up runs on the same stream, before the counted span, so the span starts where
        // the warm-up ended. It passes no input list, so the input counts hold labels of the span
        // alone.
        if (warmUs) stream->produce(warmUs, events, labels);
        stream->produce(spanUs, events, labels, &input);
        auto counts = [&](const std::vector<brevoxa_sim::EventLabel>& list) {
            // The label's numeric value is the index, so the enum must keep the values 0 to 3 in
            // the order of the keys below. The labels 0, 0, 1 give signal 2, noise 1 and total 3.
            // A further label needs a longer array and a key of its own.
            double n[4] = {};
            for (brevoxa_sim::EventLabel l : list) n[static_cast<int>(l)] += 1;
            return ObjectBuilder(env)
                .number("signal", n[0])
                .number("noise", n[1])
                .number("hotPixel", n[2])
                .number("unknown", n[3])
                .number("total", static_cast<double>(list.size()))
                .value();
        };
        return ObjectBuilder(env).set("input", counts(input)).set("output", counts(labels)).value();
    });
}

// labelledEvents(camera, params, spanUs) -> { t, x, y, p, label }
// The first spanUs of that camera's stream as it delivers it, as typed arrays.
napi_value labelledEvents(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 3);
        requireArgs(args, 3, "labelledEvents(camera, params, spanUs)");
        auto stream = labelledStream(env, args[0], args[1]);
        std::vector<brevoxa::Event2D> events;
        std::vector<brevoxa_sim::EventLabel> labels;
        stream->produce(spanOf(env, args[2]), events, labels);
        const size_t n = events.size();
        // Makes one column of n elements and hands its memory back through data. N-API wants the
        // buffer in bytes and the view in elements, hence n * size in one call and n in the other.
        auto array = [&](napi_typedarray_type type, size_t size, void** data) {
            napi_value buffer = nullptr, out = nullptr;
            napi_create_arraybuffer(env, n * size, data, &buffer);
            napi_create_typedarray(env, type, n, buffer, 0, &out);
            return out;
        };
        void *t = nullptr, *x = nullptr, *y = nullptr, *p = nullptr, *l = nullptr;
        ObjectBuilder out(env);
        // All five columns are made and attached before any is filled. The pointers are set by
        // these calls, and the memory stays valid because the views made here keep their buffers
        // alive.
        out.set("t", array(napi_float64_array, sizeof(double), &t))
            .set("x", array(napi_uint16_array, sizeof(uint16_t), &x))
            .set("y", array(napi_uint16_array, sizeof(uint16_t), &y))
            .set("p", array(napi_uint8_array, 1, &p))
            .set("label", array(napi_uint8_array, 1, &l));
        // The loop runs to the number of events and reads labels at the same index, so it depends
        // on produce giving exactly one label per event, in the same order.
        for (size_t i = 0; i < n; ++i) {
            static_cast<double*>(t)[i] = static_cast<double>(events[i].t);
            static_cast<uint16_t*>(x)[i] = events[i].x;
            static_cast<uint16_t*>(y)[i] = events[i].y;
            static_cast<uint8_t*>(p)[i] = events[i].p;
            // The label goes out as its bare enum number, the same number that labelledCounts uses
            // as an index, so JavaScript code that names the labels depends on the enum's order.
            static_cast<uint8_t*>(l)[i] = static_cast<uint8_t>(labels[i]);
        }
        return out.value();
    });
}

// toolDescriptions(camera) -> [{ tool, description, params: [{ name, label, description }] }]
// The texts the default tools of that camera setup carry for their
// parameters (registered descriptors, else the basic map), which the
// module's listing leaves out.
napi_value toolDescriptions(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        auto args = getArgs(env, info, 1);
        requireArgs(args, 1, "toolDescriptions(camera)");
        auto stream = labelledStream(env, args[0], nullptr);
        napi_value tools = nullptr;
        napi_create_array(env, &tools);
        uint32_t t = 0;
        for (const brevoxa::ToolInfo& toolInfo : stream->tools()) {
            auto tool = stream->tool(toolInfo.type);
            // A listed tool may have no object behind it. It is skipped without advancing t, so
            // the returned array has no holes.
            if (!tool) continue;
            napi_value params = nullptr;
            napi_create_array(env, &params);
            uint32_t i = 0;
            // The lambda shares i and params by reference, so whichever of the two sources below
            // is used fills the array from index 0 without gaps.
            auto add = [&](const std::string& name, const std::string& label, const std::string& description) {
                napi_set_element(env, params, i++,
                                 ObjectBuilder(env)
                                     .string("name", name)
                                     .string("label", label)
                                     .string("description", description)
                                     .value());
            };
            // The two sources are never mixed: a single registered descriptor is enough for the
            // basic map to be left out entirely.
            if (!tool->descriptors().empty()) {
                for (const brevoxa::ParamDescriptor& d : tool->descriptors()) add(d.name, d.label, d.description);
            } else {
                for (const auto& [name, basic] : tool->getParametersInfo()) add(name, basic.label, basic.description);
            }
            napi_set_element(env, tools, t++,
                             ObjectBuilder(env)
                                 .string("tool", toolInfo.name)
                                 .string("description", toolInfo.description)
                                 .set("params", params)
                                 .value());
        }
        return tools;
    });
}

napi_value init(napi_env env, napi_value exports) {
    // One row per export, with the JavaScript name beside its callback. A new function needs only
    // its row here, since the loop below creates and attaches each of them.
    const struct {
        const char* name;
        napi_callback callback;
    } table[] = {
        {"resetWorld", resetWorld},
        {"setSimulatedCameras", setSimulatedCameras},
        {"attachScriptedCamera", attachScriptedCamera},
        {"deliverBatch", deliverBatch},
        {"deliverStatistics", deliverStatistics},
        {"setFault", setFault},
        {"clearFaults", clearFaults},
        {"callLog", callLog},
        {"clearCallLogs", clearCallLogs},
        {"setCameraTools", setCameraTools},
        {"writeFixtureRecording", writeFixtureRecording},
        {"writeAedat4Recording", writeAedat4Recording},
        {"setReaderFault", setReaderFault},
        {"clearReaderFaults", clearReaderFaults},
        {"readRecording", readRecording},
        {"labelledCounts", labelledCounts},
        {"labelledEvents", labelledEvents},
        {"toolDescriptions", toolDescriptions},
    };
    for (const auto& entry : table) {
        napi_value function = nullptr;
        // The name is passed to the function object as well, so it shows in JavaScript stack
        // traces. The callbacks get no data pointer, as none of them keeps state of its own.
        napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, nullptr, &function);
        napi_set_named_property(env, exports, entry.name, function);
    }
    return exports;
}

}  // namespace

// Registers init as the function Node.js calls when the addon is loaded; node-gyp defines the
// module name from the build target.
NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
