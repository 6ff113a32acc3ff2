// The driver's event filters over recordings: a filter handle runs region,
// hot pixel mask, refractory period and activity filter on chunk after
// chunk, in the camera's order and with the camera's own filter code, its
// per-pixel state carried from one chunk to the next. Times stay the file's.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_arrays.h"
#include "sim/event_filters.h"

namespace brevoxa_recordings {

namespace {

using namespace brevoxa_native;
using brevoxa::Event2D;
namespace drv = brevoxa::driver;

constexpr double kMaxUs = 9007199254740992.0;  // 2^53

// A time for a message: whole numbers without a fraction.
std::string timeText(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", t);
    return text;
}

struct FilterChain {
    uint16_t width = 0, height = 0;
    std::optional<drv::RegionRule> region;
    drv::HotPixelFilter hotPixels;
    drv::RefractoryFilter refractory;
    drv::ActivityFilter activity;
    double lastT = 0;  // events come in time order across chunks
    std::vector<Event2D> staged;
};

void finalizeChain(napi_env, void* data, void*) { delete static_cast<FilterChain*>(data); }

FilterChain* chainOf(napi_env env, napi_value value) {
    void* data = nullptr;
    if (typeOf(env, value) != napi_external || napi_get_value_external(env, value, &data) != napi_ok || !data)
        throw std::runtime_error("not an event filter");
    return static_cast<FilterChain*>(data);
}

// Pixels y * width + x from a Uint32Array.
std::vector<uint32_t> pixelsOf(napi_env env, napi_value value) {
    size_t n = 0;
    const uint32_t* data = typedArrayIn<uint32_t>(env, value, napi_uint32_array, n, "the hot pixel mask");
    return std::vector<uint32_t>(data, data + n);
}

napi_value pixelArray(napi_env env, const std::vector<uint32_t>& pixels) {
    uint32_t* out = nullptr;
    napi_value array = newTypedArray(env, napi_uint32_array, pixels.size(), &out);
    std::copy(pixels.begin(), pixels.end(), out);
    return array;
}

// Copies the chunk's events that lie in the region to chain.staged and
// returns their count. Each time is checked first: whole microseconds up to
// 2^53 and, when ordered, in order from lastT (which then moves to the last
// one), else from 0. Nothing of the filters changes, so a refused chunk
// leaves them as they were.
size_t stage(FilterChain& chain, const EventArrays& in, double& lastT, bool ordered) {
    // Grown to the largest chunk and kept: storage written afresh for each
    // chunk would cost more than the filters.
    if (chain.staged.size() < in.n) chain.staged.resize(in.n);
    Event2D* out = chain.staged.data();
    double last = ordered ? lastT : 0;
    size_t kept = 0;
    for (size_t i = 0; i < in.n; ++i) {
        const double t = in.t[i];
        // In range first, so the conversion is defined (and needs no libm call).
        if (!(t >= last) || t > kMaxUs || static_cast<double>(static_cast<uint64_t>(t)) != t)
            throw std::runtime_error(
                "event " + std::to_string(i) + " of the chunk: times must be whole microseconds " +
                (ordered ? "up to 2^53 in time order (" + timeText(t) + " after " + timeText(last) + ")"
                         : std::string("from 0 to 2^53")));
        if (ordered) last = t;
        const Event2D e{static_cast<uint64_t>(t), in.x[i], in.y[i], in.p[i]};
        out[kept] = e;
        kept += !chain.region || chain.region->keeps(e);
    }
    if (ordered) lastT = last;
    return kept;
}

// create(width, height, region [x, y, w, h] | null, refractoryUs, activityUs,
// mask Uint32Array | null): refractoryUs or activityUs 0 leaves that filter off.
napi_value create(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 6);
        if (args.size() < 6) throw std::runtime_error("filterCreate needs a size, a region, two times and a mask");
        auto chain = std::make_unique<FilterChain>();
        chain->width = static_cast<uint16_t>(numberArg(env, args[0]));
        chain->height = static_cast<uint16_t>(numberArg(env, args[1]));
        if (typeOf(env, args[2]) == napi_object) {
            double r[4] = {};
            for (uint32_t k = 0; k < 4; ++k) {
                napi_value v = nullptr;
                napi_get_element(env, args[2], k, &v);
                r[k] = numberArg(env, v);
            }
            chain->region = drv::RegionRule{static_cast<int64_t>(r[0]), static_cast<int64_t>(r[1]),
                                            static_cast<int64_t>(r[2]), static_cast<int64_t>(r[3]), false};
        }
        const auto refractoryUs = static_cast<uint32_t>(numberArg(env, args[3]));
        const auto activityUs = static_cast<uint32_t>(numberArg(env, args[4]));
        const uint16_t w = chain->width, h = chain->height;
        chain->refractory.configure(refractoryUs != 0, refractoryUs, w, h);
        chain->activity.configure(activityUs != 0, activityUs, w, h);
        chain->hotPixels.configure(true, w, h);
        if (typeOf(env, args[5]) == napi_object) chain->hotPixels.setMask(pixelsOf(env, args[5]));
        napi_value external = nullptr;
        napi_create_external(env, chain.release(), finalizeChain, nullptr, &external);
        return external;
    });
}

// apply(handle, t, x, y, p) -> [t, x, y, p] of the events that pass.
napi_value apply(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 5);
        if (args.size() < 5) throw std::runtime_error("filterApply needs a filter and a chunk");
        FilterChain& chain = *chainOf(env, args[0]);
        const EventArrays in(env, args.data() + 1);
        size_t n = stage(chain, in, chain.lastT, true);
        std::vector<Event2D>& events = chain.staged;
        n = chain.hotPixels.apply(events.data(), n);
        n = chain.refractory.apply(events.data(), n);
        n = chain.activity.apply(events.data(), n);
        double* t = nullptr;
        uint16_t *x = nullptr, *y = nullptr;
        uint8_t* p = nullptr;
        napi_value out = nullptr;
        napi_create_array_with_length(env, 4, &out);
        napi_set_element(env, out, 0, newTypedArray(env, napi_float64_array, n, &t));
        napi_set_element(env, out, 1, newTypedArray(env, napi_uint16_array, n, &x));
        napi_set_element(env, out, 2, newTypedArray(env, napi_uint16_array, n, &y));
        napi_set_element(env, out, 3, newTypedArray(env, napi_uint8_array, n, &p));
        for (size_t i = 0; i < n; ++i) {
            t[i] = static_cast<double>(events[i].t);
            x[i] = events[i].x;
            y[i] = events[i].y;
            p[i] = events[i].p;
        }
        return out;
    });
}

// learn(handle, t, x, y, p): counts the chunk's events inside the region
// for the hot pixel mask, in any order; finishLearning ends the run.
napi_value learn(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 5);
        if (args.size() < 5) throw std::runtime_error("filterLearn needs a filter and a chunk");
        FilterChain& chain = *chainOf(env, args[0]);
        const EventArrays in(env, args.data() + 1);
        // Learning takes the chunk's events in any order.
        double unused = 0;
        const size_t n = stage(chain, in, unused, false);
        if (!chain.hotPixels.learning()) chain.hotPixels.startLearning(0, UINT64_MAX);
        chain.hotPixels.learn(chain.staged.data(), n);
        return makeUndefined(env);
    });
}

// finishLearning(handle, factor) -> the hot pixels (y * width + x,
// ascending), which become the mask; none learnt, none masked.
napi_value finishLearning(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.size() < 2) throw std::runtime_error("filterFinishLearning needs a filter and a factor");
        FilterChain& chain = *chainOf(env, args[0]);
        const auto factor = static_cast<float>(numberArg(env, args[1]));
        std::vector<uint32_t> hot = chain.hotPixels.finishLearning(factor);
        chain.hotPixels.setMask(hot);
        return pixelArray(env, hot);
    });
}

// setMask(handle, pixels Uint32Array): replaces the hot pixel mask.
napi_value setMask(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.size() < 2) throw std::runtime_error("filterSetMask needs a filter and pixels");
        chainOf(env, args[0])->hotPixels.setMask(pixelsOf(env, args[1]));
        return makeUndefined(env);
    });
}

}  // namespace

void defineFilters(napi_env env, napi_value exports) {
    const napi_property_descriptor functions[] = {
        {"filterCreate", nullptr, create, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"filterApply", nullptr, apply, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"filterLearn", nullptr, learn, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"filterFinishLearning", nullptr, finishLearning, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"filterSetMask", nullptr, setMask, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(functions) / sizeof(functions[0]), functions);
}

}  // namespace brevoxa_recordings
