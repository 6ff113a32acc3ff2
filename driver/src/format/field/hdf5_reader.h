// HDF5 event files: four one-dimensional datasets t, x, y, p in a group
// (DSEC's events/{t,x,y,p} with the root's t_offset added to t, raw_events/,
// or the file's root), read by a bounded reader of the part of HDF5 that
// h5py and the datasets' tools write: superblocks 0 to 3, object headers 1
// and 2, symbol-table and compact-link groups, contiguous, compact and
// chunked layouts (v1 B-tree, single-chunk, implicit, fixed-array and
// extensible-array chunk indexes), deflate, shuffle and Fletcher-32 filters. Anything else is
// refused naming what is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/field/import_reader.h"
#include "format/field/text_reader.h"

namespace brevoxa::format {

struct Hdf5Options {
    // The unit of integer and float times alike (Auto: the dataset's units
    // attribute, else integers are microseconds and floats seconds).
    TimeUnit timeUnit = TimeUnit::Auto;
    // The sensor size (0: the largest x and y met, plus one).
    uint16_t width = 0, height = 0;
};

// The HDF5 signature at the file's start (or after a user block of 512,
// 1024, 2048... bytes, where the library also looks).
bool looksLikeHdf5(const ByteSource& source, const uint8_t* head, size_t n);

ImportOpened openHdf5Reader(std::unique_ptr<ByteSource> source, std::string& error, const Hdf5Options& options = {});

}  // namespace brevoxa::format
