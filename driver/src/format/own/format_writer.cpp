#include "format/own/format_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brevoxa::format {

namespace {

const char* kindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

// The path as it can be shown: a NUL byte would end the text early.
std::string printablePath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

// Opens the file for writing without blocking on a FIFO or a device, and
// only if it is (or becomes) a plain file; empties it then.
int openRegularForWriting(const std::string& path, std::string& error) {
    if (path.find('\0') != std::string::npos) {
        error = "the path contains a NUL byte";
        return -1;
    }
    struct stat st;
    // Named first for the message (opening a FIFO without a reader fails
    // with an unhelpful ENXIO); the descriptor is checked again below.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = std::string("not a regular file (") + kindOfFile(st.st_mode) + ")";
        return -1;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = std::string("not a regular file (") + kindOfFile(st.st_mode) + ")";
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

FormatFileWriter::FormatFileWriter(const std::string& path, uint16_t width, uint16_t height,
                                   const std::string& writerIdentity, std::optional<uint64_t> rangeStart,
                                   std::optional<uint64_t> rangeEnd, uint32_t eventsPerBlock)
    : eventsPerBlock_(std::clamp<uint32_t>(eventsPerBlock, 1, kMaxRecordsPerBlock)), path_(printablePath(path)) {
    std::string error;
    fd_ = openRegularForWriting(path, error);
    if (fd_ < 0) throw std::runtime_error("cannot create recording " + path_ + ": " + error);
    FileHeader h;
    h.width = width;
    h.height = height;
    if (rangeStart) {
        h.flags |= kHeaderFlagStart;
        h.rangeStart = *rangeStart;
    }
    if (rangeEnd) {
        h.flags |= kHeaderFlagEnd;
        h.rangeEnd = *rangeEnd;
    }
    h.writer = writerIdentity;
    std::vector<uint8_t> bytes = encodeFileHeader(h);
    writeAll(bytes.data(), bytes.size());  // closes the file when it throws
    events_.reserve(eventsPerBlock_);
}

FormatFileWriter::~FormatFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void FormatFileWriter::addEvents(const Event2D* events, size_t count) {
    if (fd_ < 0) return;
    // Whole blocks straight from the caller's array, the rest staged.
    while (count > 0) {
        if (events_.empty() && count >= eventsPerBlock_) {
            writeEventBlock(events, eventsPerBlock_);
            events += eventsPerBlock_;
            count -= eventsPerBlock_;
            continue;
        }
        size_t take = std::min<size_t>(count, eventsPerBlock_ - events_.size());
        events_.insert(events_.end(), events, events + take);
        events += take;
        count -= take;
        if (events_.size() == eventsPerBlock_) {
            writeEventBlock(events_.data(), events_.size());
            events_.clear();
        }
    }
}

void FormatFileWriter::addTrigger(const EventTriggerIn& trigger) {
    if (fd_ < 0) return;
    triggers_.push_back(trigger);
    if (triggers_.size() == kWriterTriggersPerBlock) writeTriggerBlock();
}

void FormatFileWriter::addImu(const ImuSample* samples, size_t count) {
    for (size_t i = 0; i < count && fd_ >= 0; ++i) {
        imu_.push_back(samples[i]);
        if (imu_.size() == kWriterImuPerBlock) writeImuBlock();
    }
}

void FormatFileWriter::addFrame(const FrameInfo& frame, const uint8_t* pixels) {
    if (fd_ < 0) return;
    if (frame.width < 1 || frame.height < 1 || frame.width > kMaxFrameSide || frame.height > kMaxFrameSide ||
        (frame.bytesPerPixel != 1 && frame.bytesPerPixel != 2))
        throw std::runtime_error("recording " + path_ + ": a frame of " + std::to_string(frame.width) + " x " +
                                 std::to_string(frame.height) + " pixels of " + std::to_string(frame.bytesPerPixel) +
                                 " bytes cannot be written");
    FramePart part;
    part.t = frame.t;
    part.exposureStart = frame.exposureStart;
    part.exposureEnd = frame.exposureEnd;
    part.width = frame.width;
    part.height = frame.height;
    part.bytesPerPixel = frame.bytesPerPixel;
    const size_t rowBytes = size_t(frame.width) * frame.bytesPerPixel;
    const uint32_t perBlock = frameRowsPerBlock(frame.width, frame.bytesPerPixel);
    for (uint32_t row = 0; row < frame.height; row += perBlock) {
        part.firstRow = uint16_t(row);
        part.rows = uint16_t(std::min<uint32_t>(perBlock, frame.height - row));
        const size_t need = kBlockHeaderSize + kFrameHeadBytes + size_t(part.rows) * rowBytes;
        if (buffer_.size() < need) buffer_.resize(need);
        BlockHeader h;
        const size_t n = encodeFrameBlock(part, pixels + size_t(row) * rowBytes, buffer_.data(), &h);
        const uint64_t at = offset_;
        writeAll(buffer_.data(), n);
        recordBlock(h, at);
    }
}

void FormatFileWriter::writeImuBlock() {
    const size_t need = kBlockHeaderSize + imu_.size() * (10 + kImuRecordBytes);
    if (buffer_.size() < need) buffer_.resize(need);
    BlockHeader h;
    const size_t n = encodeImuBlock(imu_.data(), imu_.size(), buffer_.data(), &h);
    imu_.clear();
    const uint64_t at = offset_;
    writeAll(buffer_.data(), n);
    recordBlock(h, at);
}

void FormatFileWriter::flush() {
    if (fd_ < 0) return;
    if (!imu_.empty()) writeImuBlock();
    if (!triggers_.empty()) writeTriggerBlock();
    if (!events_.empty()) {
        writeEventBlock(events_.data(), events_.size());
        events_.clear();
    }
}

void FormatFileWriter::writeEventBlock(const Event2D* events, size_t count) {
    // Triggers staged so far go first, so that a block on disk never waits
    // behind a trigger block that has not been written yet.
    if (!triggers_.empty()) writeTriggerBlock();
    // The buffer only grows, so it is zeroed once, not per block.
    if (buffer_.size() < maxBlockBytes(count)) buffer_.resize(maxBlockBytes(count));
    BlockHeader h;
    size_t n = encodeEventBlock(events, count, buffer_.data(), &h);
    uint64_t at = offset_;
    writeAll(buffer_.data(), n);
    recordBlock(h, at);
    eventsWritten_.fetch_add(count, std::memory_order_relaxed);
}

void FormatFileWriter::writeTriggerBlock() {
    if (buffer_.size() < maxBlockBytes(triggers_.size())) buffer_.resize(maxBlockBytes(triggers_.size()));
    BlockHeader h;
    size_t n = encodeTriggerBlock(triggers_.data(), triggers_.size(), buffer_.data(), &h);
    triggers_.clear();
    uint64_t at = offset_;
    writeAll(buffer_.data(), n);
    recordBlock(h, at);
}

void FormatFileWriter::recordBlock(const BlockHeader& h, uint64_t offset) {
    // Past the largest index a reader trusts the file gets no footer (it is
    // read by walking its blocks), and the entries need not be kept.
    if (indexTooLarge_) return;
    if (index_.size() + kIndexEntrySize > kMaxIndexPayloadBytes) {
        indexTooLarge_ = true;
        std::vector<uint8_t>().swap(index_);
        return;
    }
    size_t at = index_.size();
    index_.resize(at + kIndexEntrySize);
    putU64(index_.data() + at, offset);
    encodeBlockHeader(h, index_.data() + at + 8);
    ++indexEntries_;
}

// Appends at offset_, the end of what this writer wrote. The file is checked
// first: once it has been removed, or shortened or grown from outside, any
// write would land in a lost file or leave a hole that ends the readable
// prefix. On any failure the file is closed as it stands (a partial block
// cut off, no footer), and every later call does nothing.
void FormatFileWriter::writeAll(const uint8_t* data, size_t size) {
    const uint64_t start = offset_;
    try {
        struct stat st;
        if (::fstat(fd_, &st) != 0)
            throw std::runtime_error("cannot write recording " + path_ + ": " + std::strerror(errno));
        if (st.st_nlink == 0)
            throw std::runtime_error("cannot write recording " + path_ + ": " + std::strerror(ENOENT) +
                                     " (the file was removed)");
        if (uint64_t(st.st_size) != offset_)
            throw std::runtime_error("cannot write recording " + path_ + ": the file was changed from outside (" +
                                     std::to_string(st.st_size) + " bytes instead of " + std::to_string(offset_) + ")");
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                // What this call wrote so far is an incomplete block.
                if (offset_ != start && ::ftruncate(fd_, off_t(start)) == 0) offset_ = start;
                throw std::runtime_error("cannot write recording " + path_ + ": " + std::strerror(code));
            }
            data += n;
            size -= size_t(n);
            offset_ += uint64_t(n);
        }
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    bytesWritten_.store(offset_, std::memory_order_relaxed);
}

void FormatFileWriter::finish(bool withFooter) {
    if (fd_ < 0) return;
    try {
        flush();
        if (withFooter && !indexTooLarge_) {
            std::vector<uint8_t> out(kBlockHeaderSize);
            BlockHeader h;
            h.kind = kIndexBlock;
            h.recordCount = indexEntries_;
            h.payloadLength = uint32_t(index_.size());
            h.payloadCrc = crc32c(index_.data(), index_.size());
            encodeBlockHeader(h, out.data());
            out.insert(out.end(), index_.begin(), index_.end());
            uint8_t trailer[kTrailerSize];
            putU64(trailer, offset_);
            putU32(trailer + 8, kTrailerMagic);
            putU32(trailer + 12, crc32c(trailer, 12));
            out.insert(out.end(), trailer, trailer + kTrailerSize);
            writeAll(out.data(), out.size());
        }
    } catch (...) {
        if (fd_ >= 0) ::close(fd_);  // writeAll has closed it already
        fd_ = -1;
        throw;
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR)
        throw std::runtime_error("cannot close recording " + path_ + ": " + std::strerror(errno));
}

}  // namespace brevoxa::format
