// The bytes a reader reads: every format's reader takes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brevoxa::format {

// Which file a source reads, as it stands: any write, truncation, touch or
// replacement changes it.
struct FileIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs &&
               changedNs == o.changedNs;
    }
};
// The identity of the file at path (links followed); false when there is none.
bool fileIdentityAt(const std::string& path, FileIdentity& out);

// Random-access bytes: a file or, for fuzzing and tests, memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The file read, for a source over one; false for others.
    virtual bool fileIdentity(FileIdentity& out) const {
        (void)out;
        return false;
    }
    virtual uint64_t size() const = 0;
    // Reads exactly n bytes at offset; false when it cannot. Called from
    // several threads at once (blocks are checked and decoded in parallel).
    virtual bool readAt(uint64_t offset, void* out, size_t n) const = 0;
};

// Null with a reason when the path is not a readable regular file.
std::unique_ptr<ByteSource> openFileSource(const std::string& path, std::string& error);
std::unique_ptr<ByteSource> memorySource(std::vector<uint8_t> bytes);

}  // namespace brevoxa::format
