// The boundary between JavaScript and the module: argument reading, result
// building and the error convention shared by every exported function.
#pragma once

#include <node_api.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brevoxa_native {

// Arguments actually passed, at most `requested` of them read; the vector's
// size is the number the caller passed (surplus entries are null handles).
inline std::vector<napi_value> getArgs(napi_env env, napi_callback_info info, size_t requested) {
    std::vector<napi_value> args(requested, nullptr);
    size_t count = requested;
    napi_get_cb_info(env, info, &count, args.data(), nullptr, nullptr);
    args.resize(count);
    return args;
}

// UTF-8 text of a string value; any other value reads as "".
inline std::string valueToString(napi_env env, napi_value value) {
    size_t length = 0;
    napi_get_value_string_utf8(env, value, nullptr, 0, &length);
    std::string text(length + 1, '\0');
    size_t copied = 0;
    napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied);
    text.resize(copied);
    return text;
}

// A number value; any other value reads as 0.
inline double valueToDouble(napi_env env, napi_value value) {
    double number = 0.0;
    napi_get_value_double(env, value, &number);
    return number;
}

inline bool valueToBool(napi_env env, napi_value value) {
    bool flag = false;
    napi_get_value_bool(env, value, &flag);
    return flag;
}

inline napi_valuetype typeOf(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    return type;
}

// Truncates toward zero into [0, 2^64 - 1]: NaN, zero and negative values
// give 0, values at or beyond 2^64 and +infinity give the largest value.
inline uint64_t saturatingToU64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

inline napi_value makeDouble(napi_env env, double value) {
    napi_value result = nullptr;
    napi_create_double(env, value, &result);
    return result;
}

inline napi_value makeBool(napi_env env, bool value) {
    napi_value result = nullptr;
    napi_get_boolean(env, value, &result);
    return result;
}

inline napi_value makeString(napi_env env, const std::string& text) {
    napi_value result = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &result);
    return result;
}

inline napi_value makeNull(napi_env env) {
    napi_value result = nullptr;
    napi_get_null(env, &result);
    return result;
}

inline napi_value makeUndefined(napi_env env) {
    napi_value result = nullptr;
    napi_get_undefined(env, &result);
    return result;
}

// A new ArrayBuffer holding a copy of the bytes.
inline napi_value makeArrayBufferCopy(napi_env env, const std::vector<uint8_t>& bytes) {
    void* data = nullptr;
    napi_value result = nullptr;
    napi_create_arraybuffer(env, bytes.size(), &data, &result);
    if (data != nullptr && !bytes.empty()) std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(data));
    return result;
}

// Builds an object with its keys in the order they are set.
class ObjectBuilder {
public:
    explicit ObjectBuilder(napi_env env) : env_(env) { napi_create_object(env_, &object_); }
    ObjectBuilder& set(const char* key, napi_value value) {
        napi_set_named_property(env_, object_, key, value);
        return *this;
    }
    ObjectBuilder& number(const char* key, double value) { return set(key, makeDouble(env_, value)); }
    ObjectBuilder& boolean(const char* key, bool value) { return set(key, makeBool(env_, value)); }
    ObjectBuilder& string(const char* key, const std::string& value) { return set(key, makeString(env_, value)); }
    napi_value value() const { return object_; }

private:
    napi_env env_;
    napi_value object_ = nullptr;
};

// A thread-safe function that calls `callback` with a fraction done (0 to
// 1), from any thread through reportFraction(); released by the owner with
// napi_release_threadsafe_function. Throws "cannot follow <what>'s
// progress" when it cannot be made.
inline napi_threadsafe_function makeFractionReporter(napi_env env, napi_value callback, const char* name,
                                                     const char* what) {
    napi_threadsafe_function report = nullptr;
    if (napi_create_threadsafe_function(
            env, callback, nullptr, makeString(env, name), 0, 1, nullptr, nullptr, nullptr,
            [](napi_env env, napi_value js, void*, void* data) {
                std::unique_ptr<double> fraction(static_cast<double*>(data));
                if (!env || !js) return;
                napi_value arg = nullptr, undefined = nullptr;
                napi_create_double(env, *fraction, &arg);
                napi_get_undefined(env, &undefined);
                napi_call_function(env, undefined, js, 1, &arg, nullptr);
            },
            &report) != napi_ok)
        throw std::runtime_error(std::string("cannot follow ") + what + "'s progress");
    return report;
}

// Queued without blocking; dropped when the queue is closing.
inline void reportFraction(napi_threadsafe_function report, double fraction) {
    auto* f = new double(fraction);
    if (napi_call_threadsafe_function(report, f, napi_tsfn_nonblocking) != napi_ok) delete f;
}

// The frame formats: polarity frames, and the live decay picture
// (core/live_pixels.h).
inline const std::string kPolarityFormat = "luma8-polarity";
inline const std::string kDecayFormat = "luma8-decay";

// The frame object of the live and the playback frame queries: a new
// ArrayBuffer holding a copy of the frame.
inline napi_value makeFrameObject(napi_env env, uint16_t width, uint16_t height, uint64_t sequence,
                                  uint64_t timestampUs, const std::vector<uint8_t>& pixels,
                                  const std::string& format = kPolarityFormat) {
    return ObjectBuilder(env)
        .number("width", width)
        .number("height", height)
        .number("sequence", static_cast<double>(sequence))
        .number("timestampUs", static_cast<double>(timestampUs))
        .string("format", format)
        .set("buffer", makeArrayBufferCopy(env, pixels))
        .value();
}

// Throws a plain Error (no code) with the message; the caller then returns
// undefined. The message is passed with its length, so text after a NUL byte
// (from a path, say) is not cut off.
inline napi_value throwError(napi_env env, const std::string& message) {
    napi_value error = nullptr;
    napi_create_error(env, nullptr, makeString(env, message), &error);
    napi_throw(env, error);
    return makeUndefined(env);
}

// The message of an Error made from an exception that is not a
// std::exception (an SDK may throw any value).
constexpr const char* kUnknownExceptionMessage = "unknown native exception";

// Runs the body of an exported function; a std::exception becomes a
// JavaScript Error carrying its what() text, any other exception an Error
// with kUnknownExceptionMessage (none may reach the host: it would abort the
// process), and the result is undefined. Locks taken inside the body are
// released before the error is thrown.
template <typename Body>
napi_value guarded(napi_env env, Body&& body) {
    std::string message;
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = kUnknownExceptionMessage;
    }
    return throwError(env, message);
}

}  // namespace brevoxa_native
