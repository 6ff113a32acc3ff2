// The bytes a reader reads: every format's reader takes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brevoxa::format {

// Random-access bytes: a file or, for fuzzing and tests, memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Reads exactly n bytes at offset; false when it cannot. Called from
    // several threads at once (blocks are checked and decoded in parallel).
    virtual bool readAt(uint64_t offset, void* out, size_t n) const = 0;
};

// Null with a reason when the path is not a readable regular file.
std::unique_ptr<ByteSource> openFileSource(const std::string& path, std::string& error);
std::unique_ptr<ByteSource> memorySource(std::vector<uint8_t> bytes);

}  // namespace brevoxa::format
