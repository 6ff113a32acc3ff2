// Fuzz target: arbitrary bytes opened as an AEDAT 4.0 file, then read by
// time in every way the reader offers. Must never crash, hang or allocate
// without bound; a refused file or a runtime_error for a damaged packet is
// fine.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "format/field/aedat4_reader.h"
#include "reader_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brevoxa::format;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    std::string error;
    auto reader = openAedat4Reader(memorySource(std::vector<uint8_t>(data, data + size)), error);
    if (!reader) {
        if (error.rfind("AEDAT 4.0", 0) != 0) __builtin_trap();  // refusals name the format
        return 0;
    }
    if (!aedat4Summary(*reader)) __builtin_trap();
    const uint64_t seed = seedOf(data, size);
    try {
        const ReaderFacts facts = queryReader(*reader);
        const uint64_t start = facts.start, count = facts.count;
        size_t triggers = 0;
        uint32_t id = reader->addTriggerInCallback([&](const brevoxa::EventTriggerIn&) { ++triggers; });
        probeWindows(*reader, facts, seed);
        // A whole scan meets every event once, in time order.
        auto all = reader->readWindow(0, kMax);
        if (all->size() != count) __builtin_trap();
        for (size_t i = 1; i < all->size(); ++i)
            if ((*all)[i].t < (*all)[i - 1].t) __builtin_trap();
        reader->seek(start);
        const uint64_t step = (seed & 0xFFFFF) + 1;
        size_t sequential = 0;
        for (int i = 0; i < 64 && !reader->atEnd(); ++i) {
            uint64_t before = reader->currentTimestamp();
            sequential += reader->readNext(i == 63 ? kMax : step)->size();
            if (reader->currentTimestamp() < before) __builtin_trap();
        }
        if (reader->atEnd() && sequential != count) __builtin_trap();
        reader->removeTriggerInCallback(id);
        // The IMU samples and frames: in time order, each frame's pixels
        // exactly its size.
        if (!streamsOf(*reader)) __builtin_trap();
        probeStreams(*reader);
    } catch (const std::runtime_error&) {}
    return 0;
}
