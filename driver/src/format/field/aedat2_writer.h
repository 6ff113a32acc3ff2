// Writing events and trigger pulses as AEDAT 2.0 in the addressing of
// jAER's chip classes, chosen by the sensor size: 128 x 128 DVS128,
// 240 x 180 DAVIS240C, 346 x 260 Davis346B, 640 x 480 Davis640.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "format/field/buffered_file.h"

namespace brevoxa::format {

class Aedat2Writer {
public:
    // Creates or truncates the file and writes the header; throws
    // std::runtime_error when it cannot, or for a size no jAER chip class
    // of these has (the message lists the sizes there are).
    Aedat2Writer(const std::string& path, uint16_t width, uint16_t height);

    // Events in time order across calls. Times are 32-bit in the file: the
    // first must be below 2^31 us and every step below 2^31 us (the counter
    // may wrap past 2^32; readers follow it).
    void addEvents(const Event2D* events, size_t count);
    // Channel 0 only (the external input); a rising edge becomes an
    // external-input word, a falling edge is not written (the word marks a
    // pulse).
    void addTrigger(const EventTriggerIn& trigger);
    // Writes what is staged and closes. Idempotent.
    void finish();

    // The jAER chip class written in the header.
    const std::string& chipClass() const { return chipClass_; }

private:
    void put(uint32_t address, uint64_t t);
    void flushTriggersUpTo(uint64_t t);

    // Before the file: a refused size creates no file.
    std::string chipClass_;
    uint16_t width_, height_;
    bool dvs128_;
    BufferedFile file_;
    std::vector<EventTriggerIn> triggers_;
    bool started_ = false;
    uint64_t lastT_ = 0;
};

}  // namespace brevoxa::format
