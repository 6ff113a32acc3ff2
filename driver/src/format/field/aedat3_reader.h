// AEDAT 3.1: header lines up to "#!END-HEADER", then little-endian packets
// of a 28-byte header and eventNumber x eventSize bytes of events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/field/import_reader.h"

namespace brevoxa::format {

bool looksLikeAedat3(const uint8_t* head, size_t n);
ImportOpened openAedat3Reader(std::unique_ptr<ByteSource> source, std::string& error);

}  // namespace brevoxa::format
