// AEDAT 3.1 bytes for the importer's tests: little-endian fields and a
// packet's 28-byte header (type, source, event size, offset of the time
// stamp, overflow counter, capacity, count and valid count) before its
// events.
#pragma once

#include <cstdint>
#include <vector>

namespace aedat31_bytes {

using Bytes = std::vector<uint8_t>;

inline void putLe(Bytes& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

inline void packet(Bytes& b, int16_t type, int16_t source, int32_t size, int32_t overflow, const Bytes& events,
                   int32_t count) {
    putLe(b, uint16_t(type), 2);
    putLe(b, uint16_t(source), 2);
    putLe(b, uint32_t(size), 4);
    putLe(b, 4, 4);
    putLe(b, uint32_t(overflow), 4);
    putLe(b, uint32_t(count), 4);
    putLe(b, uint32_t(count), 4);
    putLe(b, uint32_t(count), 4);
    b.insert(b.end(), events.begin(), events.end());
}

}  // namespace aedat31_bytes
