// Opening a recording of any format read here: the format is recognised
// from the file's first bytes, never from its name, but for N-MNIST /
// N-Caltech101 files, which have no magic (a name ending in .bin, and
// first bytes that fit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brevoxa/file_reader.h"
#include "format/format_index.h"

namespace brevoxa::format {

struct OpenedRecording {
    std::unique_ptr<EvFileReader> reader;  // null when refused
    std::string format;                    // "brevoxa", "aedat4", "aedat3", "aedat2", "text", "csv",
                                           // "npy", "npz", "nmnist"
    std::string indexState;                // how random access was set up, and what was skipped or dropped
};

// What the caller knows of a file that the file does not say. Each field
// applies to the formats it names and is ignored by the others.
struct OpenOptions {
    // AEDAT 2.0 whose header names no known chip class: a chip name
    // (DVS128, DAVIS240C, Davis346B...) gives the address layout and size;
    // a sensor size alone means the DAVIS layout at that size.
    // The sensor size also bounds N-MNIST / N-Caltech101 and NumPy files,
    // which give none (they take the largest x and y met, plus one).
    std::string chip;
    uint16_t sensorWidth = 0, sensorHeight = 0;  // 0: not given
    // The column order of an N x 4 NumPy array (a permutation of "txyp").
    std::string columns;
};

// Null reader with a reason (naming the format and the place of the damage)
// when the file is refused.
OpenedRecording openRecordingFile(const std::string& path, std::string& error, const OpenOptions& options = {});
// name (the path), when given, is printed with refusals and notes of our
// own format's reader.
OpenedRecording openRecordingSource(std::unique_ptr<ByteSource> source, std::string& error,
                                    const std::string& name = {}, const OpenOptions& options = {});

}  // namespace brevoxa::format
