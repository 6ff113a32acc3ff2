// AEDAT 2.0 (jAER): '#' header lines, then big-endian 8-byte address and
// timestamp pairs whose address layout follows the header's chip class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/field/import_reader.h"

namespace brevoxa::format {

// The address layouts of jAER's extractors. The DAVIS ones differ only in
// which words are external-input events: DavisBaseCamera takes any word
// with bit 10 set, the colour extractor (DavisColorEventExtractor) only
// bits 11-10 = 01, Davis346Zynq's own extractor none.
enum class AedatChip { Unknown, Dvs128, Davis, DavisColor, DavisNoExternal };

// The sensor a chip or device name stands for: DVS128 (128 x 128),
// DAVIS240 (240 x 180), DAVIS346 (346 x 260), DAVIS640 (640 x 480); the
// name may be a full class name ("eu.seebetter.ini.chips.davis.DAVIS240C"),
// any case.
AedatChip aedatChipOf(const std::string& name, uint16_t& width, uint16_t& height);

// What the caller says of a file whose header names no chip class, or one
// without a known layout: a chip name (as for aedatChipOf) gives the layout
// and size; a sensor size alone means the DAVIS layout, which simulators
// and converters write. Both: the chip's layout at that size.
struct Aedat2Assumed {
    std::string chip;
    uint16_t width = 0, height = 0;
};

bool looksLikeAedat2(const uint8_t* head, size_t n);
ImportOpened openAedat2Reader(std::unique_ptr<ByteSource> source, std::string& error,
                              const Aedat2Assumed& assumed = {});

}  // namespace brevoxa::format
