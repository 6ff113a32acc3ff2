// Byte sources: a regular file read with pread, or memory.
#include "format/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevoxa::format {

namespace {

bool identityOf(const struct stat& st, FileIdentity& out) {
    out.device = uint64_t(st.st_dev);
    out.inode = uint64_t(st.st_ino);
    out.size = uint64_t(st.st_size);
    out.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.changedNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

class FileSource : public ByteSource {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
    bool fileIdentity(FileIdentity& out) const override {
        struct stat st;
        return ::fstat(fd_, &st) == 0 && identityOf(st, out);
    }
    bool readAt(uint64_t offset, void* out, size_t n) const override {
        if (offset > size_ || n > size_ - offset) return false;
        auto* p = static_cast<uint8_t*>(out);
        while (n > 0) {
            ssize_t r = ::pread(fd_, p, n, off_t(offset));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
            offset += uint64_t(r);
        }
        return true;
    }

private:
    int fd_;
    uint64_t size_;
};

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    bool readAt(uint64_t offset, void* out, size_t n) const override {
        if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
        if (n) std::memcpy(out, bytes_.data() + offset, n);
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace

// Only plain files: O_NONBLOCK keeps the open of a FIFO (or of a device
// that waits) from blocking, and fstat then refuses it. A NUL byte would
// cut the path short and open another file.
std::unique_ptr<ByteSource> openFileSource(const std::string& path, std::string& error) {
    if (path.find('\0') != std::string::npos) {
        error = "the path contains a NUL byte";
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A socket cannot be opened at all (ENXIO): say what it is instead.
        const int code = errno;
        struct stat st;
        error = code == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? "not a regular file"
                                                                                        : std::strerror(code);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FileSource>(fd, uint64_t(st.st_size));
}

bool fileIdentityAt(const std::string& path, FileIdentity& out) {
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           identityOf(st, out);
}

std::unique_ptr<ByteSource> memorySource(std::vector<uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace brevoxa::format
