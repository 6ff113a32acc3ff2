#include "format/format_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brevoxa::format {

// ------------------------------------------------------------ sources

namespace {

class FileSource : public ByteSource {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    uint64_t size() const override { return size_; }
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

std::unique_ptr<ByteSource> memorySource(std::vector<uint8_t> bytes) {
    return std::make_unique<MemorySource>(std::move(bytes));
}

// ------------------------------------------------------------ block lists

void BlockList::add(const IndexEntry& entry) {
    entries_.push_back(entry);
    records_ += entry.header.recordCount;
}

void BlockList::finishBuilding() {
    size_t n = entries_.size();
    prefixMaxT_.resize(n);
    suffixMinT_.resize(n);
    for (size_t i = 0; i < n; ++i)
        prefixMaxT_[i] = i ? std::max(prefixMaxT_[i - 1], entries_[i].header.tMax) : entries_[i].header.tMax;
    for (size_t i = n; i-- > 0;)
        suffixMinT_[i] = i + 1 < n ? std::min(suffixMinT_[i + 1], entries_[i].header.tMin) : entries_[i].header.tMin;
}

void BlockList::candidates(uint64_t lo, uint64_t hi, size_t& first, size_t& last) const {
    // Both arrays are non-decreasing: blocks before first end before lo, and
    // from last on every block starts after hi.
    first = size_t(std::lower_bound(prefixMaxT_.begin(), prefixMaxT_.end(), lo) - prefixMaxT_.begin());
    last = size_t(std::upper_bound(suffixMinT_.begin(), suffixMinT_.end(), hi) - suffixMinT_.begin());
    if (last < first) last = first;
}

// ------------------------------------------------------------ opening

bool RecordingIndex::open(std::unique_ptr<ByteSource> source, std::string& error) {
    source_ = std::move(source);
    const uint64_t size = source_->size();
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(size, kFileHeaderFixedSize + kMaxWriterIdentity + 4)));
    if (!source_->readAt(0, head.data(), head.size())) {
        error = "cannot read";
        return false;
    }
    size_t headerSize = 0;
    switch (parseFileHeader(head.data(), head.size(), header_, headerSize)) {
        case HeaderParse::Ok:
            break;
        case HeaderParse::NotRecording:
            error = "not a recording";
            return false;
        case HeaderParse::NeedMore:
            error = "truncated header";
            return false;
        case HeaderParse::Corrupt:
            error = "corrupt header";
            return false;
        case HeaderParse::UnsupportedVersion:
            error = "unsupported format version " + std::to_string(header_.versionMajor);
            return false;
    }
    if (!readFooter(headerSize)) {
        events_ = BlockList();
        triggers_ = BlockList();
        scanBlocks(headerSize);
    }
    finishBuilding();
    return true;
}

bool RecordingIndex::readFooter(uint64_t blocksStart) {
    const uint64_t size = source_->size();
    if (size < blocksStart + kBlockHeaderSize + kTrailerSize) return false;
    uint8_t trailer[kTrailerSize];
    if (!source_->readAt(size - kTrailerSize, trailer, kTrailerSize)) return false;
    if (getU32(trailer + 8) != kTrailerMagic || crc32c(trailer, 12) != getU32(trailer + 12)) return false;
    const uint64_t indexOffset = getU64(trailer);
    if (indexOffset < blocksStart || indexOffset > size - kTrailerSize - kBlockHeaderSize) return false;
    uint8_t raw[kBlockHeaderSize];
    BlockHeader ih;
    if (!source_->readAt(indexOffset, raw, kBlockHeaderSize) || !parseBlockHeader(raw, ih) ||
        ih.kind != kIndexBlock)
        return false;
    if (indexOffset + kBlockHeaderSize + ih.payloadLength + kTrailerSize != size) return false;
    std::vector<uint8_t> payload(ih.payloadLength);  // bounded by the file size just checked
    if (!source_->readAt(indexOffset + kBlockHeaderSize, payload.data(), payload.size()) ||
        crc32c(payload.data(), payload.size()) != ih.payloadCrc)
        return false;
    uint64_t next = blocksStart;  // blocks lie in order, without overlap
    for (uint32_t i = 0; i < ih.recordCount; ++i) {
        const uint8_t* e = payload.data() + size_t(i) * kIndexEntrySize;
        IndexEntry entry;
        entry.offset = getU64(e);
        if (!parseBlockHeader(e + 8, entry.header) || entry.header.kind == kIndexBlock) return false;
        if (entry.offset < next || entry.offset > indexOffset ||
            indexOffset - entry.offset < kBlockHeaderSize + uint64_t(entry.header.payloadLength))
            return false;
        next = entry.offset + kBlockHeaderSize + entry.header.payloadLength;
        if (entry.header.kind == kEventBlock) events_.add(entry);
        else if (entry.header.kind == kTriggerBlock) triggers_.add(entry);
    }
    footerUsed_ = true;
    return true;
}

void RecordingIndex::scanBlocks(uint64_t offset) {
    // Stops at the first block that is torn or fails a check: everything
    // from there on is the damaged tail.
    const uint64_t size = source_->size();
    std::vector<uint8_t> buffer;
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    while (size - offset >= kBlockHeaderSize) {
        uint8_t raw[kBlockHeaderSize];
        IndexEntry entry{offset, {}, false};
        if (!source_->readAt(offset, raw, kBlockHeaderSize) || !parseBlockHeader(raw, entry.header)) break;
        const BlockHeader& h = entry.header;
        if (size - offset - kBlockHeaderSize < h.payloadLength) break;
        if (h.kind == kEventBlock || h.kind == kTriggerBlock) {
            buffer.resize(h.payloadLength + kPayloadSlack);
            if (!source_->readAt(offset + kBlockHeaderSize, buffer.data(), h.payloadLength) ||
                crc32c(buffer.data(), h.payloadLength) != h.payloadCrc)
                break;
            if (h.kind == kEventBlock) {
                events.resize(h.recordCount);
                if (decodeEvents(h, buffer.data(), 0, UINT64_MAX, events.data()) != int64_t(h.recordCount))
                    break;
                entry.verified = true;
                events_.add(entry);
            } else {
                if (!decodeTriggers(h, buffer.data(), triggers)) break;
                entry.verified = true;
                triggers_.add(entry);
            }
        }
        offset += kBlockHeaderSize + h.payloadLength;
    }
}

void RecordingIndex::finishBuilding() {
    events_.finishBuilding();
    triggers_.finishBuilding();
    hasRecords_ = false;
    for (const BlockList* list : {&events_, &triggers_}) {
        for (const IndexEntry& e : list->entries()) {
            if (!hasRecords_) {
                minT_ = e.header.tMin;
                maxT_ = e.header.tMax;
                hasRecords_ = true;
            }
            minT_ = std::min(minT_, e.header.tMin);
            maxT_ = std::max(maxT_, e.header.tMax);
        }
    }
}

const uint8_t* RecordingIndex::loadPayload(const IndexEntry& entry, std::vector<uint8_t>& buffer) const {
    const BlockHeader& h = entry.header;
    const size_t n = kBlockHeaderSize + h.payloadLength;
    if (buffer.size() < n + kPayloadSlack) buffer.resize(n + kPayloadSlack);
    std::memset(buffer.data() + n, 0, kPayloadSlack);
    uint8_t expected[kBlockHeaderSize];
    encodeBlockHeader(h, expected);
    if (!source_->readAt(entry.offset, buffer.data(), n) ||
        std::memcmp(buffer.data(), expected, kBlockHeaderSize) != 0 ||
        (!entry.verified && crc32c(buffer.data() + kBlockHeaderSize, h.payloadLength) != h.payloadCrc))
        throw std::runtime_error("corrupt recording: block at offset " + std::to_string(entry.offset) +
                                 " is damaged");
    entry.verified = true;
    return buffer.data() + kBlockHeaderSize;
}

}  // namespace brevoxa::format
