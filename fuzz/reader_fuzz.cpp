// Fuzz target: arbitrary bytes opened as a recording, then read by time in
// every way the reader offers. Must never crash, hang or allocate without
// bound. A refused file is fine; once open, nothing throws (damage is found
// at open), the count is what a read of everything gives, and no read
// returns an event outside its window.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "format/format_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brevoxa::format;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    std::string error;
    auto reader = openRecordingReader(memorySource(std::vector<uint8_t>(data, data + size)), error);
    if (!reader) return 0;
    // Query times come from the input's last bytes, so the fuzzer steers them.
    uint64_t seed = 0;
    for (size_t i = 0; i < 8 && i < size; ++i) seed = (seed << 8) | data[size - 1 - i];
    {
        uint64_t start = 0, end = 0, count = 0;
        reader->isOpen();
        reader->getStartTimestamp(start);
        reader->getEndTimestamp(end);
        reader->getEventCount(count);
        reader->getWidth();
        reader->getHeight();
        reader->getTriggerCount();
        reader->getWriter();
        size_t triggers = 0;
        uint32_t id = reader->addTriggerInCallback([&](const brevoxa::EventTriggerIn&) { ++triggers; });
        size_t seen = 0;
        // [0, 2^64 - 1) and the last time itself hold every event.
        if (reader->readWindow(0, kMax)->size() + reader->readWindow(kMax, 1)->size() != count) __builtin_trap();
        for (uint64_t from : {start, end, seed, kMax - (seed & 0xFFFF), uint64_t(0)})
            for (uint64_t duration : {uint64_t(33333), seed >> 20, kMax, uint64_t(1)}) {
                const uint64_t last = duration - 1 > kMax - from ? kMax : from + (duration - 1);
                const auto events = reader->readWindow(from, duration);
                for (const brevoxa::Event2D& e : *events)
                    if (e.t < from || e.t > last) __builtin_trap();
                seen += events->size();
            }
        reader->seek(start);
        const uint64_t step = (seed & 0xFFFFF) + 1;
        for (int i = 0; i < 64 && !reader->atEnd(); ++i) {
            uint64_t before = reader->currentTimestamp();
            seen += reader->readNext(i == 63 ? kMax : step)->size();
            if (reader->currentTimestamp() < before) __builtin_trap();  // positions never go back
        }
        reader->removeTriggerInCallback(id);
        (void)seen;
    }
    return 0;
}
