// AEDAT 2.0 (jAER): '#' header lines, then big-endian 8-byte address and
// timestamp pairs whose address layout follows the header's chip class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/import_reader.h"

namespace brevoxa::format {

enum class AedatChip { Unknown, Dvs128, Davis };

// The sensor a chip or device name stands for: DVS128 (128 x 128),
// DAVIS240 (240 x 180), DAVIS346 (346 x 260), DAVIS640 (640 x 480); the
// name may be a full class name ("eu.seebetter.ini.chips.davis.DAVIS240C"),
// any case.
AedatChip aedatChipOf(const std::string& name, uint16_t& width, uint16_t& height);

bool looksLikeAedat2(const uint8_t* head, size_t n);
ImportOpened openAedat2Reader(std::unique_ptr<ByteSource> source, std::string& error);

}  // namespace brevoxa::format
