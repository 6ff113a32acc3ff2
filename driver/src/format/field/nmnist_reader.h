// The binary event lists of the N-MNIST and N-Caltech101 datasets: no
// header, 5 bytes an event, big-endian 40 bits: x (39-32), y (31-24),
// polarity (23, 1 ON), time in microseconds (22-0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/field/import_reader.h"

namespace brevoxa::format {

// The format has no magic: a file is taken as one only when its name ends
// in ".bin" (any case), its size is a whole number of records, and the
// records at its start look like one (times that mostly go forward).
bool isNmnistName(const std::string& name);
// Empty when the first bytes fit; else why the file is not one.
std::string nmnistMismatch(const uint8_t* head, size_t n, uint64_t size);

// width, height: the sensor size when the caller gives it (0: the largest
// x and y met, plus one).
ImportOpened openNmnistReader(std::unique_ptr<ByteSource> source, std::string& error, uint16_t width = 0,
                              uint16_t height = 0);

}  // namespace brevoxa::format
