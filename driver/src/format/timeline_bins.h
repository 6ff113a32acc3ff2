// A recording's playback timeline (events per bin of about 33 ms, and the
// rising trigger pulses) as the module's open scan defines it: bin by bin,
// each bin the reader's next sequential read, stamped with the position
// after it. Built here from a reader in two ways: from its index alone
// (no block decoded, counts spread where a block crosses bins) and exactly,
// in large reads decoded on the reader's pool.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "brevoxa/file_reader.h"

namespace brevoxa::format {

struct TimelineBins {
    uint64_t binUs = 0;
    std::vector<uint64_t> stamps;        // each bin's end: the reader's position after it
    std::vector<uint64_t> counts;        // events in each bin
    std::vector<EventTriggerIn> rising;  // pulses with p == 1, in time order
    bool exact = false;
};

// Bin length: 33333 us, wider only when the recording's range would need
// more than 65536 bins (the rule of the module's scan).
uint64_t timelineBinUs(uint64_t startUs, uint64_t endUs);

// From the reader's block index alone. A block's records are spread over
// the bins its time range [tMin, tMax] crosses in proportion to the
// microseconds of that range each bin holds (rounded so that the block's
// share always sums to its record count); a block inside one bin counts
// exactly. Blocks found damaged after open count what they gave. False
// (out untouched) when the reader keeps no block index.
bool timelineFromIndex(EvFileReader& reader, TimelineBins& out);

// The exact timeline. A reader with a block index is read in windows of
// about 4 M events (decoded on its pool) and each event put in its bin;
// another reader is scanned bin by bin with readNext. progress(fraction)
// after each read; returning false stops the work (out then incomplete,
// exact false). Throws what the reader throws.
void exactTimeline(EvFileReader& reader, TimelineBins& out, const std::function<bool(double)>& progress = {});

}  // namespace brevoxa::format
