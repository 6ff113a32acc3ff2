// A plain file written through a buffer, for the writers of other tools'
// formats: created like our own recordings (openRegularForWriting), every
// failure a std::runtime_error naming the path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "format/own/format_writer.h"

namespace brevoxa::format {

class BufferedFile {
public:
    BufferedFile(const std::string& path, const char* format) : path_(path), format_(format) {
        std::string error;
        fd_ = openRegularForWriting(path, error);
        if (fd_ < 0) throw std::runtime_error("cannot create " + printablePath(path) + ": " + error);
        buffer_.reserve(kBuffer);
    }
    ~BufferedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    uint64_t offset() const { return offset_ + buffer_.size(); }

    void write(const void* data, size_t size) {
        if (fd_ < 0)
            throw std::runtime_error(std::string(format_) + " writer of " + printablePath(path_) + " is closed");
        const auto* p = static_cast<const uint8_t*>(data);
        if (buffer_.size() + size > kBuffer) flush();
        if (size >= kBuffer) {
            writeAll(p, size);
            return;
        }
        buffer_.insert(buffer_.end(), p, p + size);
    }
    // Overwrites bytes already written (a header completed at the end).
    void writeAt(uint64_t at, const void* data, size_t size) {
        flush();
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, p, size, off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail();
            p += n;
            at += uint64_t(n);
            size -= size_t(n);
        }
    }
    void flush() {
        if (buffer_.empty()) return;
        writeAll(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void close() {
        if (fd_ < 0) return;
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            throw std::runtime_error("cannot write " + printablePath(path_) + ": " + std::strerror(errno));
    }

private:
    static constexpr size_t kBuffer = 1 << 20;

    void writeAll(const uint8_t* p, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail();
            p += n;
            offset_ += uint64_t(n);
            size -= size_t(n);
        }
    }
    [[noreturn]] void fail() {
        const std::string reason = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot write " + printablePath(path_) + ": " + reason);
    }

    std::string path_;
    const char* format_;
    int fd_ = -1;
    uint64_t offset_ = 0;
    std::vector<uint8_t> buffer_;
};

}  // namespace brevoxa::format
