// Reading recorded event files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/events.h"

namespace brevoxa {

using EventBuffer = std::shared_ptr<std::vector<Event2D>>;
using TriggerInCallback = std::function<void(const EventTriggerIn&)>;

class EvFileReader {
public:
    // Empty when the file cannot be opened.
    static std::unique_ptr<EvFileReader> createFileReader(const std::string& path);

    virtual ~EvFileReader();
    virtual bool isOpen() const = 0;
    virtual bool getStartTimestamp(uint64_t& timestampUs) const = 0;  // first event
    virtual bool getEndTimestamp(uint64_t& timestampUs) const = 0;    // last event
    virtual bool getEventCount(uint64_t& count) const = 0;
    virtual std::string getWriter() const = 0;  // identity of the writing software
    virtual bool atEnd() const = 0;
    virtual bool seek(uint64_t timestampUs) = 0;
    // The sequential position: the end of what was last read.
    virtual uint64_t currentTimestamp() const = 0;
    virtual uint64_t getTriggerCount() const = 0;
    // Events of [position, position + duration); the position advances past
    // them. Trigger callbacks run inside this call for the triggers met.
    virtual EventBuffer readNext(uint64_t durationUs) = 0;
    // Events with from <= t < from + duration, whatever the position.
    virtual EventBuffer readWindow(uint64_t fromUs, uint64_t durationUs) = 0;
    virtual uint32_t addTriggerInCallback(TriggerInCallback callback) = 0;
    virtual bool removeTriggerInCallback(uint32_t id) = 0;
    virtual uint16_t getWidth() const = 0;
    virtual uint16_t getHeight() const = 0;

protected:
    EvFileReader() = default;
};

}  // namespace brevoxa
