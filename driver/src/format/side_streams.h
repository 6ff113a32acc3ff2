// The streams a recording may hold beside its events and trigger pulses:
// IMU samples and grey frames. Every reader of a format that holds them
// (AEDAT 4.0, 3.1 and 2.0 DAVIS files, our own format) gives them through
// StreamsSource; streamsOf() finds it on any reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brevoxa/file_reader.h"

namespace brevoxa::format {

// One IMU sample. Times in µs; accelerations in g, angular rates in °/s,
// temperature in °C.
struct ImuSample {
    uint64_t t;
    float ax, ay, az;
    float gx, gy, gz;
    float temperature;
};

// Where a frame is and what it shows, found at open; its pixels are read
// on demand.
struct FrameInfo {
    uint64_t t;  // the frame's timestamp (µs): what cuts and windows select it by
    uint64_t exposureStart, exposureEnd;
    uint16_t width, height;
    uint8_t bytesPerPixel;  // 1 or 2: grey, 8 or 16 bits a sample
    // The format's own locator of the frame (a packet, a run of words, a
    // block), for readFramePixels.
    uint64_t offset;
    uint64_t size;
};

// Upper bound of a frame's side a writer accepts and a reader keeps: the
// formats' own (AEDAT 4.0 sizes are 16-bit signed).
inline constexpr uint32_t kMaxFrameSide = 32767;

class StreamsSource {
public:
    virtual ~StreamsSource() = default;
    // Time ordered (file order among equal times).
    virtual const std::vector<ImuSample>& imuSamples() const = 0;
    virtual const std::vector<FrameInfo>& frameIndex() const = 0;
    // Frame i's pixels, width x height samples of bytesPerPixel bytes
    // (little-endian), rows from the top. Safe beside reads of the events.
    // Throws std::runtime_error when the bytes changed since open (or, in our
    // own format, a frame block listed by the index is found damaged).
    virtual void readFramePixels(size_t i, std::vector<uint8_t>& pixels) const = 0;
};

// The side streams of any reader; null for a reader whose format holds none.
inline const StreamsSource* streamsOf(const EvFileReader& reader) {
    return dynamic_cast<const StreamsSource*>(&reader);
}

}  // namespace brevoxa::format
