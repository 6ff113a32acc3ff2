// Writing events as NumPy files that np.load reads:
// - .npy: one structured array, dtype [('t', '<i8'), ('x', '<u2'),
//   ('y', '<u2'), ('p', 'u1')] (13 bytes a record, packed), t in
//   microseconds, p 1 ON and 0 OFF;
// - .npz: as np.savez writes it (a stored zip, ZIP64 where sizes need it)
//   of four 1-D arrays t ('<i8'), x, y ('<u2') and p ('|u1').
// Neither holds trigger pulses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "format/field/buffered_file.h"

namespace brevoxa::format {

class NpyWriter {
public:
    // Creates or truncates the file; throws std::runtime_error when it cannot.
    explicit NpyWriter(const std::string& path);
    void addEvents(const Event2D* events, size_t count);
    // Completes the header with the record count and closes. Idempotent.
    void finish();

private:
    BufferedFile file_;
    uint64_t count_ = 0;
    std::vector<uint8_t> staged_;
};

class NpzWriter {
public:
    // Creates or truncates the file; the columns wait in unnamed files
    // (in the output's folder where it allows) until finish() writes the
    // archive.
    explicit NpzWriter(const std::string& path);
    ~NpzWriter();
    NpzWriter(const NpzWriter&) = delete;
    NpzWriter& operator=(const NpzWriter&) = delete;
    void addEvents(const Event2D* events, size_t count);
    void finish();

private:
    struct Column {
        std::FILE* file = nullptr;
        uint32_t crc = 0;
        std::vector<uint8_t> staged;
    };
    void stage(Column& c, const void* data, size_t size);
    void spill(Column& c);

    BufferedFile file_;
    Column columns_[4];
    uint64_t count_ = 0;
};

// The .npy header (magic, version 1.0, length, dict padded to 64 bytes) of
// a 1-D array of `count` records of the dtype text `descr`.
std::string npyHeader(const std::string& descr, uint64_t count);

}  // namespace brevoxa::format
