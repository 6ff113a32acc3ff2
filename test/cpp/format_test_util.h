// Helpers shared by the recording format tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "brevoxa_sim/sim.h"
#include "temp_dir.h"

namespace format_test {

using brevoxa::Event2D;
using brevoxa::EventTriggerIn;

using brevoxa_test::TempDir;

// Compares field by field, so any padding bytes in the struct play no part.
inline bool sameEvent(const Event2D& a, const Event2D& b) {
    return a.t == b.t && a.x == b.x && a.y == b.y && a.p == b.p;
}
// The size check comes first because the loop indexes b by a's length; two empty vectors are
// equal.
inline bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameEvent(a[i], b[i])) return false;
    return true;
}

// Time-ordered events: bursts at one time, gaps of any size, coordinates
// within the sensor (or anywhere, for the wide form).
inline std::vector<Event2D> randomStream(std::mt19937_64& rng, size_t n, uint64_t t0, bool wide = false) {
    std::vector<Event2D> out;
    out.reserve(n);
    uint64_t t = t0;
    for (size_t i = 0; i < n; ++i) {
        // Of the 10000 values of r, 5000 keep the time, 3500 add 1 to 3, 1400 add up to 999, 99
        // add up to 9999 and one adds anything below 2^40.
        uint64_t r = rng() % 10000;
        if (r < 5000)
            t += 0;
        else if (r < 8500)
            t += 1 + rng() % 3;
        else if (r < 9900)
            t += rng() % 1000;
        else if (r < 9999)
            t += rng() % 10000;
        else
            t += rng() % (uint64_t(1) << 40);
        Event2D e{};
        e.t = t;
        // Both forms draw three numbers per event here, so one seed gives the same times, wide or
        // not.
        e.x = uint16_t(wide ? rng() : rng() % 1280);
        e.y = uint16_t(wide ? rng() : rng() % 720);
        e.p = uint8_t(wide ? rng() : rng() % 2);
        out.push_back(e);
    }
    return out;
}

// Needs no sorted input and keeps its order; the window is half-open, so lo is in and hiExclusive
// is out.
inline std::vector<Event2D> filterWindow(const std::vector<Event2D>& all, uint64_t lo, uint64_t hiExclusive) {
    std::vector<Event2D> out;
    for (const Event2D& e : all)
        if (e.t >= lo && e.t < hiExclusive) out.push_back(e);
    return out;
}

// A path that cannot be opened gives an empty vector, with no error.
inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// n may be less than bytes.size(), which writes a cut file, but must not be more.
inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(n));
}

// Reads the whole recording sequentially in steps of durationUs.
inline std::vector<Event2D> readAllSequential(brevoxa::EvFileReader& reader, uint64_t durationUs,
                                              size_t maxSteps = 100000000) {
    std::vector<Event2D> out;
    // There is no seek, so reading starts where the reader stands; maxSteps ends the loop if atEnd
    // never turns true.
    for (size_t step = 0; !reader.atEnd() && step < maxSteps; ++step) {
        auto batch = reader.readNext(durationUs);
        if (batch) out.insert(out.end(), batch->begin(), batch->end());
    }
    return out;
}

}  // namespace format_test
