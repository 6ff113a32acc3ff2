// Representations of a chunk of events for learning and display: count
// images, time surfaces and voxel grids, as typed arrays in row-major order
// (row 0 the top row of the sensor). lib/recordings.js checks the options
// and documents the definitions; events off the image are left out.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "event_arrays.h"

namespace brevoxa_recordings {

namespace {

using namespace brevoxa_native;

struct Image {
    size_t width = 0, height = 0;

    Image(napi_env env, napi_value w, napi_value h)
        : width(static_cast<size_t>(numberArg(env, w))), height(static_cast<size_t>(numberArg(env, h))) {}
    size_t pixels() const { return width * height; }
    bool holds(uint16_t x, uint16_t y) const { return x < width && y < height; }
    size_t at(uint16_t x, uint16_t y) const { return static_cast<size_t>(y) * width + x; }
};

// The counting loop, one per mode so the polarity test leaves the loop.
template <int Mode>
void count(const EventArrays& in, const Image& image, uint32_t* counts) {
    for (size_t i = 0; i < in.n; ++i) {
        const uint16_t x = in.x[i], y = in.y[i];
        const bool on = in.p[i] != 0;
        if (!image.holds(x, y) || (Mode == 1 && !on) || (Mode == 2 && on)) continue;
        uint32_t& c = counts[(Mode == 3 && on ? image.pixels() : 0) + image.at(x, y)];
        c += c != UINT32_MAX;
    }
}

// countImage(t, x, y, p, width, height, mode) -> Uint32Array
// mode 0: every event; 1: on events (p != 0) only; 2: off events only;
// 3: two channels, off then on (channel p).
napi_value countImage(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 7);
        if (args.size() < 7) throw std::runtime_error("countImage needs events, a size and a mode");
        const EventArrays in(env, args.data());
        const Image image(env, args[4], args[5]);
        const int mode = static_cast<int>(numberArg(env, args[6]));
        const size_t cells = (mode == 3 ? 2 : 1) * image.pixels();
        uint32_t* counts = nullptr;
        napi_value out = newTypedArray(env, napi_uint32_array, cells, &counts);
        std::fill(counts, counts + cells, 0u);
        switch (mode) {
            case 1: count<1>(in, image, counts); break;
            case 2: count<2>(in, image, counts); break;
            case 3: count<3>(in, image, counts); break;
            default: count<0>(in, image, counts);
        }
        return out;
    });
}

// timeSurface(t, x, y, p, width, height, atUs, tauUs, split) -> Float32Array
// exp(-(atUs - last) / tauUs) of each pixel's latest event at or before
// atUs, 0 where it has none; split: two channels, off then on.
napi_value timeSurface(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 9);
        if (args.size() < 9) throw std::runtime_error("timeSurface needs events, a size, a time, a tau and a split");
        const EventArrays in(env, args.data());
        const Image image(env, args[4], args[5]);
        const double atUs = numberArg(env, args[6]);
        const double tauUs = numberArg(env, args[7]);
        const bool split = valueToBool(env, args[8]);
        const size_t cells = (split ? 2 : 1) * image.pixels();
        constexpr double kNone = -std::numeric_limits<double>::infinity();
        std::vector<double> last(cells, kNone);
        for (size_t i = 0; i < in.n; ++i) {
            const double t = in.t[i];
            if (!(t <= atUs) || !image.holds(in.x[i], in.y[i])) continue;
            const size_t channel = split && in.p[i] != 0 ? image.pixels() : 0;
            double& l = last[channel + image.at(in.x[i], in.y[i])];
            l = std::max(l, t);
        }
        float* surface = nullptr;
        napi_value out = newTypedArray(env, napi_float32_array, cells, &surface);
        for (size_t k = 0; k < cells; ++k)
            surface[k] = last[k] == kNone ? 0.0f : static_cast<float>(std::exp(-(atUs - last[k]) / tauUs));
        return out;
    });
}

// voxelGrid(t, x, y, p, width, height, bins, fromUs, toUs) -> Float32Array
// of bins x height x width: each event with fromUs <= t <= toUs adds its
// polarity (+1 on, -1 off) to the two bins either side of
// t* = (bins - 1)(t - fromUs) / (toUs - fromUs), weighted 1 - |b - t*|
// (t* = 0 when toUs equals fromUs).
napi_value voxelGrid(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 9);
        if (args.size() < 9) throw std::runtime_error("voxelGrid needs events, a size, bins and a time range");
        const EventArrays in(env, args.data());
        const Image image(env, args[4], args[5]);
        const auto bins = static_cast<size_t>(numberArg(env, args[6]));
        const double fromUs = numberArg(env, args[7]);
        const double toUs = numberArg(env, args[8]);
        const size_t cells = bins * image.pixels();
        float* grid = nullptr;
        napi_value out = newTypedArray(env, napi_float32_array, cells, &grid);
        std::fill(grid, grid + cells, 0.0f);
        const double span = toUs - fromUs, last = static_cast<double>(bins - 1);
        for (size_t i = 0; i < in.n; ++i) {
            const double t = in.t[i];
            if (!(t >= fromUs && t <= toUs) || !image.holds(in.x[i], in.y[i])) continue;
            const double at = span > 0 ? last * (t - fromUs) / span : 0.0;
            const auto lower = std::min(static_cast<size_t>(at), bins - 1);
            const double upperWeight = at - static_cast<double>(lower);
            const float polarity = in.p[i] != 0 ? 1.0f : -1.0f;
            float* cell = grid + lower * image.pixels() + image.at(in.x[i], in.y[i]);
            cell[0] += polarity * static_cast<float>(1.0 - upperWeight);
            if (upperWeight > 0 && lower + 1 < bins) cell[image.pixels()] += polarity * static_cast<float>(upperWeight);
        }
        return out;
    });
}

}  // namespace

void defineRepresentations(napi_env env, napi_value exports) {
    const napi_property_descriptor functions[] = {
        {"countImage", nullptr, countImage, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"timeSurface", nullptr, timeSurface, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"voxelGrid", nullptr, voxelGrid, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(functions) / sizeof(functions[0]), functions);
}

}  // namespace brevoxa_recordings
