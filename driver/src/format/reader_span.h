// The time arithmetic of the readers' sequential and windowed reads, shared
// by our own format's reader and the AEDAT 4.0 reader.
#pragma once

#include <cstdint>
#include <limits>

namespace brevoxa::format {

// A sequential read of durationUs from position takes the records with
// lo <= t <= hi and moves the position to next. endPosition is one past the
// last time, or the largest time itself when reachesMaxTime. Callers check
// first that durationUs > 0 and position < endPosition.
struct ReadSpan {
    uint64_t lo, hi, next;
};

inline ReadSpan sequentialSpan(uint64_t position, uint64_t durationUs, uint64_t endPosition, bool reachesMaxTime) {
    constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();
    const uint64_t next = durationUs >= endPosition - position ? endPosition : position + durationUs;
    const uint64_t hi = (next == endPosition && reachesMaxTime) ? kMaxTime : next - 1;
    return ReadSpan{position, hi, next};
}

// The last time of the window [fromUs, fromUs + durationUs), durationUs > 0;
// a window that would pass 2^64 reaches the largest time.
inline uint64_t windowLast(uint64_t fromUs, uint64_t durationUs) {
    constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();
    return durationUs - 1 > kMaxTime - fromUs ? kMaxTime : fromUs + (durationUs - 1);
}

}  // namespace brevoxa::format
