// Fuzz target of the importers: arbitrary bytes through the reader entry,
// which dispatches on the first bytes (text, AEDAT 2.0, AEDAT 3.1, NumPy
// .npy / .npz, HDF5, and the others it knows), once without a name and once
// named .bin (N-MNIST / N-Caltech101). Besides never crashing, hanging or allocating without
// bound, an imported file must give back every event exactly once, both to a
// sequential scan and to one window over its whole range, and its IMU
// samples and frames (AEDAT 2.0 and 3.1) in time order, every frame's pixels.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "format/recording_open.h"
#include "reader_probe.h"

namespace {

// One opening of the bytes, under a name (N-MNIST / N-Caltech101 files are
// taken only by their .bin name).
void openAndWalk(const uint8_t* data, size_t size, const std::string& name) {
    using namespace brevoxa::format;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    std::string error;
    OpenedRecording opened =
        openRecordingSource(memorySource(std::vector<uint8_t>(data, data + size)), error, {}, name);
    if (!opened.reader) return;
    brevoxa::EvFileReader& reader = *opened.reader;
    const bool imported = opened.format == "text" || opened.format == "csv" || opened.format == "aedat2" ||
                          opened.format == "aedat3" || opened.format == "npy" || opened.format == "npz" ||
                          opened.format == "hdf5" || opened.format == "nmnist";
    const uint64_t seed = seedOf(data, size);
    try {
        const ReaderFacts facts = queryReader(reader);
        const uint64_t start = facts.start, end = facts.end, count = facts.count;
        size_t triggers = 0;
        uint32_t id = reader.addTriggerInCallback([&](const brevoxa::EventTriggerIn&) { ++triggers; });
        probeWindows(reader, facts, seed);
        if (imported && count > 0) {
            const auto whole = reader.readWindow(start, end - start + 1);
            if (whole->size() != count) __builtin_trap();
            for (size_t i = 0; i < whole->size(); ++i) {
                const brevoxa::Event2D& e = (*whole)[i];
                if (e.x >= reader.getWidth() || e.y >= reader.getHeight()) __builtin_trap();
                if (i > 0 && e.t < (*whole)[i - 1].t) __builtin_trap();
            }
        }
        // From time 0: triggers may come before the first event.
        reader.seek(0);
        uint64_t seen = start > 0 ? reader.readNext(start)->size() : 0;
        const uint64_t step = imported ? (end - start) / 48 + (seed & 0xFF) + 1 : (seed & 0xFFFFF) + 1;
        for (int i = 0; i < 64 && !reader.atEnd(); ++i) {
            uint64_t before = reader.currentTimestamp();
            seen += reader.readNext(i == 63 ? kMax : step)->size();
            if (reader.currentTimestamp() < before) __builtin_trap();  // positions never go back
        }
        if (imported && (!reader.atEnd() || seen != count || triggers != reader.getTriggerCount())) __builtin_trap();
        reader.removeTriggerInCallback(id);
        // AEDAT 2.0 and 3.1 frames are read again from bytes that cannot
        // change: each reads.
        if (probeStreams(reader) && imported) __builtin_trap();
    } catch (const std::runtime_error&) {
        if (imported) __builtin_trap();  // the bytes cannot change after the scan at open
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    openAndWalk(data, size, "");
    openAndWalk(data, size, "input.bin");
    return 0;
}
