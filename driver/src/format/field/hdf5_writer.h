// Writing events as an HDF5 file in DSEC's layout, which h5py reads:
// events/p (uint8, 1 ON and 0 OFF), events/t (int64, microseconds after
// t_offset), events/x and events/y (uint16), ms_to_idx (uint64, the index
// of the first event at or after each millisecond after t_offset) and
// t_offset (int64 scalar, the first event's time); the sensor size as the
// root's uint16 attributes width and height. The columns are chunked,
// shuffled and deflated; chunks are written as they fill, and the chunk
// indexes, object headers and groups at the end (superblock version 0,
// object headers version 1, symbol-table groups: what h5py writes by
// default). No trigger pulses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "format/field/buffered_file.h"

namespace brevoxa::format {

class Hdf5Writer {
public:
    // Creates or truncates the file; throws std::runtime_error when it cannot.
    Hdf5Writer(const std::string& path, uint16_t width, uint16_t height);
    // Times must not go back (the writers' input checks see to it); throws
    // std::runtime_error when the millisecond index would grow past its bound.
    void addEvents(const Event2D* events, size_t count);
    // Writes the last chunks, the indexes and the groups, and closes. Idempotent.
    void finish();

    struct Column {
        const char* name;
        uint32_t size;  // bytes a value
        bool isSigned;
        std::vector<uint8_t> staged;  // the chunk being filled
        struct Chunk {
            uint64_t addr, size;
        };
        std::vector<Chunk> chunks;
        uint64_t count = 0;
    };

private:
    void put(Column& c, const void* value);
    void flushChunk(Column& c, bool last);

    BufferedFile file_;
    Column columns_[5];  // p, t, x, y, ms_to_idx
    uint16_t width_, height_;
    bool any_ = false, finished_ = false;
    uint64_t offset_ = 0, count_ = 0, nextMs_ = 0;
    std::vector<uint8_t> packed_, shuffled_;
};

}  // namespace brevoxa::format
