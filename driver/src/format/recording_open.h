// Opening a recording of any format read here: the format is recognised
// from the file's first bytes, never from its name, but for N-MNIST /
// N-Caltech101 files, which have no magic (a name ending in .bin, and
// first bytes that fit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/byte_source.h"
#include "format/field/text_reader.h"

namespace brevoxa::format {

// No recording opened here holds a time past this (us, 2^53 - 1, about 285
// years): times reach JavaScript as numbers, and up to it every time, every
// end of a half-open range after one and every duration are exact there. A
// file holding a later time is refused at open rather than read inexactly.
inline constexpr uint64_t kMaxRecordingTimeUs = (uint64_t(1) << 53) - 1;

struct OpenedRecording {
    std::unique_ptr<EvFileReader> reader;  // null when refused
    std::string format;                    // "brevoxa", "aedat4", "aedat3", "aedat2", "text", "csv",
                                           // "npy", "npz", "hdf5", "nmnist"
    std::string indexState;                // how random access was set up, and what was skipped or dropped
    // What open found that the reader does not deliver or could not keep
    // (a torn tail dropped, packets skipped, damaged blocks), one sentence
    // each, for the caller to show; the format code prints nothing.
    std::vector<std::string> notes;
    // The smallest and largest time the recording holds: of its events and
    // trigger pulses and (our own format) its trusted recorded range.
    // Reading [spanStartUs, spanEndUs] meets every event and pulse, which
    // [start, end] of the reader need not (a recorded range may cut them
    // short, pulses may lie outside the events).
    bool hasSpan = false;
    uint64_t spanStartUs = 0, spanEndUs = 0;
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
    TimeUnit timeUnit = TimeUnit::Auto;          // of text and CSV times; the other formats carry theirs
    // The column order of an N x 4 NumPy array (a permutation of "txyp").
    std::string columns;
};

// Null reader with a reason (naming the format and the place of the damage)
// when the file is refused.
OpenedRecording openRecordingFile(const std::string& path, std::string& error, const OpenOptions& options = {});
// name: the file's name, for formats its bytes alone do not tell (an
// N-MNIST / N-Caltech101 .bin).
OpenedRecording openRecordingSource(std::unique_ptr<ByteSource> source, std::string& error,
                                    const OpenOptions& options = {}, const std::string& name = {});

}  // namespace brevoxa::format
