// What every fuzz target asks of a reader that opened: each query once,
// windows at times steered by the input (its last bytes), every event of
// which must lie inside its window, and its playback timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include <stdexcept>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/side_streams.h"
#include "format/timeline_bins.h"

struct ReaderFacts {
    uint64_t start = 0, end = 0, count = 0;
};

inline uint64_t seedOf(const uint8_t* data, size_t size) {
    uint64_t seed = 0;
    for (size_t i = 0; i < 8 && i < size; ++i) seed = (seed << 8) | data[size - 1 - i];
    return seed;
}

inline ReaderFacts queryReader(brevoxa::EvFileReader& reader) {
    ReaderFacts facts;
    reader.isOpen();
    reader.getStartTimestamp(facts.start);
    reader.getEndTimestamp(facts.end);
    reader.getEventCount(facts.count);
    reader.getWidth();
    reader.getHeight();
    reader.getTriggerCount();
    reader.getWriter();
    return facts;
}

// The playback timeline from the index and exact: the same bins, and no
// more events than the reader counts.
inline void probeTimeline(brevoxa::EvFileReader& reader, const ReaderFacts& facts) {
    brevoxa::format::TimelineBins index, exact;
    const bool indexed = brevoxa::format::timelineFromIndex(reader, index);
    brevoxa::format::exactTimeline(reader, exact);
    if (indexed && index.stamps != exact.stamps) __builtin_trap();
    uint64_t sum = 0;
    for (uint64_t c : exact.counts) sum += c;
    if (sum > facts.count) __builtin_trap();
}

inline void probeWindows(brevoxa::EvFileReader& reader, const ReaderFacts& facts, uint64_t seed) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (uint64_t from : {facts.start, facts.end, seed, kMax - (seed & 0xFFFF), uint64_t(0)})
        for (uint64_t duration : {uint64_t(33333), seed >> 20, kMax, uint64_t(1)}) {
            const auto events = reader.readWindow(from, duration);
            if (duration == 0) continue;
            const uint64_t last = duration - 1 > kMax - from ? kMax : from + (duration - 1);
            for (const brevoxa::Event2D& e : *events)
                if (e.t < from || e.t > last) __builtin_trap();
        }
    probeTimeline(reader, facts);
}

// The IMU samples and frames of any reader that has them: in time order,
// each frame's pixels exactly its size. A frame whose bytes do not read
// (our own format finds a damaged frame block when first read) may throw
// std::runtime_error; returns how many did.
inline size_t probeStreams(const brevoxa::EvFileReader& reader) {
    const brevoxa::format::StreamsSource* side = brevoxa::format::streamsOf(reader);
    if (!side) return 0;
    const auto& imu = side->imuSamples();
    for (size_t i = 1; i < imu.size(); ++i)
        if (imu[i].t < imu[i - 1].t) __builtin_trap();
    const auto& frames = side->frameIndex();
    std::vector<uint8_t> pixels;
    size_t refused = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const brevoxa::format::FrameInfo& f = frames[i];
        if (i && f.t < frames[i - 1].t) __builtin_trap();
        if (f.width < 1 || f.height < 1 || f.width > brevoxa::format::kMaxFrameSide ||
            f.height > brevoxa::format::kMaxFrameSide || (f.bytesPerPixel != 1 && f.bytesPerPixel != 2))
            __builtin_trap();
        try {
            side->readFramePixels(i, pixels);
        } catch (const std::runtime_error&) {
            ++refused;
            continue;
        }
        if (pixels.size() != size_t(f.width) * f.height * f.bytesPerPixel) __builtin_trap();
    }
    return refused;
}
