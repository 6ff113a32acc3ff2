// NumPy's .npy arrays and .npz archives of them, as event lists:
// - .npy: a structured array with fields t, x, y, p (any order, common
//   dtypes), or an N x 4 array whose columns are t, x, y, p unless the
//   caller gives another order;
// - .npz (np.savez, np.savez_compressed): a zip holding arrays t, x, y, p
//   of the same length, stored or deflated.
// Times are integer microseconds, or seconds when their dtype is a float;
// p above 0 is ON (so 0/1, -1/1 and booleans all read as meant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/field/import_reader.h"

namespace brevoxa::format {

struct NumpyOptions {
    // The column order of an N x 4 array: a permutation of "txyp".
    std::string columns;
    // The sensor size (0: the largest x and y met, plus one).
    uint16_t width = 0, height = 0;
};

bool looksLikeNpy(const uint8_t* head, size_t n);
// Any zip archive (an .npz is one); what it holds is checked at open.
bool looksLikeZip(const uint8_t* head, size_t n);

ImportOpened openNpyReader(std::unique_ptr<ByteSource> source, std::string& error, const NumpyOptions& options = {});
ImportOpened openNpzReader(std::unique_ptr<ByteSource> source, std::string& error, const NumpyOptions& options = {});

}  // namespace brevoxa::format
