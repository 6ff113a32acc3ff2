// Fuzz target: arbitrary bytes opened as a recording, then read by time in
// every way the reader offers. Must never crash, hang or allocate without
// bound. A refused file is fine; once open, nothing throws (damage is found
// at open, or when its block is first read, and skipped), the count once
// everything was read is what a read of everything gives, and no read
// returns an event outside its window.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "format/own/format_reader.h"
#include "reader_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brevoxa::format;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    std::string error;
    auto reader = openRecordingReader(memorySource(std::vector<uint8_t>(data, data + size)), error);
    if (!reader) return 0;
    const uint64_t seed = seedOf(data, size);
    {
        const ReaderFacts facts = queryReader(*reader);
        const uint64_t start = facts.start;
        size_t triggers = 0;
        uint32_t id = reader->addTriggerInCallback([&](const brevoxa::EventTriggerIn&) { ++triggers; });
        size_t seen = 0;
        // [0, 2^64 - 1) and the last time itself hold every event.
        const size_t all = reader->readWindow(0, kMax)->size() + reader->readWindow(kMax, 1)->size();
        uint64_t count = 0;
        reader->getEventCount(count);
        if (all != count || count > facts.count) __builtin_trap();
        probeWindows(*reader, facts, seed);
        reader->seek(start);
        const uint64_t step = (seed & 0xFFFFF) + 1;
        for (int i = 0; i < 64 && !reader->atEnd(); ++i) {
            uint64_t before = reader->currentTimestamp();
            seen += reader->readNext(i == 63 ? kMax : step)->size();
            if (reader->currentTimestamp() < before) __builtin_trap();  // positions never go back
        }
        reader->removeTriggerInCallback(id);
        (void)seen;
        probeStreams(*reader);
    }
    return 0;
}
