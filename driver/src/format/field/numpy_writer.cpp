// NumPy writers. The .npy layout is numpy/lib/format.py's version 1.0: the
// header dict ends in a newline and is padded with spaces so the data
// starts at a multiple of 64 bytes; here it is padded for a count of any
// length, so the count can be filled in at the end without moving data.
// The .npz is the zip np.savez writes: members named "<array>.npy", stored.
#include "format/field/numpy_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brevoxa::format {

namespace {

constexpr char kRecordDescr[] = "[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', '|u1')]";
constexpr size_t kRecord = 13;
constexpr size_t kStage = 1 << 20;

void putLe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::string dictText(const std::string& descr, const std::string& count) {
    return "{'descr': " + descr + ", 'fortran_order': False, 'shape': (" + count + ",), }";
}

}  // namespace

std::string npyHeader(const std::string& descr, uint64_t count) {
    const size_t longest = 10 + dictText(descr, std::string(20, '9')).size() + 1;
    const size_t total = (longest + 63) / 64 * 64;
    std::string dict = dictText(descr, std::to_string(count));
    dict.append(total - 10 - dict.size() - 1, ' ');
    dict += '\n';
    std::string out("\x93NUMPY\x01\x00", 8);
    out += char(dict.size() & 0xff);
    out += char(dict.size() >> 8);
    return out + dict;
}

// ---------------------------------------------------------------- .npy

NpyWriter::NpyWriter(const std::string& path) : file_(path, "NumPy .npy") {
    const std::string header = npyHeader(kRecordDescr, 0);
    file_.write(header.data(), header.size());
    staged_.reserve(kStage);
}

void NpyWriter::addEvents(const Event2D* events, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Event2D& e = events[i];
        uint8_t r[kRecord];
        putLe(r, e.t, 8);
        putLe(r + 8, e.x, 2);
        putLe(r + 10, e.y, 2);
        r[12] = e.p ? 1 : 0;
        staged_.insert(staged_.end(), r, r + kRecord);
        if (staged_.size() >= kStage) {
            file_.write(staged_.data(), staged_.size());
            staged_.clear();
        }
    }
    count_ += count;
}

void NpyWriter::finish() {
    if (!file_.isOpen()) return;
    file_.write(staged_.data(), staged_.size());
    staged_.clear();
    const std::string header = npyHeader(kRecordDescr, count_);
    file_.writeAt(0, header.data(), header.size());
    file_.close();
}

// ---------------------------------------------------------------- .npz

namespace {

struct Member {
    const char* name;
    const char* descr;
    uint32_t size;  // bytes a value
};
constexpr Member kMembers[4] = {
    {"t.npy", "'<i8'", 8}, {"x.npy", "'<u2'", 2}, {"y.npy", "'<u2'", 2}, {"p.npy", "'|u1'", 1}};
constexpr uint64_t kZip32 = 0xffffffffu;

}  // namespace

namespace {

// An unnamed file in the output's folder (where the archive will need the
// room anyway), else in the system's temporary folder.
std::FILE* columnFile(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (std::FILE* f = ::fdopen(fd, "w+b")) return f;
        ::close(fd);
    }
    return std::tmpfile();
}

}  // namespace

NpzWriter::NpzWriter(const std::string& path) : file_(path, "NumPy .npz") {
    for (Column& c : columns_) {
        c.file = columnFile(path);
        if (!c.file)
            throw std::runtime_error("cannot write " + printablePath(path) +
                                     ": no temporary file for the columns: " + std::strerror(errno));
        c.staged.reserve(kStage);
    }
}

NpzWriter::~NpzWriter() {
    for (Column& c : columns_)
        if (c.file) std::fclose(c.file);
}

void NpzWriter::spill(Column& c) {
    if (c.staged.empty()) return;
    c.crc = uint32_t(crc32(c.crc, c.staged.data(), uInt(c.staged.size())));
    if (std::fwrite(c.staged.data(), 1, c.staged.size(), c.file) != c.staged.size())
        throw std::runtime_error("cannot write the temporary columns of the .npz: " +
                                 std::string(std::strerror(errno)));
    c.staged.clear();
}

void NpzWriter::stage(Column& c, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    c.staged.insert(c.staged.end(), p, p + size);
    if (c.staged.size() >= kStage) spill(c);
}

void NpzWriter::addEvents(const Event2D* events, size_t count) {
    if (!file_.isOpen()) throw std::runtime_error("the NumPy .npz writer is closed");
    for (size_t i = 0; i < count; ++i) {
        const Event2D& e = events[i];
        uint8_t b[8];
        putLe(b, e.t, 8);
        stage(columns_[0], b, 8);
        putLe(b, e.x, 2);
        stage(columns_[1], b, 2);
        putLe(b, e.y, 2);
        stage(columns_[2], b, 2);
        b[0] = e.p ? 1 : 0;
        stage(columns_[3], b, 1);
    }
    count_ += count;
}

void NpzWriter::finish() {
    if (!file_.isOpen()) return;
    struct Entry {
        uint32_t crc;
        uint64_t size, offset;
    };
    Entry entries[4];
    std::vector<uint8_t> copy(kStage);
    for (int m = 0; m < 4; ++m) {
        Column& c = columns_[m];
        spill(c);
        const std::string header = npyHeader(kMembers[m].descr, count_);
        const uint64_t dataSize = count_ * kMembers[m].size;
        const uint32_t headerCrc =
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(header.data()), uInt(header.size())));
        Entry& entry = entries[m];
        entry.crc = uint32_t(crc32_combine(headerCrc, c.crc, z_off_t(dataSize)));
        entry.size = header.size() + dataSize;
        entry.offset = file_.offset();
        const bool big = entry.size >= kZip32;
        const size_t nameLength = std::strlen(kMembers[m].name);
        uint8_t local[30 + 8 + 20] = {};
        putLe(local, 0x04034b50, 4);
        putLe(local + 4, big ? 45 : 20, 2);
        // Method 0 (stored), 00:00 on 1980-01-01.
        putLe(local + 12, 0x21, 2);
        putLe(local + 14, entry.crc, 4);
        putLe(local + 18, big ? kZip32 : entry.size, 4);
        putLe(local + 22, big ? kZip32 : entry.size, 4);
        putLe(local + 26, nameLength, 2);
        putLe(local + 28, big ? 20 : 0, 2);
        file_.write(local, 30);
        file_.write(kMembers[m].name, nameLength);
        if (big) {
            uint8_t extra[20];
            putLe(extra, 1, 2);
            putLe(extra + 2, 16, 2);
            putLe(extra + 4, entry.size, 8);
            putLe(extra + 12, entry.size, 8);
            file_.write(extra, 20);
        }
        file_.write(header.data(), header.size());
        std::rewind(c.file);
        for (uint64_t left = dataSize; left > 0;) {
            const size_t n = std::fread(copy.data(), 1, size_t(std::min<uint64_t>(left, copy.size())), c.file);
            if (n == 0) throw std::runtime_error("cannot read back the temporary columns of the .npz");
            file_.write(copy.data(), n);
            left -= n;
        }
        std::fclose(c.file);
        c.file = nullptr;
    }
    // The central directory, ZIP64 fields only where a value needs them.
    const uint64_t dirStart = file_.offset();
    for (int m = 0; m < 4; ++m) {
        const Entry& e = entries[m];
        const bool bigSize = e.size >= kZip32, bigOffset = e.offset >= kZip32;
        const size_t nameLength = std::strlen(kMembers[m].name);
        uint8_t extra[4 + 24];
        size_t extraLength = 0;
        if (bigSize || bigOffset) {
            extraLength = 4;
            if (bigSize) {
                putLe(extra + extraLength, e.size, 8);
                putLe(extra + extraLength + 8, e.size, 8);
                extraLength += 16;
            }
            if (bigOffset) {
                putLe(extra + extraLength, e.offset, 8);
                extraLength += 8;
            }
            putLe(extra, 1, 2);
            putLe(extra + 2, extraLength - 4, 2);
        }
        uint8_t central[46] = {};
        putLe(central, 0x02014b50, 4);
        putLe(central + 4, extraLength ? 45 : 20, 2);
        putLe(central + 6, extraLength ? 45 : 20, 2);
        putLe(central + 14, 0x21, 2);
        putLe(central + 16, e.crc, 4);
        putLe(central + 20, bigSize ? kZip32 : e.size, 4);
        putLe(central + 24, bigSize ? kZip32 : e.size, 4);
        putLe(central + 28, nameLength, 2);
        putLe(central + 30, extraLength, 2);
        putLe(central + 42, bigOffset ? kZip32 : e.offset, 4);
        file_.write(central, 46);
        file_.write(kMembers[m].name, nameLength);
        file_.write(extra, extraLength);
    }
    const uint64_t dirEnd = file_.offset(), dirSize = dirEnd - dirStart;
    const bool big = dirStart >= kZip32 || dirSize >= kZip32;
    if (big) {
        uint8_t record[56] = {}, locator[20] = {};
        putLe(record, 0x06064b50, 4);
        putLe(record + 4, 56 - 12, 8);
        putLe(record + 12, 45, 2);
        putLe(record + 14, 45, 2);
        putLe(record + 24, 4, 8);
        putLe(record + 32, 4, 8);
        putLe(record + 40, dirSize, 8);
        putLe(record + 48, dirStart, 8);
        putLe(locator, 0x07064b50, 4);
        putLe(locator + 8, dirEnd, 8);
        putLe(locator + 16, 1, 4);
        file_.write(record, 56);
        file_.write(locator, 20);
    }
    uint8_t end[22] = {};
    putLe(end, 0x06054b50, 4);
    putLe(end + 8, 4, 2);
    putLe(end + 10, 4, 2);
    putLe(end + 12, big ? kZip32 : dirSize, 4);
    putLe(end + 16, big ? kZip32 : dirStart, 4);
    file_.write(end, 22);
    file_.close();
}

}  // namespace brevoxa::format
