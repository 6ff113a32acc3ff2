// Fuzz target: arbitrary bytes opened as an AEDAT 4.0 file, then read by
// time in every way the reader offers. Must never crash, hang or allocate
// without bound; a refused file or a runtime_error for a damaged packet is
// fine.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "format/aedat4_reader.h"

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
    uint64_t seed = 0;
    for (size_t i = 0; i < 8 && i < size; ++i) seed = (seed << 8) | data[size - 1 - i];
    try {
        uint64_t start = 0, end = 0, count = 0;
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
        for (uint64_t from : {start, end, seed, kMax - (seed & 0xFFFF), uint64_t(0)})
            for (uint64_t duration : {uint64_t(33333), seed >> 20, kMax, uint64_t(1)})
                seen += reader->readWindow(from, duration)->size();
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
        (void)seen;
    } catch (const std::runtime_error&) {}
    return 0;
}
