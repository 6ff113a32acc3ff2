// "listParams" and "setParam": the camera's parameters under public names.
// The entries and the search are built in core/params_logic; this unit reads
// the arguments, holds cameraMutex and turns the entries into JavaScript.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/params_logic.h"
#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"

namespace brevoxa_native {

namespace {

// Keeps the order of the texts; an empty vector gives an empty array, not null.
napi_value stringArray(napi_env env, const std::vector<std::string>& texts) {
    napi_value array = nullptr;
    napi_create_array_with_length(env, texts.size(), &array);
    for (size_t i = 0; i < texts.size(); ++i)
        napi_set_element(env, array, static_cast<uint32_t>(i), makeString(env, texts[i]));
    return array;
}

// Picks the JavaScript type from the alternative the variant holds at run time, while the branches
// themselves are chosen at compile time.
napi_value entryValueToJs(napi_env env, const params::EntryValue& value) {
    return std::visit(
        [env](const auto& item) -> napi_value {
            using T = std::decay_t<decltype(item)>;
            // The last branch takes whatever is not a double, bool or string and passes it as a
            // list of strings. A new alternative of another type needs its own branch, or this
            // stops compiling.
            if constexpr (std::is_same_v<T, double>)
                return makeDouble(env, item);
            else if constexpr (std::is_same_v<T, bool>)
                return makeBool(env, item);
            else if constexpr (std::is_same_v<T, std::string>)
                return makeString(env, item);
            else
                return stringArray(env, item);
        },
        value);
}

// Properties are set in the entry's order, and if a key occurs twice the later value replaces the
// earlier one.
napi_value entryToJs(napi_env env, const params::ParamEntry& entry) {
    ObjectBuilder object(env);
    for (const params::EntryProperty& property : entry)
        object.set(property.key.c_str(), entryValueToJs(env, property.value));
    return object.value();
}

// Builds the entry of one registered parameter and stores it at index.
// The caller holds cameraMutex; the shared pointer keeps the tool alive.
void addRegisteredParamDescriptor(napi_env env, napi_value array, uint32_t index, const std::string& toolName,
                                  std::shared_ptr<brevoxa::CameraTool> tool,
                                  const brevoxa::ParamDescriptor& descriptor) {
    napi_set_element(env, array, index, entryToJs(env, params::registeredParamEntry(toolName, *tool, descriptor)));
}

}  // namespace

// cameraMutex is held for the whole walk, so the camera cannot be replaced by another holder of
// that lock while its entries are built.
napi_value jsListParams(napi_env env, napi_callback_info) {
    return guarded(env, [&]() -> napi_value {
        std::lock_guard<std::mutex> lock(g_state.cameraArea.cameraMutex);
        napi_value array = nullptr;
        napi_create_array(env, &array);
        // With no camera open the list is empty; that is not an error.
        if (!g_state.cameraArea.camera) return array;
        params::ParamListingSink sink;
        // Both callbacks write into the same array at the index they are handed, so the walk
        // decides the numbering. They capture locals by reference and must not be kept beyond this
        // call.
        sink.registered = [&](uint32_t index, const std::string& toolName,
                              const std::shared_ptr<brevoxa::CameraTool>& tool,
                              const brevoxa::ParamDescriptor& descriptor) {
            addRegisteredParamDescriptor(env, array, index, toolName, tool, descriptor);
        };
        sink.basic = [&](uint32_t index, params::ParamEntry entry) {
            napi_set_element(env, array, index, entryToJs(env, entry));
        };
        params::walkParams(*g_state.cameraArea.camera, sink);
        return array;
    });
}

napi_value jsSetParam(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 2);
        // Tested first, because args[1] is read below without a further check.
        if (args.size() < 2) return throwError(env, "setParam requires a parameter name and value");
        // A name that is not a string reads as "" and goes through the same search as any other
        // name.
        const std::string name = valueToString(env, args[0]);
        std::lock_guard<std::mutex> lock(g_state.cameraArea.cameraMutex);
        if (!g_state.cameraArea.camera) return makeBool(env, false);
        const napi_value value = args[1];
        // The value is offered in three readings, and none is made until the setter calls for it.
        // A mismatch gives the default of that reading: for the string "12", number() yields 0 and
        // text() yields "12".
        params::ParamValueSource source;
        source.number = [&] { return valueToDouble(env, value); };
        source.boolean = [&] { return valueToBool(env, value); };
        source.text = [&] { return valueToString(env, value); };
        return makeBool(env, params::setParamByName(*g_state.cameraArea.camera, name, source));
    });
}

}  // namespace brevoxa_native
