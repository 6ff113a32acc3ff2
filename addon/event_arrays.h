// Typed arrays in and out of the recordings addon's event functions: chunks
// come as parallel arrays (t Float64Array, x and y Uint16Array, p Uint8Array)
// that lib/ has already checked for type and length.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "napi_helpers.h"

namespace brevoxa_recordings {

// A new typed array of count elements; data points at its storage.
template <typename T>
napi_value newTypedArray(napi_env env, napi_typedarray_type type, size_t count, T** data) {
    napi_value buffer = nullptr, array = nullptr;
    void* raw = nullptr;
    if (napi_create_arraybuffer(env, count * sizeof(T), &raw, &buffer) != napi_ok ||
        napi_create_typedarray(env, type, count, buffer, 0, &array) != napi_ok)
        throw std::runtime_error("out of memory for " + std::to_string(count) + " elements");
    *data = static_cast<T*>(raw);
    return array;
}

// The elements of a typed array argument of the expected type.
template <typename T>
const T* typedArrayIn(napi_env env, napi_value value, napi_typedarray_type expected, size_t& length, const char* what) {
    bool is = false;
    napi_is_typedarray(env, value, &is);
    napi_typedarray_type type = napi_int8_array;
    void* data = nullptr;
    length = 0;
    if (is) napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
    if (!is || type != expected) throw std::runtime_error(std::string(what) + " is not a typed array of its type");
    return static_cast<const T*>(data);
}

// The four arrays of a chunk, from args[first] on.
struct EventArrays {
    const double* t = nullptr;
    const uint16_t* x = nullptr;
    const uint16_t* y = nullptr;
    const uint8_t* p = nullptr;
    size_t n = 0;

    EventArrays(napi_env env, const napi_value* args) {
        size_t nx = 0, ny = 0, np = 0;
        t = typedArrayIn<double>(env, args[0], napi_float64_array, n, "t");
        x = typedArrayIn<uint16_t>(env, args[1], napi_uint16_array, nx, "x");
        y = typedArrayIn<uint16_t>(env, args[2], napi_uint16_array, ny, "y");
        p = typedArrayIn<uint8_t>(env, args[3], napi_uint8_array, np, "p");
        if (nx != n || ny != n || np != n) throw std::runtime_error("t, x, y and p must have the same length");
    }
};

// A number argument that lib/ has checked.
inline double numberArg(napi_env env, napi_value value) {
    if (brevoxa_native::typeOf(env, value) != napi_number) throw std::runtime_error("a number is expected");
    return brevoxa_native::valueToDouble(env, value);
}

// What each unit adds to the addon's exports.
void defineFilters(napi_env env, napi_value exports);
void defineRepresentations(napi_env env, napi_value exports);
void defineFramePainter(napi_env env, napi_value exports);
void defineTimelines(napi_env env, napi_value exports);

}  // namespace brevoxa_recordings
