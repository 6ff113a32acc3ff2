// "setLiveAccumulation", "getLiveAccumulation", "getLivePixelInfo",
// "getLiveWindowPixels" and "getPlaybackPixelInfo": the live publish window,
// the decay picture and the pixel readout of live and playback frames. The
// records are in core/live_pixels, the playback readout in
// state/playback_pixels.
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exports.h"
#include "napi_helpers.h"
#include "runtime_state.h"
#include "state/playback_pixels.h"

namespace brevoxa_native {

namespace {

// Leaves a TypeError pending and returns undefined, so an exported function can return this result
// directly. JavaScript sees the exception, not the value. Used for an argument of the wrong kind.
napi_value throwTypeError(napi_env env, const std::string& message) {
    napi_throw_type_error(env, nullptr, message.c_str());
    return makeUndefined(env);
}

// The counterpart for a value of the right kind that lies outside its limits.
napi_value throwRangeError(napi_env env, const std::string& message) {
    napi_throw_range_error(env, nullptr, message.c_str());
    return makeUndefined(env);
}

// The type is tested first because valueToDouble reads a non-number as 0, which would pass as
// whole. NaN and the infinities fail, 3.0 passes and 3.5 does not. Negative whole numbers pass, so
// the range is left to the caller.
bool isWholeNumber(napi_env env, napi_value value) {
    if (typeOf(env, value) != napi_number) return false;
    const double number = valueToDouble(env, value);
    return std::isfinite(number) && std::floor(number) == number;
}

std::string numberText(double value) {
    // Whole numbers print without decimals, so 5000001 gives "5000001" while 2.5 gives "2.500000".
    // The 1e15 bound keeps the cast well inside long long; larger values, NaN and the infinities
    // take the other path.
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}

// null keeps "no value" apart from a real time of 0. The conversion to double is exact up to 2^53.
napi_value uintOrNull(napi_env env, bool has, uint64_t value) {
    return has ? makeDouble(env, static_cast<double>(value)) : makeNull(env);
}

// Reads the frame area, so the caller holds frameMutex. That also keeps the sequence and both
// times from the same frame.
napi_value accumulationObject(napi_env env, const LiveAccumulation& settings, const LiveFrames& frames) {
    // An empty latestFrame means nothing is published; the sequence then reads 0 and both times
    // null, whatever the other frame fields hold.
    const bool published = !frames.latestFrame.empty();
    return ObjectBuilder(env)
        .number("windowUs", static_cast<double>(settings.windowUs))
        .boolean("decay", settings.decay)
        .boolean("pixelInfo", settings.pixelInfo)
        .number("sequence", static_cast<double>(published ? frames.latestFrameSequence : 0))
        .set("startUs", uintOrNull(env, published, frames.latestFrameStartUs))
        .set("endUs", uintOrNull(env, published, frames.latestFrameTimestampUs))
        .value();
}

// The pixel (x, y) of a readout call, checked against a width x height
// frame; empty after throwing.
std::optional<std::pair<uint16_t, uint16_t>> pixelArgs(napi_env env, napi_callback_info info, const char* name,
                                                       uint32_t width, uint32_t height) {
    // Checks run from kind to range, and each failure leaves one exception pending. A caller that
    // gets an empty result must return at once without throwing again.
    const std::vector<napi_value> args = getArgs(env, info, 2);
    if (args.size() < 2 || !isWholeNumber(env, args[0]) || !isWholeNumber(env, args[1])) {
        throwTypeError(env, std::string(name) + " requires a pixel's column and row as whole numbers");
        return std::nullopt;
    }
    const double x = valueToDouble(env, args[0]);
    const double y = valueToDouble(env, args[1]);
    // Tested before the bounds, since with a zero-sized frame any pixel would otherwise be
    // reported as lying outside a 0 x 0 frame.
    if (width == 0 || height == 0) {
        throwRangeError(env, std::string(name) + ": there is no frame to read a pixel of");
        return std::nullopt;
    }
    // Compared as doubles, before the casts below, because converting a double that does not fit
    // uint16_t is undefined. In a 640 wide frame column 639 passes and 640 throws.
    if (x < 0 || y < 0 || x >= width || y >= height) {
        throwRangeError(env, std::string(name) + ": pixel (" + numberText(x) + ", " + numberText(y) +
                                 ") lies outside the " + std::to_string(width) + " x " + std::to_string(height) +
                                 " frame");
        return std::nullopt;
    }
    return std::make_pair(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
}

// Returns the builder it was given, so the caller can chain its own frame fields after these.
// hasLast governs both last fields: without an event they are null together, otherwise the
// polarity is 1 for on and 0 for off.
ObjectBuilder& pixelFields(ObjectBuilder& object, napi_env env, uint16_t x, uint16_t y, const PixelInfo& pixel) {
    return object.number("x", x)
        .number("y", y)
        .number("on", pixel.on)
        .number("off", pixel.off)
        .set("lastUs", uintOrNull(env, pixel.hasLast, pixel.lastUs))
        .set("lastPolarity", pixel.hasLast ? makeDouble(env, pixel.lastOn ? 1 : 0) : makeNull(env));
}

// T must have the element size that type stands for, since the buffer is sized as count *
// sizeof(T) bytes. The pointer handed back leads into memory owned by the JavaScript buffer, so it
// is never freed here and is meant for filling within the same call.
template <typename T>
napi_value typedArrayOf(napi_env env, napi_typedarray_type type, size_t count, T** data) {
    // Stays null when the buffer cannot be made, which is how the caller detects the failure.
    void* bytes = nullptr;
    napi_value buffer = nullptr;
    napi_value array = nullptr;
    napi_create_arraybuffer(env, count * sizeof(T), &bytes, &buffer);
    napi_create_typedarray(env, type, count, buffer, 0, &array);
    *data = static_cast<T*>(bytes);
    return array;
}

// getLiveWindowPixels' lastPolarity where a pixel saw no event.
constexpr uint8_t kNoPolarity = 255;

constexpr const char* kOptionsMessage =
    "setLiveAccumulation requires an options object { windowUs, decay, pixelInfo } (each optional)";

}  // namespace

// Changes only the options that are given: the current settings are copied, the copy is edited and
// checked, and the whole copy is applied at the end. A throw on the way leaves the live settings
// as they were.
napi_value jsSetLiveAccumulation(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        const std::vector<napi_value> args = getArgs(env, info, 1);
        bool isArray = false;
        if (!args.empty()) napi_is_array(env, args[0], &isArray);
        // Node-API reports an array as an object, hence the separate array test. A JavaScript null
        // has its own type and is rejected here too.
        if (args.empty() || typeOf(env, args[0]) != napi_object || isArray) return throwTypeError(env, kOptionsMessage);
        const napi_value options = args[0];
        napi_value keys = nullptr;
        napi_get_property_names(env, options, &keys);
        uint32_t count = 0;
        napi_get_array_length(env, keys, &count);
        // An unknown key is an error, so a misspelling such as "windowUS" throws instead of
        // silently leaving the window unchanged.
        for (uint32_t i = 0; i < count; ++i) {
            napi_value key = nullptr;
            napi_get_element(env, keys, i, &key);
            const std::string name = valueToString(env, key);
            if (name != "windowUs" && name != "decay" && name != "pixelInfo")
                return throwTypeError(env, "setLiveAccumulation: unknown option \"" + name.substr(0, 60) +
                                               "\" (the options are windowUs, decay and pixelInfo)");
        }
        // A missing key and one set to undefined both mean "keep the current value". null does
        // not: it is returned as a value and then fails the type check of its option.
        const auto option = [&](const char* name) -> std::optional<napi_value> {
            bool has = false;
            napi_has_named_property(env, options, name, &has);
            if (!has) return std::nullopt;
            napi_value value = nullptr;
            napi_get_named_property(env, options, name, &value);
            if (typeOf(env, value) == napi_undefined) return std::nullopt;
            return value;
        };
        LiveFrames& frames = g_state.frameArea;
        LiveAccumulation settings;
        {
            // The lock covers only the copy. Reading an option can run a JavaScript getter, and if
            // that getter called another live function while frameMutex was held, this thread
            // would block on its own lock.
            std::lock_guard<std::mutex> lock(frames.frameMutex);
            settings = liveAccumulationLocked(frames);
        }
        // Every option is checked before any is applied.
        if (const std::optional<napi_value> value = option("windowUs")) {
            if (!isWholeNumber(env, *value))
                return throwTypeError(env, "setLiveAccumulation: windowUs must be a whole number of microseconds");
            const double us = valueToDouble(env, *value);
            // Both limits are themselves accepted. The test is made on the double, so a negative
            // or huge number never reaches the unsigned cast.
            if (us < static_cast<double>(kLiveWindowMinUs) || us > static_cast<double>(kLiveWindowMaxUs))
                return throwRangeError(
                    env,
                    "setLiveAccumulation: windowUs must be from 10 (10 us) to 5000000 (5 s), not " + numberText(us));
            settings.windowUs = static_cast<uint64_t>(us);
        }
        // field points into the local settings, so a valid decay followed by a bad pixelInfo still
        // changes nothing in the frame area.
        for (const auto& [name, field] :
             {std::make_pair("decay", &settings.decay), std::make_pair("pixelInfo", &settings.pixelInfo)}) {
            if (const std::optional<napi_value> value = option(name)) {
                if (typeOf(env, *value) != napi_boolean)
                    return throwTypeError(env, std::string("setLiveAccumulation: ") + name + " must be true or false");
                *field = valueToBool(env, *value);
            }
        }
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        setLiveAccumulationLocked(frames, settings);
        // The settings are read back under the same lock, so the result shows what is in force
        // after the call.
        return accumulationObject(env, liveAccumulationLocked(frames), frames);
    });
}

napi_value jsGetLiveAccumulation(napi_env env, napi_callback_info) {
    return guarded(env, [&]() -> napi_value {
        LiveFrames& frames = g_state.frameArea;
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        return accumulationObject(env, liveAccumulationLocked(frames), frames);
    });
}

napi_value jsGetLivePixelInfo(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        LiveFrames& frames = g_state.frameArea;
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        // The size is read under the lock that also covers the record lookup, so the frame cannot
        // be resized between the check and the read. Bad coordinates are therefore reported before
        // missing records are.
        const auto pixel = pixelArgs(env, info, "getLivePixelInfo", frames.frameWidth, frames.frameHeight);
        if (!pixel) return makeUndefined(env);
        if (frames.pixels.stamps.empty())
            return throwError(env,
                              "getLivePixelInfo needs the pixel records: setLiveAccumulation({ pixelInfo: true })");
        // Records exist but belong to no published frame yet, which is a normal state and not an
        // error.
        if (!frames.pixels.published || frames.latestFrame.empty()) return makeNull(env);
        const auto [x, y] = *pixel;
        // Records are stored row by row: in a 640 wide frame pixel (3, 2) has index 2 * 640 + 3 =
        // 1283.
        const PixelInfo p = pixelInfoAt(frames.pixels, static_cast<size_t>(y) * frames.frameWidth + x);
        ObjectBuilder object(env);
        pixelFields(object, env, x, y, p)
            .number("sequence", static_cast<double>(frames.latestFrameSequence))
            .number("startUs", static_cast<double>(frames.latestFrameStartUs))
            .number("endUs", static_cast<double>(frames.latestFrameTimestampUs));
        return object.value();
    });
}

napi_value jsGetLiveWindowPixels(napi_env env, napi_callback_info) {
    return guarded(env, [&]() -> napi_value {
        LiveFrames& frames = g_state.frameArea;
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        // Null covers all three cases: no records kept, records not yet published, and no frame.
        if (frames.pixels.stamps.empty() || !frames.pixels.published || frames.latestFrame.empty())
            return makeNull(env);
        const size_t pixels = frames.pixels.stamps.size();
        uint16_t* on = nullptr;
        uint16_t* off = nullptr;
        double* last = nullptr;
        uint8_t* polarity = nullptr;
        const napi_value onArray = typedArrayOf(env, napi_uint16_array, pixels, &on);
        const napi_value offArray = typedArrayOf(env, napi_uint16_array, pixels, &off);
        const napi_value lastArray = typedArrayOf(env, napi_float64_array, pixels, &last);
        const napi_value polarityArray = typedArrayOf(env, napi_uint8_array, pixels, &polarity);
        // Must come before the loop, which writes through all four pointers.
        if (on == nullptr || off == nullptr || last == nullptr || polarity == nullptr)
            return throwError(env, "out of memory");
        for (size_t i = 0; i < pixels; ++i) {
            const PixelInfo p = pixelInfoAt(frames.pixels, i);
            on[i] = static_cast<uint16_t>(p.on);
            off[i] = static_cast<uint16_t>(p.off);
            // A float64 array cannot hold null, so NaN marks a pixel without an event. JavaScript
            // has to test it with Number.isNaN, as NaN never equals itself.
            last[i] = p.hasLast ? static_cast<double>(p.lastUs) : NAN;
            polarity[i] = p.hasLast ? (p.lastOn ? 1 : 0) : kNoPolarity;
        }
        const std::vector<uint8_t>& shown = shownLiveFrameLocked(frames);
        // The lock is still held here, so the picture, the four arrays and the times describe one
        // window.
        return ObjectBuilder(env)
            .number("width", frames.frameWidth)
            .number("height", frames.frameHeight)
            .number("sequence", static_cast<double>(frames.latestFrameSequence))
            .number("startUs", static_cast<double>(frames.latestFrameStartUs))
            .number("endUs", static_cast<double>(frames.latestFrameTimestampUs))
            .string("format", frames.decay ? kDecayFormat : kPolarityFormat)
            .set("buffer", makeArrayBufferCopy(env, shown))
            .set("on", onArray)
            .set("off", offArray)
            .set("lastUs", lastArray)
            .set("lastPolarity", polarityArray)
            .value();
    });
}

napi_value jsGetPlaybackPixelInfo(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        PlaybackArea& area = g_state.playbackArea;
        // Playback has its own session and mutex; frameMutex plays no part in this readout.
        std::lock_guard<std::mutex> lock(area.playbackMutex);
        PlaybackSession& s = area.session;
        const auto pixel = pixelArgs(env, info, "getPlaybackPixelInfo", s.playbackWidth, s.playbackHeight);
        if (!pixel) return makeUndefined(env);
        const auto [x, y] = *pixel;
        const std::optional<PlaybackPixelInfo> found = playbackPixelInfoLocked(s, x, y);
        // Valid coordinates can still give null, when the session has no record to offer for the
        // pixel.
        if (!found) return makeNull(env);
        ObjectBuilder object(env);
        // startUs and endUs bound the window that was counted, while timestampUs is the frame's
        // own time and is reported separately.
        pixelFields(object, env, x, y, found->pixel)
            .number("sequence", static_cast<double>(found->sequence))
            .number("startUs", static_cast<double>(found->fromUs))
            .number("endUs", static_cast<double>(found->toUs))
            .number("timestampUs", static_cast<double>(found->frameTimestampUs));
        return object.value();
    });
}

}  // namespace brevoxa_native
