// Event records delivered by cameras and met in recordings.
#pragma once

#include <cstdint>

namespace brevoxa {

// One change event: time in microseconds, pixel column and row, polarity
// (1 brighter, 0 darker).
struct Event2D {
    uint64_t t;
    uint16_t x;
    uint16_t y;
    uint8_t p;
};

// An external trigger pulse, met only in recordings.
struct EventTriggerIn {
    int16_t p;   // edge polarity: 1 rising, 0 falling
    uint64_t t;  // microseconds, recording time base
    int16_t id;  // trigger input channel
};

}  // namespace brevoxa
