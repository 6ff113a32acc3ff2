// HDF5 event files, read by the structures of the HDF Group's file format
// document (version 3.0) that h5py writes, with libver "earliest" (its
// default) and "latest": the superblock (0 to 3), object headers (1, and 2
// with "OHDR"/"OCHK"), groups as a symbol table (v1 B-tree of "SNOD" nodes
// over a local heap) or as link messages, datasets by their dataspace,
// datatype, layout, filter pipeline and attribute messages, and chunks found
// through a v1 B-tree, a single-chunk, implicit, fixed-array ("FAHD"/"FADB")
// or extensible-array ("EAHD"...) index. Every structure is read through
// bounds-checked cursors; walks of trees and header continuations are
// bounded in depth and count and refuse cycles. Checksums are not verified:
// damage shows as a structure that does not parse or a chunk that does not
// inflate.
#include "format/field/hdf5_reader.h"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "format/own/format_codec.h"

namespace brevoxa::format {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
constexpr uint64_t kUndefined = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxMeta = 16 << 20;        // one metadata structure read whole
constexpr uint64_t kMaxChunkBytes = 64 << 20;  // one chunk, inflated
constexpr int kMaxDepth = 64;                  // of a B-tree
constexpr size_t kMaxHeaderBlocks = 4096;      // of one object header, continuations included
constexpr uint64_t kMaxNodes = 1 << 20;        // B-tree nodes visited at open
constexpr uint64_t kMaxExpansion = 1100;       // deflate's bound (1032:1) and room: data over file size

[[noreturn]] void fail(const std::string& what) { throw ImportError("HDF5: " + what); }

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Little-endian fields of one structure, every read checked against its end.
class Cursor {
public:
    Cursor(const uint8_t* p, size_t n, uint64_t at, const char* what) : p_(p), n_(n), at_(at), what_(what) {}
    uint64_t u(size_t k) {
        if (k > 8)
            fail(std::string(what_) + " at address " + hex(at_) + " holds a field of " + std::to_string(k) + " bytes");
        need(k);
        uint64_t v = 0;
        for (size_t i = 0; i < k; ++i) v |= uint64_t(p_[pos_ + i]) << (8 * i);
        pos_ += k;
        return v;
    }
    uint8_t u8() { return uint8_t(u(1)); }
    uint16_t u16() { return uint16_t(u(2)); }
    uint32_t u32() { return uint32_t(u(4)); }
    void skip(size_t k) {
        need(k);
        pos_ += k;
    }
    const uint8_t* bytes(size_t k) {
        need(k);
        const uint8_t* r = p_ + pos_;
        pos_ += k;
        return r;
    }
    size_t pos() const { return pos_; }
    size_t left() const { return n_ - pos_; }
    uint64_t at() const { return at_ + pos_; }
    void need(size_t k) const {
        if (k > n_ - pos_)
            fail(std::string(what_) + " at address " + hex(at_) + " ends early (the file is cut short or damaged)");
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    uint64_t at_;
    const char* what_;
};

struct Type {
    char kind = 0;  // 'u', 'i', 'f'
    uint32_t size = 0;
    bool big = false;
};

struct Filter {
    uint16_t id;
    std::vector<uint32_t> values;
};

struct Chunk {
    uint64_t first;  // element index
    uint64_t addr;
    uint64_t size;  // stored bytes
    uint32_t mask;  // filters skipped
};

struct Message {
    uint16_t type;
    uint8_t flags;
    uint64_t at;
    std::vector<uint8_t> data;
};

struct Object {
    uint64_t addr = 0;
    std::vector<Message> messages;
};

// One dataset as a column of values.
struct Dataset {
    std::string name;
    Type type;
    uint64_t count = 0;
    int rank = 0;
    int storage = -1;  // 0 compact, 1 contiguous, 2 chunked
    uint64_t addr = kUndefined, bytes = 0;
    std::vector<uint8_t> compact;
    uint64_t chunkElems = 0;
    std::vector<Chunk> chunks;  // sorted by first
    std::vector<Filter> filters;
    std::map<std::string, std::string> attributes;  // string attributes
};

uint16_t rd16(const uint8_t* p, bool big) { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
uint32_t rd32(const uint8_t* p, bool big) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | p[big ? i : 3 - i];
    return v;
}
uint64_t rd64(const uint8_t* p, bool big) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[big ? i : 7 - i];
    return v;
}

double halfToDouble(uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const double s = (h & 0x8000) ? -1 : 1;
    if (e == 0) return s * std::ldexp(m, -24);
    if (e == 31) return m ? std::nan("") : s * std::numeric_limits<double>::infinity();
    return s * std::ldexp(m + 1024, e - 25);
}

struct Value {
    bool isFloat;
    bool negative;
    uint64_t u;  // magnitude of an integer
    double f;
};

Value readValue(const uint8_t* p, const Type& t) {
    Value v{false, false, 0, 0};
    if (t.kind == 'f') {
        v.isFloat = true;
        if (t.size == 2) {
            v.f = halfToDouble(rd16(p, t.big));
        } else if (t.size == 4) {
            const uint32_t b = rd32(p, t.big);
            float f;
            std::memcpy(&f, &b, 4);
            v.f = f;
        } else {
            const uint64_t b = rd64(p, t.big);
            std::memcpy(&v.f, &b, 8);
        }
        return v;
    }
    uint64_t raw = 0;
    switch (t.size) {
        case 1: raw = p[0]; break;
        case 2: raw = rd16(p, t.big); break;
        case 4: raw = rd32(p, t.big); break;
        default: raw = rd64(p, t.big); break;
    }
    if (t.kind == 'i') {
        const int bits = int(t.size * 8);
        const uint64_t sign = uint64_t(1) << (bits - 1);
        if (raw & sign) {
            v.negative = true;
            const uint64_t magnitudeMask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
            v.u = ((~raw) & magnitudeMask) + 1;
            return v;
        }
    }
    v.u = raw;
    return v;
}

// A Blosc (version 1 format) buffer, as the HDF5 Blosc filter (32001)
// stores a chunk: a 16-byte header (version, codec version, flags, value
// size, sizes: uncompressed, block, compressed), then stored as is, or the
// blocks' start offsets and each block in one stream or one a byte of the
// value (split), each stream its size then its LZ4, zstd or zlib bytes (or
// the bytes themselves when that size is the stream's), then the block's
// bytes unshuffled when the header says shuffled. Blosc's own codec
// (blosclz), snappy and bit-shuffle are refused by name.
void unshuffleInto(const uint8_t* in, size_t size, size_t width, uint8_t* out) {
    const size_t n = size / width;
    for (size_t b = 0; b < width; ++b) {
        const uint8_t* src = in + b * n;
        for (size_t i = 0; i < n; ++i) out[i * width + b] = src[i];
    }
    std::memcpy(out + n * width, in + n * width, size - n * width);
}

void bloscDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, uint64_t limit, const std::string& what) {
    auto bad = [&what](const std::string& why) { fail(what + ": a Blosc chunk " + why); };
    if (in.size() < 16) bad("is shorter than its header");
    const uint8_t flags = in[2];
    const size_t width = in[3] ? in[3] : 1;
    const uint32_t nbytes = rd32(in.data() + 4, false), blocksize = rd32(in.data() + 8, false);
    const uint32_t cbytes = rd32(in.data() + 12, false);
    if (nbytes > limit) bad("claims " + std::to_string(nbytes) + " bytes, more than its chunk");
    if (cbytes > in.size()) bad("is cut short");
    out.resize(nbytes);
    if (nbytes == 0) return;
    if (flags & 0x02) {  // stored as is
        if (in.size() < 16 + uint64_t(nbytes)) bad("is cut short");
        std::memcpy(out.data(), in.data() + 16, nbytes);
        return;
    }
    if (flags & 0x04) bad("is bit-shuffled, which is not read");
    const int codec = flags >> 5;
    if (codec != 1 && codec != 3 && codec != 4)
        bad(std::string("is compressed with ") +
            (codec == 0   ? "blosclz"
             : codec == 2 ? "snappy"
                          : "an unknown codec") +
            ", which is not read (LZ4, zlib and zstd are)");
    if (blocksize == 0 || blocksize > limit) bad("has a block size out of range");
    const uint64_t blocks = (uint64_t(nbytes) + blocksize - 1) / blocksize;
    if (16 + blocks * 4 > in.size()) bad("is cut short");
    std::vector<uint8_t> block(blocksize);
    for (uint64_t i = 0; i < blocks; ++i) {
        const uint32_t start = rd32(in.data() + 16 + i * 4, false);
        const size_t size = size_t(std::min<uint64_t>(blocksize, nbytes - i * uint64_t(blocksize)));
        const bool leftover = size < blocksize;
        const bool split = !(flags & 0x10) && !leftover && width <= 16 && size / width >= 128;
        const size_t streams = split ? width : 1, each = size / streams;
        uint8_t* dest = (flags & 0x01) && width > 1 ? block.data() : out.data() + i * uint64_t(blocksize);
        size_t at = start;
        for (size_t s = 0; s < streams; ++s) {
            if (at + 4 > in.size()) bad("is cut short");
            const uint32_t packed = rd32(in.data() + at, false);
            at += 4;
            if (packed > in.size() - at) bad("is cut short");
            const uint8_t* src = in.data() + at;
            uint8_t* to = dest + s * each;
            size_t got = 0;
            if (packed == each) {
                std::memcpy(to, src, each);
                got = each;
            } else if (codec == 1) {
                const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(to),
                                                  int(packed), int(each));
                got = n < 0 ? 0 : size_t(n);
            } else if (codec == 4) {
                const size_t n = ZSTD_decompress(to, each, src, packed);
                got = ZSTD_isError(n) ? 0 : n;
            } else {
                uLongf n = uLongf(each);
                got = uncompress(to, &n, src, uLong(packed)) == Z_OK ? size_t(n) : 0;
            }
            if (got != each) bad("does not decompress (block " + std::to_string(i) + ")");
            at += packed;
        }
        if (dest == block.data()) unshuffleInto(block.data(), size, width, out.data() + i * uint64_t(blocksize));
    }
}

// The HDF5 LZ4 filter (32004): the original size (8 bytes) and block size
// (4 bytes), big-endian, then each block as its compressed size (4 bytes,
// big-endian) and its LZ4 bytes, or the bytes themselves when that size is
// the block's.
void lz4FilterDecode(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, uint64_t limit,
                     const std::string& what) {
    auto bad = [&what](const std::string& why) { fail(what + ": an LZ4 chunk " + why); };
    if (in.size() < 12) bad("is shorter than its header");
    const uint64_t total = rd64(in.data(), true);
    const uint32_t blockSize = rd32(in.data() + 8, true);
    if (total > limit) bad("claims " + std::to_string(total) + " bytes, more than its chunk");
    if (blockSize == 0 && total > 0) bad("has a block size of 0");
    out.resize(size_t(total));
    size_t at = 12;
    for (uint64_t done = 0; done < total;) {
        const size_t size = size_t(std::min<uint64_t>(blockSize, total - done));
        if (at + 4 > in.size()) bad("is cut short");
        const uint32_t packed = rd32(in.data() + at, true);
        at += 4;
        if (packed > in.size() - at) bad("is cut short");
        if (packed == size) {
            std::memcpy(out.data() + done, in.data() + at, size);
        } else if (LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + at),
                                       reinterpret_cast<char*>(out.data() + done), int(packed),
                                       int(size)) != int(size)) {
            bad("does not decompress");
        }
        at += packed;
        done += size;
    }
}

class File {
public:
    explicit File(const ByteSource& source) : source_(source) {}

    void openSuperblock() {
        const uint64_t size = source_.size();
        uint64_t at = 0;
        for (;;) {
            uint8_t sig[8];
            if (at + 8 <= size && source_.readAt(at, sig, 8) && std::memcmp(sig, kSignature, 8) == 0) break;
            at = at ? at * 2 : 512;
            if (at >= size || at > (uint64_t(1) << 40)) fail("no superblock signature found");
        }
        std::vector<uint8_t> head = readAbsolute(at, std::min<uint64_t>(size - at, 256), "the superblock");
        Cursor c(head.data(), head.size(), at, "the superblock");
        c.skip(8);
        version_ = c.u8();
        if (version_ <= 1) {
            c.skip(3);  // free-space, root group entry, reserved
            c.skip(1);  // shared header message format
            offsetSize_ = c.u8();
            lengthSize_ = c.u8();
            checkSizes();
            c.skip(1);
            c.skip(4);  // group leaf and internal node K
            c.skip(4);  // consistency flags
            if (version_ == 1) c.skip(4);
            base_ = c.u(offsetSize_);
            c.skip(offsetSize_);  // free space
            c.skip(offsetSize_);  // end of file
            c.skip(offsetSize_);  // driver information
            c.skip(offsetSize_);  // root entry: link name offset
            root_ = c.u(offsetSize_);
        } else if (version_ == 2 || version_ == 3) {
            offsetSize_ = c.u8();
            lengthSize_ = c.u8();
            checkSizes();
            c.skip(1);
            base_ = c.u(offsetSize_);
            c.skip(offsetSize_);  // superblock extension
            c.skip(offsetSize_);  // end of file
            root_ = c.u(offsetSize_);
        } else {
            fail("superblock version " + std::to_string(version_) + " is not read (0 to 3 are)");
        }
        // The base address is where the superblock is unless the file says
        // otherwise (a user block before it).
        if (base_ == kUndefined || base_ > size) fail("the superblock's base address lies outside the file");
        if (base_ == 0) base_ = at;
    }

    int offsetSize() const { return offsetSize_; }
    int lengthSize() const { return lengthSize_; }
    uint64_t root() const { return root_; }
    uint64_t size() const { return source_.size(); }
    const ByteSource& source() const { return source_; }

    bool undefined(uint64_t addr) const {
        return offsetSize_ == 8 ? addr == kUndefined : addr == (uint64_t(1) << (8 * offsetSize_)) - 1;
    }
    // Bytes [addr, addr + n) of the file, addresses counted from the base.
    uint64_t absolute(uint64_t addr, uint64_t n, const char* what) const {
        if (undefined(addr)) fail(std::string(what) + " has no address");
        const uint64_t size = source_.size();
        if (addr > size || base_ > size - addr || n > size - base_ - addr)
            fail(std::string(what) + " at address " + hex(addr) + " (" + std::to_string(n) +
                 " bytes) lies past the file's end (" + std::to_string(size) + " bytes: cut short?)");
        return base_ + addr;
    }
    std::vector<uint8_t> read(uint64_t addr, uint64_t n, const char* what) const {
        if (n > kMaxMeta)
            fail(std::string(what) + " at address " + hex(addr) + " claims " + std::to_string(n) +
                 " bytes, more than the 16 MiB read");
        // Structures overlapping one another could make a walk read the
        // same bytes without end; real files read their metadata about once.
        metaRead_ += n;
        if (metaRead_ > kMaxMeta * 4 + source_.size() * 8)
            fail("the file's structures lead to reading " + std::to_string(metaRead_) +
                 " bytes of metadata, far more than the file holds (structures overlapping or repeating)");
        return readAbsolute(absolute(addr, n, what), n, what);
    }
    // Up to n bytes (fewer at the file's end), for structures whose length
    // is known only once their start is read.
    std::vector<uint8_t> readUpTo(uint64_t addr, uint64_t n, const char* what) const {
        absolute(addr, 0, what);
        const uint64_t avail = source_.size() - base_ - addr;
        return read(addr, std::min(n, avail), what);
    }

    Object object(uint64_t addr) const;
    std::map<std::string, uint64_t> links(const Object& group) const;
    std::string globalHeapString(uint64_t collection, uint32_t index) const;

    mutable uint64_t nodes = 0;
    mutable uint64_t metaRead_ = 0;

private:
    void checkSizes() const {
        for (int s : {offsetSize_, lengthSize_})
            if (s != 2 && s != 4 && s != 8) fail("field size " + std::to_string(s) + " is not read (2, 4 or 8 are)");
    }
    std::vector<uint8_t> readAbsolute(uint64_t at, uint64_t n, const char* what) const {
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        if (n && !source_.readAt(at, bytes.data(), size_t(n)))
            fail(std::string("cannot read ") + what + " at byte offset " + std::to_string(at));
        return bytes;
    }
    void walkGroupTree(uint64_t addr, const std::vector<uint8_t>& heap, std::map<std::string, uint64_t>& out, int depth,
                       std::set<uint64_t>& seen) const;

    const ByteSource& source_;
    int version_ = 0;
    int offsetSize_ = 8, lengthSize_ = 8;
    uint64_t base_ = 0, root_ = kUndefined;
};

Object File::object(uint64_t addr) const {
    Object o;
    o.addr = addr;
    std::set<uint64_t> seen{addr};
    struct Block {
        uint64_t addr, length;
    };
    std::vector<Block> todo;
    uint64_t total = 0;
    size_t blocks = 0;
    auto parse = [&](Cursor& c, int version, bool creationOrder, size_t end) {
        const size_t header = version == 1 ? 8 : (creationOrder ? 6 : 4);
        while (c.pos() + header <= end) {
            uint16_t type;
            uint32_t size;
            uint8_t flags;
            if (version == 1) {
                type = c.u16();
                size = c.u16();
                flags = c.u8();
                c.skip(3);
            } else {
                type = c.u8();
                size = c.u16();
                flags = c.u8();
                if (creationOrder) c.skip(2);
            }
            if (size > end - c.pos()) fail("a message of the object header at " + hex(addr) + " runs past its block");
            const uint64_t at = c.at();
            const uint8_t* data = c.bytes(size);
            if (o.messages.size() >= 65536) fail("the object header at " + hex(addr) + " holds too many messages");
            if (type == 0x10) {
                Cursor m(data, size, at, "a header continuation message");
                const uint64_t cont = m.u(offsetSize_), length = m.u(lengthSize_);
                if (!seen.insert(cont).second)
                    fail("the object header at " + hex(addr) + " continues into a block it already holds (a cycle)");
                todo.push_back({cont, length});
                continue;
            }
            if (type == 0) continue;
            o.messages.push_back(Message{type, flags, at, std::vector<uint8_t>(data, data + size)});
        }
    };
    std::vector<uint8_t> first = readUpTo(addr, 24, "an object header");
    int version;
    bool creationOrder = false;
    if (first.size() >= 4 && std::memcmp(first.data(), "OHDR", 4) == 0) {
        version = 2;
        Cursor c(first.data(), first.size(), addr, "an object header");
        c.skip(4);
        if (c.u8() != 2) fail("object header at " + hex(addr) + ": OHDR version is not 2");
        const uint8_t flags = c.u8();
        creationOrder = flags & 0x04;
        if (flags & 0x20) c.skip(16);
        if (flags & 0x10) c.skip(4);
        const uint64_t size0 = c.u(size_t(1) << (flags & 3));
        const uint64_t start = c.pos();
        std::vector<uint8_t> block = read(addr, start + size0 + 4, "an object header");
        total += block.size();
        Cursor b(block.data(), block.size(), addr, "an object header");
        b.skip(size_t(start));
        parse(b, 2, creationOrder, block.size() - 4);
    } else {
        version = 1;
        Cursor c(first.data(), first.size(), addr, "an object header");
        const uint8_t v = c.u8();
        if (v != 1)
            fail("no object header at address " + hex(addr) + " (version " + std::to_string(v) +
                 "; 1 and OHDR 2 are read)");
        c.skip(3);
        c.skip(4);  // reference count
        const uint32_t size = c.u32();
        std::vector<uint8_t> block = read(addr + 16, size, "an object header");
        total += block.size();
        Cursor b(block.data(), block.size(), addr + 16, "an object header");
        parse(b, 1, false, block.size());
    }
    while (!todo.empty()) {
        const Block next = todo.back();
        todo.pop_back();
        if (++blocks > kMaxHeaderBlocks || total + next.length > kMaxMeta)
            fail("the object header at " + hex(addr) + " has too many continuation blocks");
        std::vector<uint8_t> block = read(next.addr, next.length, "an object header continuation block");
        total += block.size();
        Cursor b(block.data(), block.size(), next.addr, "an object header continuation block");
        if (version == 2) {
            if (block.size() < 8 || std::memcmp(block.data(), "OCHK", 4) != 0)
                fail("the object header continuation block at " + hex(next.addr) + " has no OCHK signature");
            b.skip(4);
            parse(b, 2, creationOrder, block.size() - 4);
        } else {
            parse(b, 1, false, block.size());
        }
    }
    return o;
}

void File::walkGroupTree(uint64_t addr, const std::vector<uint8_t>& heap, std::map<std::string, uint64_t>& out,
                         int depth, std::set<uint64_t>& seen) const {
    if (depth > kMaxDepth) fail("a group's B-tree at " + hex(addr) + " is deeper than " + std::to_string(kMaxDepth));
    if (!seen.insert(addr).second) fail("a group's B-tree at " + hex(addr) + " is reached twice (a cycle)");
    if (++nodes > kMaxNodes) fail("too many B-tree nodes");
    const size_t headSize = 8 + 2 * size_t(offsetSize_);
    std::vector<uint8_t> head = read(addr, headSize, "a group B-tree node");
    if (std::memcmp(head.data(), "TREE", 4) != 0) fail("no B-tree node (TREE) at address " + hex(addr));
    if (head[4] != 0) fail("the B-tree node at " + hex(addr) + " is not a group node");
    const int level = head[5];
    const uint16_t entries = uint16_t(head[6] | head[7] << 8);
    std::vector<uint8_t> node = read(
        addr, headSize + uint64_t(entries + 1) * lengthSize_ + uint64_t(entries) * offsetSize_, "a group B-tree node");
    Cursor c(node.data(), node.size(), addr, "a group B-tree node");
    c.skip(headSize);
    std::vector<uint64_t> children;
    for (uint16_t i = 0; i < entries; ++i) {
        c.skip(lengthSize_);
        children.push_back(c.u(offsetSize_));
    }
    for (uint64_t child : children) {
        if (level > 0) {
            walkGroupTree(child, heap, out, depth + 1, seen);
            continue;
        }
        if (!seen.insert(child).second) fail("a group's symbol node at " + hex(child) + " is reached twice");
        std::vector<uint8_t> sh = read(child, 8, "a symbol table node");
        if (std::memcmp(sh.data(), "SNOD", 4) != 0) fail("no symbol table node (SNOD) at address " + hex(child));
        const uint16_t symbols = uint16_t(sh[6] | sh[7] << 8);
        const uint64_t entrySize = 2 * uint64_t(offsetSize_) + 24;
        std::vector<uint8_t> sn = read(child, 8 + symbols * entrySize, "a symbol table node");
        Cursor s(sn.data(), sn.size(), child, "a symbol table node");
        s.skip(8);
        for (uint16_t i = 0; i < symbols; ++i) {
            const uint64_t nameOffset = s.u(offsetSize_);
            const uint64_t header = s.u(offsetSize_);
            s.skip(24);
            if (nameOffset >= heap.size()) fail("a group member's name lies outside its local heap");
            const auto* begin = reinterpret_cast<const char*>(heap.data() + nameOffset);
            const void* nul = std::memchr(begin, 0, heap.size() - nameOffset);
            if (!nul) fail("a group member's name in its local heap has no end");
            out[std::string(begin, static_cast<const char*>(nul))] = header;
            if (out.size() > 1 << 20) fail("a group holds too many members");
        }
    }
}

std::map<std::string, uint64_t> File::links(const Object& group) const {
    std::map<std::string, uint64_t> out;
    for (const Message& m : group.messages) {
        if (m.type == 0x11) {
            Cursor c(m.data.data(), m.data.size(), m.at, "a symbol table message");
            const uint64_t tree = c.u(offsetSize_), heapAddr = c.u(offsetSize_);
            std::vector<uint8_t> h = read(heapAddr, 8 + 2 * lengthSize_ + offsetSize_, "a local heap");
            if (std::memcmp(h.data(), "HEAP", 4) != 0) fail("no local heap (HEAP) at address " + hex(heapAddr));
            Cursor hc(h.data(), h.size(), heapAddr, "a local heap");
            hc.skip(8);
            const uint64_t dataSize = hc.u(lengthSize_);
            hc.skip(lengthSize_);
            const uint64_t dataAddr = hc.u(offsetSize_);
            std::vector<uint8_t> heap = read(dataAddr, dataSize, "a local heap's data");
            std::set<uint64_t> seen;
            walkGroupTree(tree, heap, out, 0, seen);
        } else if (m.type == 0x06) {
            Cursor c(m.data.data(), m.data.size(), m.at, "a link message");
            if (c.u8() != 1) fail("a link message of a version other than 1");
            const uint8_t flags = c.u8();
            const uint8_t linkType = (flags & 0x08) ? c.u8() : 0;
            if (flags & 0x04) c.skip(8);
            if (flags & 0x10) c.skip(1);
            const uint64_t nameLength = c.u(size_t(1) << (flags & 3));
            if (nameLength > c.left()) c.need(size_t(nameLength));
            const auto* name = reinterpret_cast<const char*>(c.bytes(size_t(nameLength)));
            if (linkType != 0) continue;  // soft and external links are not followed
            out[std::string(name, size_t(nameLength))] = c.u(offsetSize_);
        } else if (m.type == 0x02) {
            Cursor c(m.data.data(), m.data.size(), m.at, "a link info message");
            c.skip(1);
            const uint8_t flags = c.u8();
            if (flags & 1) c.skip(8);
            const uint64_t fractalHeap = c.u(offsetSize_);
            if (!undefined(fractalHeap))
                fail(
                    "a group holds its links in dense storage (a fractal heap, used past 8 members), which is "
                    "not read");
        }
    }
    return out;
}

std::string File::globalHeapString(uint64_t collection, uint32_t index) const {
    std::vector<uint8_t> head = read(collection, 8 + lengthSize_, "a global heap collection");
    if (std::memcmp(head.data(), "GCOL", 4) != 0) fail("no global heap (GCOL) at address " + hex(collection));
    Cursor hc(head.data(), head.size(), collection, "a global heap collection");
    hc.skip(8);
    const uint64_t size = hc.u(lengthSize_);
    std::vector<uint8_t> heap = read(collection, size, "a global heap collection");
    Cursor c(heap.data(), heap.size(), collection, "a global heap collection");
    c.skip(8 + lengthSize_);
    while (c.left() >= 8 + size_t(lengthSize_)) {
        const uint16_t id = c.u16();
        c.skip(6);
        const uint64_t objectSize = c.u(lengthSize_);
        if (id == 0) break;
        if (objectSize > c.left()) fail("a global heap object runs past its collection");
        const uint8_t* data = c.bytes(size_t(objectSize));
        if (id == index) return std::string(reinterpret_cast<const char*>(data), size_t(objectSize));
        c.skip(std::min(c.left(), size_t((8 - objectSize % 8) % 8)));
    }
    fail("a global heap object is missing");
}

// A datatype message: integers, IEEE floats and enums of them (h5py's bool).
Type parseType(Cursor& c, int depth = 0) {
    const uint8_t head = c.u8();
    const int cls = head & 15;
    const uint8_t bits0 = c.u8();
    c.skip(2);
    const uint32_t size = c.u32();
    Type t;
    t.size = size;
    t.big = bits0 & 1;
    if (cls == 0) {
        t.kind = (bits0 & 0x08) ? 'i' : 'u';
        const uint16_t offset = c.u16(), precision = c.u16();
        if (size != 1 && size != 2 && size != 4 && size != 8)
            fail("integers of " + std::to_string(size) + " bytes are not read (1, 2, 4 or 8 are)");
        if (offset != 0 || precision != size * 8)
            fail("integers of " + std::to_string(precision) + " bits at bit " + std::to_string(offset) +
                 " are not read");
        return t;
    }
    if (cls == 1) {
        t.kind = 'f';
        if (bits0 & 0x40) fail("VAX-order floats are not read");
        const uint16_t offset = c.u16(), precision = c.u16();
        c.skip(1);
        const uint8_t exponent = c.u8();
        c.skip(1);
        const uint8_t mantissa = c.u8();
        const bool ieee = offset == 0 && ((size == 2 && precision == 16 && exponent == 5 && mantissa == 10) ||
                                          (size == 4 && precision == 32 && exponent == 8 && mantissa == 23) ||
                                          (size == 8 && precision == 64 && exponent == 11 && mantissa == 52));
        if (!ieee) fail("floats of " + std::to_string(size) + " bytes that are not IEEE half, single or double");
        return t;
    }
    if (cls == 8 && depth == 0) return parseType(c, 1);  // an enum reads as its base integers
    static const char* const kClasses[] = {"integer",  "float",     "time", "string",          "bitfield", "opaque",
                                           "compound", "reference", "enum", "variable-length", "array"};
    fail(std::string("a dataset of ") + (cls < 11 ? kClasses[cls] : "unknown") +
         " type is not an event column (integers, floats and booleans are)");
}

class Reader {
public:
    explicit Reader(const File& file) : f_(file) {}

    bool isGroup(const Object& o) const {
        for (const Message& m : o.messages)
            if (m.type == 0x11 || m.type == 0x06 || m.type == 0x02) return true;
        return false;
    }

    Dataset dataset(const Object& o, const std::string& name) const {
        Dataset d;
        d.name = name;
        bool space = false, type = false, layout = false;
        int chunkIndex = 1;
        uint64_t indexAddr = kUndefined;
        uint64_t singleSize = 0;
        uint32_t singleMask = 0;
        std::vector<uint64_t> chunkDims;
        const int so = f_.offsetSize(), sl = f_.lengthSize();
        for (const Message& m : o.messages) {
            Cursor c(m.data.data(), m.data.size(), m.at, "a dataset's header message");
            if ((m.flags & 0x02) && (m.type == 0x03 || m.type == 0x01))
                fail(name + ": a shared (committed) datatype or dataspace is not read");
            if (m.type == 0x01) {
                const uint8_t version = c.u8();
                d.rank = c.u8();
                c.skip(1);  // flags: the maximum sizes that follow are not needed
                uint8_t kind = 1;
                if (version == 1) {
                    c.skip(5);
                    if (d.rank == 0) kind = 0;
                } else if (version == 2) {
                    kind = c.u8();
                } else {
                    fail(name + ": dataspace version " + std::to_string(version) + " is not read");
                }
                if (kind == 2) {
                    d.count = 0;
                } else if (kind == 0 || d.rank == 0) {
                    d.count = 1;
                } else {
                    d.count = 1;
                    for (int i = 0; i < d.rank; ++i) {
                        const uint64_t dim = c.u(sl);
                        if (dim && d.count > std::numeric_limits<uint64_t>::max() / dim)
                            fail(name + ": its dimensions overflow");
                        d.count *= dim;
                    }
                }
                space = true;
            } else if (m.type == 0x03) {
                d.type = parseType(c);
                type = true;
            } else if (m.type == 0x08) {
                const uint8_t version = c.u8();
                if (version < 3 || version > 4)
                    fail(name + ": data layout message version " + std::to_string(version) +
                         " is not read (3 and 4 are)");
                const uint8_t cls = c.u8();
                if (cls == 0) {
                    const uint16_t size = c.u16();
                    const uint8_t* data = c.bytes(size);
                    d.compact.assign(data, data + size);
                    d.storage = 0;
                } else if (cls == 1) {
                    d.addr = c.u(so);
                    d.bytes = c.u(sl);
                    d.storage = 1;
                } else if (cls == 2) {
                    d.storage = 2;
                    if (version == 3) {
                        const uint8_t dims = c.u8();
                        indexAddr = c.u(so);
                        for (int i = 0; i < dims; ++i) chunkDims.push_back(c.u32());
                        chunkIndex = 0;  // v1 B-tree
                    } else {
                        const uint8_t flags = c.u8();
                        const uint8_t dims = c.u8();
                        const uint8_t width = c.u8();
                        if (width < 1 || width > 8) fail(name + ": chunk dimension width out of range");
                        for (int i = 0; i < dims; ++i) chunkDims.push_back(c.u(width));
                        chunkIndex = c.u8();
                        if (chunkIndex == 1) {
                            if (flags & 0x02) {
                                singleSize = c.u(sl);
                                singleMask = c.u32();
                            }
                        } else if (chunkIndex == 3) {
                            c.skip(1);
                        } else if (chunkIndex == 4) {
                            c.skip(5);
                        } else if (chunkIndex == 5) {
                            fail(name +
                                 ": chunks indexed by a version 2 B-tree (more than one unlimited "
                                 "dimension) are not read (v1 B-tree, single-chunk, implicit, fixed-array "
                                 "and extensible-array indexes are)");
                        } else if (chunkIndex != 2) {
                            fail(name + ": chunk index type " + std::to_string(chunkIndex) + " is not read");
                        }
                        indexAddr = c.u(so);
                    }
                } else if (cls == 3) {
                    fail(name + ": a virtual dataset is not read");
                } else {
                    fail(name + ": layout class " + std::to_string(cls) + " is not read");
                }
                layout = true;
            } else if (m.type == 0x0B) {
                const uint8_t version = c.u8();
                const uint8_t n = c.u8();
                if (version == 1) c.skip(6);
                for (int i = 0; i < n; ++i) {
                    Filter filter;
                    filter.id = c.u16();
                    const uint16_t nameLength = (version == 1 || filter.id >= 256) ? c.u16() : 0;
                    c.skip(2);  // flags
                    const uint16_t values = c.u16();
                    if (version == 1)
                        c.skip((nameLength + 7u) & ~7u);
                    else
                        c.skip(nameLength);
                    for (int k = 0; k < values; ++k) filter.values.push_back(c.u32());
                    if (version == 1 && (values & 1)) c.skip(4);
                    if ((filter.id < 1 || filter.id > 3) && filter.id != 32001 && filter.id != 32004 &&
                        filter.id != 32015) {
                        static const std::pair<uint16_t, const char*> kKnown[] = {
                            {4, "szip"},    {307, "bzip2"},        {32000, "LZF"},       {32001, "Blosc"},
                            {32004, "LZ4"}, {32008, "bitshuffle"}, {32015, "Zstandard"}, {0x8ECF, "ECF"}};
                        std::string known;
                        for (const auto& [id, text] : kKnown)
                            if (id == filter.id) known = std::string(" (") + text + ")";
                        fail(name + ": filter " + std::to_string(filter.id) + known +
                             " is not read (gzip/deflate, shuffle, Fletcher-32, Blosc, LZ4 and Zstandard are)");
                    }
                    d.filters.push_back(std::move(filter));
                }
                if (version != 1 && version != 2)
                    fail(name + ": filter pipeline version " + std::to_string(version) + " is not read");
            } else if (m.type == 0x0C) {
                attribute(c, d.attributes);
            }
        }
        if (!space || !type || !layout) fail(name + " is not a dataset with a dataspace, a datatype and a layout");
        if (d.rank > 1) fail(name + " has " + std::to_string(d.rank) + " dimensions (columns of one are read)");
        const uint64_t elem = d.type.size;
        if (d.count > std::numeric_limits<uint64_t>::max() / 8)
            fail(name + ": " + std::to_string(d.count) + " values is beyond what a file can hold");
        const uint64_t limit = f_.size() * kMaxExpansion + kMaxChunkBytes;
        if (d.count * elem > limit)
            fail(name + ": " + std::to_string(d.count) + " values cannot be held in a file of " +
                 std::to_string(f_.size()) + " bytes");
        if (d.storage == 0) {
            if (d.compact.size() < d.count * elem) fail(name + ": its compact data is shorter than its values");
        } else if (d.storage == 1) {
            if (d.count > 0) {
                if (d.bytes < d.count * elem) fail(name + ": its contiguous data is shorter than its values");
                f_.absolute(d.addr, d.count * elem, (name + "'s data").c_str());
            }
        } else {
            if (chunkDims.size() != size_t(std::max(d.rank, 1)) + 1)
                fail(name + ": its chunk dimensions do not match its rank");
            d.chunkElems = chunkDims[0];
            if (d.chunkElems == 0 || d.chunkElems * elem > kMaxChunkBytes)
                fail(name + ": a chunk of " + std::to_string(d.chunkElems) + " values (" +
                     std::to_string(d.chunkElems * elem) + " bytes) is not read (up to 64 MiB)");
            const uint64_t chunkBytes = d.chunkElems * elem;
            const uint64_t chunkCount = (d.count + d.chunkElems - 1) / d.chunkElems;
            if (d.count > 0 && !f_.undefined(indexAddr)) {
                if (chunkIndex == 0) {
                    std::set<uint64_t> seen;
                    btreeChunks(indexAddr, int(chunkDims.size()), d, 0, seen);
                } else if (chunkIndex == 1) {
                    d.chunks.push_back(Chunk{0, indexAddr, d.filters.empty() ? chunkBytes : singleSize, singleMask});
                } else if (chunkIndex == 2) {
                    f_.absolute(indexAddr, chunkCount * chunkBytes, (name + "'s chunks").c_str());
                    for (uint64_t i = 0; i < chunkCount; ++i)
                        d.chunks.push_back(Chunk{i * d.chunkElems, indexAddr + i * chunkBytes, chunkBytes, 0});
                } else if (chunkIndex == 3) {
                    fixedArrayChunks(indexAddr, chunkCount, chunkBytes, d);
                } else if (chunkIndex == 4) {
                    extensibleArrayChunks(indexAddr, chunkCount, chunkBytes, d);
                }
            }
            std::sort(d.chunks.begin(), d.chunks.end(),
                      [](const Chunk& a, const Chunk& b) { return a.first < b.first; });
            uint64_t expanded = 0;
            for (size_t i = 0; i < d.chunks.size(); ++i) {
                const Chunk& ch = d.chunks[i];
                if (ch.first % d.chunkElems || ch.first >= d.count)
                    fail(name + ": a chunk starts at value " + std::to_string(ch.first) + ", off its grid");
                if (i > 0 && d.chunks[i - 1].first == ch.first)
                    fail(name + ": two chunks start at value " + std::to_string(ch.first));
                f_.absolute(ch.addr, ch.size, (name + "'s chunk").c_str());
                expanded += chunkBytes;
                if (expanded > limit) fail(name + ": its chunks would inflate far past the file's size");
            }
            if (d.chunks.size() != chunkCount)
                fail(name + ": " + std::to_string(chunkCount - std::min<uint64_t>(chunkCount, d.chunks.size())) +
                     " of its " + std::to_string(chunkCount) + " chunks are not written");
        }
        return d;
    }

    // Bytes of values [index, index + n) of d (n at most what one chunk or
    // window holds from index): into cache when they must be read.
    struct Cache {
        int64_t chunk = -1;
        uint64_t first = 0, count = 0;
        std::vector<uint8_t> data, scratch;
    };
    const uint8_t* values(const Dataset& d, uint64_t index, uint64_t& n, Cache& cache) const {
        const uint64_t elem = d.type.size;
        if (d.storage == 0) {
            n = d.count - index;
            return d.compact.data() + index * elem;
        }
        if (index >= cache.first && index < cache.first + cache.count) {
            n = cache.first + cache.count - index;
            return cache.data.data() + (index - cache.first) * elem;
        }
        if (d.storage == 1) {
            const uint64_t take = std::min<uint64_t>(d.count - index, std::max<uint64_t>(1, (1 << 20) / elem));
            cache.data.resize(size_t(take * elem));
            const uint64_t at = f_.absolute(d.addr + index * elem, take * elem, (d.name + "'s data").c_str());
            if (!f_.source().readAt(at, cache.data.data(), cache.data.size()))
                fail("cannot read " + d.name + "'s data at byte offset " + std::to_string(at));
            cache.first = index;
            cache.count = take;
            n = take;
            return cache.data.data();
        }
        const uint64_t number = index / d.chunkElems;
        const Chunk& ch = d.chunks[size_t(number)];
        loadChunk(d, ch, cache);
        cache.first = ch.first;
        cache.count = std::min(d.chunkElems, d.count - ch.first);
        n = cache.first + cache.count - index;
        return cache.data.data() + (index - cache.first) * elem;
    }

private:
public:
    // The string and integer attributes of an object (integers as decimal text).
    std::map<std::string, std::string> attributesOf(const Object& o) const {
        std::map<std::string, std::string> out;
        for (const Message& m : o.messages) {
            if (m.type != 0x0C) continue;
            Cursor c(m.data.data(), m.data.size(), m.at, "an attribute message");
            attribute(c, out);
        }
        return out;
    }

private:
    void attribute(Cursor& c, std::map<std::string, std::string>& attributes) const {
        const uint8_t version = c.u8();
        if (version < 1 || version > 3) return;
        c.skip(1);
        const uint16_t nameSize = c.u16(), typeSize = c.u16(), spaceSize = c.u16();
        if (version == 3) c.skip(1);
        auto pad = [version](uint32_t n) { return version == 1 ? (n + 7u) & ~7u : n; };
        const auto* name = reinterpret_cast<const char*>(c.bytes(pad(nameSize)));
        std::string key(name, strnlen(name, nameSize));
        const uint8_t* type = c.bytes(pad(typeSize));
        c.skip(pad(spaceSize));
        if (typeSize < 8) return;
        const int cls = type[0] & 15;
        uint32_t size = rd32(type + 4, false);
        std::string value;
        if (cls == 3) {
            if (size > c.left()) return;
            const auto* text = reinterpret_cast<const char*>(c.bytes(size));
            value.assign(text, strnlen(text, size));
        } else if (cls == 0 && (size == 1 || size == 2 || size == 4 || size == 8)) {
            Type t;
            t.kind = (type[1] & 0x08) ? 'i' : 'u';
            t.size = size;
            t.big = type[1] & 1;
            const Value v = readValue(c.bytes(size), t);
            value = (v.negative ? "-" : "") + std::to_string(v.u);
        } else if (cls == 9 && ((type[1] & 15) == 1)) {
            const uint32_t length = c.u32();
            const uint64_t heap = c.u(f_.offsetSize());
            const uint32_t index = c.u32();
            if (length == 0) return;
            value = f_.globalHeapString(heap, index);
        } else {
            return;
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
        attributes[key] = value;
    }

    void btreeChunks(uint64_t addr, int dims, Dataset& d, int depth, std::set<uint64_t>& seen) const {
        if (depth > kMaxDepth) fail(d.name + ": its chunk B-tree is deeper than " + std::to_string(kMaxDepth));
        if (!seen.insert(addr).second) fail(d.name + ": its chunk B-tree reaches the node at " + hex(addr) + " twice");
        if (++f_.nodes > kMaxNodes) fail("too many B-tree nodes");
        const int so = f_.offsetSize();
        const size_t headSize = 8 + 2 * size_t(so);
        std::vector<uint8_t> head = f_.read(addr, headSize, "a chunk B-tree node");
        if (std::memcmp(head.data(), "TREE", 4) != 0) fail(d.name + ": no B-tree node (TREE) at address " + hex(addr));
        if (head[4] != 1) fail(d.name + ": the B-tree node at " + hex(addr) + " is not a chunk node");
        const int level = head[5];
        const uint16_t entries = uint16_t(head[6] | head[7] << 8);
        const uint64_t keySize = 8 + 8 * uint64_t(dims);
        std::vector<uint8_t> node =
            f_.read(addr, headSize + (entries + 1) * keySize + uint64_t(entries) * so, "a chunk B-tree node");
        Cursor c(node.data(), node.size(), addr, "a chunk B-tree node");
        c.skip(headSize);
        for (uint16_t i = 0; i < entries; ++i) {
            const uint32_t size = c.u32(), mask = c.u32();
            const uint64_t first = c.u(8);
            c.skip(8 * size_t(dims - 1));
            const uint64_t child = c.u(so);
            if (level > 0) {
                btreeChunks(child, dims, d, depth + 1, seen);
            } else {
                d.chunks.push_back(Chunk{first, child, size, mask});
                if (d.chunks.size() > d.count) fail(d.name + ": its B-tree lists more chunks than it has values");
            }
        }
    }

    void fixedArrayChunks(uint64_t addr, uint64_t chunkCount, uint64_t chunkBytes, Dataset& d) const {
        const int so = f_.offsetSize(), sl = f_.lengthSize();
        std::vector<uint8_t> h = f_.read(addr, 12 + sl + so, "a fixed array header");
        if (std::memcmp(h.data(), "FAHD", 4) != 0) fail(d.name + ": no fixed array header (FAHD) at " + hex(addr));
        Cursor c(h.data(), h.size(), addr, "a fixed array header");
        c.skip(5);
        const uint8_t client = c.u8(), entrySize = c.u8(), pageBits = c.u8();
        const uint64_t entries = c.u(sl);
        const uint64_t block = c.u(so);
        if (entries < chunkCount) fail(d.name + ": its fixed array holds fewer chunks than its values need");
        if (pageBits > 32) fail(d.name + ": fixed array page size out of range");
        if (client > 1 || entrySize < so || (client == 1 && entrySize < so + 5))
            fail(d.name + ": fixed array entries of an unknown kind");
        const uint64_t pageEntries = uint64_t(1) << pageBits;
        const bool paged = entries > pageEntries;
        const uint64_t pages = paged ? (entries + pageEntries - 1) / pageEntries : 1;
        const uint64_t prefix = 6 + so + (paged ? (pages + 7) / 8 + 4 : 0);
        std::vector<uint8_t> head = f_.read(block, prefix, "a fixed array data block");
        if (std::memcmp(head.data(), "FADB", 4) != 0)
            fail(d.name + ": no fixed array data block (FADB) at " + hex(block));
        const uint8_t* bitmap = head.data() + 6 + so;
        uint64_t at = block + prefix;
        for (uint64_t page = 0; page < pages && d.chunks.size() < chunkCount; ++page) {
            const uint64_t inPage = paged ? std::min(pageEntries, entries - page * pageEntries) : entries;
            const uint64_t wanted = std::min(inPage, chunkCount - page * pageEntries);
            const bool present = !paged || (bitmap[page / 8] & (0x80 >> (page % 8)));
            if (present) {
                std::vector<uint8_t> e = f_.read(at, wanted * entrySize, "a fixed array page");
                Cursor ec(e.data(), e.size(), at, "a fixed array page");
                for (uint64_t i = 0; i < wanted; ++i)
                    arrayEntry(ec, client, entrySize, page * pageEntries + i, chunkBytes, d);
            }
            at += inPage * entrySize + (paged ? 4 : 0);
        }
    }

    // One chunk entry of a fixed or extensible array: its address and, when
    // the chunks are filtered, their stored size and filter mask.
    void arrayEntry(Cursor& c, int client, size_t entrySize, uint64_t number, uint64_t chunkBytes, Dataset& d) const {
        const int so = f_.offsetSize();
        const uint64_t chunkAddr = c.u(so);
        uint64_t size = chunkBytes;
        uint32_t mask = 0;
        if (client == 1) {
            size = c.u(entrySize - so - 4);
            mask = c.u32();
        } else {
            c.skip(entrySize - so);
        }
        if (!f_.undefined(chunkAddr)) d.chunks.push_back(Chunk{number * d.chunkElems, chunkAddr, size, mask});
    }

    // The extensible array ("EAHD" header, "EAIB" index block, "EASB" super
    // blocks, "EADB" data blocks, possibly paged): the chunk entries in
    // order, the first few in the index block, then data blocks of doubling
    // size, those of the later super blocks found through the super block.
    void extensibleArrayChunks(uint64_t addr, uint64_t chunkCount, uint64_t chunkBytes, Dataset& d) const {
        const int so = f_.offsetSize(), sl = f_.lengthSize();
        std::vector<uint8_t> h = f_.read(addr, 16 + 6 * uint64_t(sl) + so, "an extensible array header");
        if (std::memcmp(h.data(), "EAHD", 4) != 0) fail(d.name + ": no extensible array header (EAHD) at " + hex(addr));
        Cursor c(h.data(), h.size(), addr, "an extensible array header");
        c.skip(5);
        const uint8_t client = c.u8(), entrySize = c.u8(), maxBits = c.u8(), indexEntries = c.u8();
        const uint8_t minEntries = c.u8(), minPointers = c.u8(), pageBits = c.u8();
        c.skip(6 * size_t(sl));
        const uint64_t indexAddr = c.u(so);
        auto power = [](uint64_t v) { return v && !(v & (v - 1)); };
        if (client > 1 || entrySize < so || (client == 1 && entrySize < so + 5) || maxBits == 0 || maxBits > 64 ||
            !power(minEntries) || !power(minPointers) || minPointers < 2 || pageBits > 32)
            fail(d.name + ": its extensible array header at " + hex(addr) + " holds parameters out of range");
        int minEntriesLog = 0, minPointersLog = 0;
        while ((1u << minEntriesLog) < minEntries) ++minEntriesLog;
        while ((1u << minPointersLog) < minPointers) ++minPointersLog;
        if (minEntriesLog > maxBits) fail(d.name + ": its extensible array's blocks are larger than the array");
        const size_t superBlocks = size_t(1 + maxBits - minEntriesLog);
        const size_t inIndex = std::min(superBlocks, size_t(2 * minPointersLog));
        const size_t directBlocks = 2 * (size_t(minPointers) - 1);
        const size_t superPointers = superBlocks - inIndex;
        const size_t offsetSize = (maxBits + 7) / 8;
        const uint64_t pageEntries = uint64_t(1) << pageBits;

        const uint64_t indexSize = 6 + so + uint64_t(indexEntries) * entrySize + (directBlocks + superPointers) * so;
        std::vector<uint8_t> ib = f_.read(indexAddr, indexSize, "an extensible array index block");
        if (std::memcmp(ib.data(), "EAIB", 4) != 0)
            fail(d.name + ": no extensible array index block (EAIB) at " + hex(indexAddr));
        Cursor ic(ib.data(), ib.size(), indexAddr, "an extensible array index block");
        ic.skip(6 + size_t(so));
        uint64_t number = 0;
        for (uint8_t i = 0; i < indexEntries; ++i, ++number) {
            if (number < chunkCount)
                arrayEntry(ic, client, entrySize, number, chunkBytes, d);
            else
                ic.skip(entrySize);
        }
        std::vector<uint64_t> direct(directBlocks), supers(superPointers);
        for (uint64_t& a : direct) a = ic.u(so);
        for (uint64_t& a : supers) a = ic.u(so);

        size_t directAt = 0;
        for (size_t u = 0; u < superBlocks && number < chunkCount; ++u) {
            const uint64_t blocks = uint64_t(1) << (u / 2);
            const uint64_t blockEntries = (uint64_t(1) << ((u + 1) / 2)) * minEntries;
            const bool paged = blockEntries > pageEntries;
            const uint64_t pages = paged ? blockEntries / pageEntries : 0;
            const uint64_t bitmapSize = paged ? (pages + 7) / 8 : 0;
            std::vector<uint64_t> blockAddrs;
            std::vector<uint8_t> bitmaps;
            if (u < inIndex) {
                for (uint64_t k = 0; k < blocks; ++k) {
                    if (directAt >= direct.size()) fail(d.name + ": its extensible array index block is too short");
                    blockAddrs.push_back(direct[directAt++]);
                }
            } else {
                const uint64_t sa = supers[u - inIndex];
                if (f_.undefined(sa)) {
                    number += blocks * blockEntries;
                    continue;
                }
                const uint64_t sbSize = 6 + so + offsetSize + blocks * bitmapSize + blocks * so;
                std::vector<uint8_t> sb = f_.read(sa, sbSize, "an extensible array super block");
                if (std::memcmp(sb.data(), "EASB", 4) != 0)
                    fail(d.name + ": no extensible array super block (EASB) at " + hex(sa));
                Cursor sc(sb.data(), sb.size(), sa, "an extensible array super block");
                sc.skip(6 + size_t(so) + offsetSize);
                const uint8_t* bits = sc.bytes(size_t(blocks * bitmapSize));
                bitmaps.assign(bits, bits + blocks * bitmapSize);
                for (uint64_t k = 0; k < blocks; ++k) blockAddrs.push_back(sc.u(so));
            }
            for (uint64_t k = 0; k < blocks && number < chunkCount; ++k) {
                const uint64_t da = blockAddrs[k];
                if (f_.undefined(da)) {
                    number += blockEntries;
                    continue;
                }
                const uint64_t prefix = 6 + so + offsetSize;
                std::vector<uint8_t> db = f_.read(da, prefix, "an extensible array data block");
                if (std::memcmp(db.data(), "EADB", 4) != 0)
                    fail(d.name + ": no extensible array data block (EADB) at " + hex(da));
                const uint64_t pageCount = paged ? pages : 1;
                const uint64_t perPage = paged ? pageEntries : blockEntries;
                uint64_t at = da + prefix + (paged ? 4 : 0);
                for (uint64_t page = 0; page < pageCount && number < chunkCount; ++page) {
                    const size_t bit = size_t(k * bitmapSize + page / 8);
                    const bool present = !paged || (bit < bitmaps.size() && (bitmaps[bit] & (0x80 >> (page % 8))));
                    const uint64_t wanted = std::min(perPage, chunkCount - number);
                    if (present) {
                        std::vector<uint8_t> e = f_.read(at, wanted * entrySize, "an extensible array data block");
                        Cursor ec(e.data(), e.size(), at, "an extensible array data block");
                        for (uint64_t i = 0; i < wanted; ++i)
                            arrayEntry(ec, client, entrySize, number + i, chunkBytes, d);
                    }
                    number += perPage;
                    at += perPage * entrySize + (paged ? 4 : 0);
                }
            }
        }
    }

    void loadChunk(const Dataset& d, const Chunk& ch, Cache& cache) const {
        const uint64_t elem = d.type.size;
        const uint64_t chunkBytes = d.chunkElems * elem;
        if (ch.size > kMaxChunkBytes + 4)
            fail(d.name + ": a stored chunk of " + std::to_string(ch.size) + " bytes is larger than read");
        cache.scratch.resize(size_t(ch.size));
        const uint64_t at = f_.absolute(ch.addr, ch.size, (d.name + "'s chunk").c_str());
        if (ch.size && !f_.source().readAt(at, cache.scratch.data(), size_t(ch.size)))
            fail("cannot read a chunk of " + d.name + " at byte offset " + std::to_string(at));
        std::vector<uint8_t>* in = &cache.scratch;
        std::vector<uint8_t>* out = &cache.data;
        for (size_t k = d.filters.size(); k-- > 0;) {
            if (ch.mask & (1u << k)) continue;
            const Filter& filter = d.filters[k];
            if (filter.id == 3) {
                if (in->size() < 4) fail(d.name + ": a chunk too short for its Fletcher-32 checksum");
                in->resize(in->size() - 4);
                continue;
            }
            if (filter.id == 32004 || filter.id == 32015) {
                const std::string what = d.name + ": the chunk at value " + std::to_string(ch.first) +
                                         " (byte offset " + std::to_string(at) + ")";
                if (filter.id == 32004) {
                    lz4FilterDecode(*in, *out, chunkBytes, what);
                } else {
                    out->resize(size_t(chunkBytes));
                    const size_t n = ZSTD_decompress(out->data(), out->size(), in->data(), in->size());
                    if (ZSTD_isError(n)) fail(what + " does not decompress (zstd: " + ZSTD_getErrorName(n) + ")");
                    out->resize(n);
                }
                std::swap(in, out);
                continue;
            }
            if (filter.id == 32001) {
                bloscDecode(*in, *out, chunkBytes,
                            d.name + ": the chunk at value " + std::to_string(ch.first) + " (byte offset " +
                                std::to_string(at) + ")");
                std::swap(in, out);
                continue;
            }
            if (filter.id == 1) {
                out->resize(size_t(chunkBytes));
                z_stream z{};
                if (inflateInit(&z) != Z_OK) fail("cannot start zlib");
                z.next_in = in->data();
                z.avail_in = uInt(in->size());
                z.next_out = out->data();
                z.avail_out = uInt(out->size());
                const int rc = inflate(&z, Z_FINISH);
                const uint64_t produced = z.total_out;
                inflateEnd(&z);
                if (rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_out == 0) && rc != Z_OK)
                    fail(d.name + ": the chunk at value " + std::to_string(ch.first) + " (byte offset " +
                         std::to_string(at) + ") does not inflate (" + (z.msg ? z.msg : "damaged") + ")");
                out->resize(size_t(produced));
                std::swap(in, out);
            } else if (filter.id == 2) {
                const size_t width = filter.values.empty() ? size_t(elem) : size_t(filter.values[0]);
                if (width > 1 && width <= 64) {
                    const size_t n = in->size() / width;
                    out->resize(in->size());
                    for (size_t b = 0; b < width; ++b) {
                        const uint8_t* src = in->data() + b * n;
                        for (size_t i = 0; i < n; ++i) (*out)[i * width + b] = src[i];
                    }
                    std::copy(in->begin() + long(n * width), in->end(), out->begin() + long(n * width));
                    std::swap(in, out);
                }
            }
        }
        const uint64_t needed = std::min(d.chunkElems, d.count - ch.first) * elem;
        if (in->size() < needed)
            fail(d.name + ": the chunk at value " + std::to_string(ch.first) + " holds " + std::to_string(in->size()) +
                 " bytes of its " + std::to_string(needed));
        if (in != &cache.data) cache.data.swap(*in);
    }

    const File& f_;
};

// What every slice of a scan shares: the file and its parsed columns.
struct Hdf5Shared {
    explicit Hdf5Shared(std::unique_ptr<ByteSource> s) : source(std::move(s)), file(*source), reader(file) {}
    std::unique_ptr<ByteSource> source;
    File file;
    Reader reader;
    Dataset columns[4];
    uint64_t count = 0, offset = 0;
    TimeUnit unit = TimeUnit::Us;
};

class Hdf5Decoder final : public ImportDecoder {
public:
    Hdf5Decoder(std::unique_ptr<ByteSource> source, const Hdf5Options& options)
        : Hdf5Decoder(std::make_shared<Hdf5Shared>(std::move(source)), options, 0, UINT64_MAX) {}
    Hdf5Decoder(std::shared_ptr<Hdf5Shared> shared, const Hdf5Options& options, uint64_t begin, uint64_t end)
        : shared_(std::move(shared)),
          file_(shared_->file),
          reader_(shared_->reader),
          columns_(shared_->columns),
          count_(shared_->count),
          offset_(shared_->offset),
          unit_(shared_->unit),
          options_(options),
          index_(begin),
          end_(end) {}

    void open() {
        file_.openSuperblock();
        const Object root = file_.object(file_.root());
        const std::map<std::string, uint64_t> top = file_.links(root);
        std::map<std::string, uint64_t> members = top;
        std::map<std::string, std::string> groupAttributes;
        where_ = "the root";
        for (const char* group : {"events", "raw_events"}) {
            auto it = top.find(group);
            if (it == top.end()) continue;
            const Object o = file_.object(it->second);
            if (!reader_.isGroup(o)) {
                // Not a group: a compound table, an N x 4 array...
                reader_.dataset(o, group);
                fail(std::string(group) + " is a dataset, not a group of columns t, x, y, p");
            }
            members = file_.links(o);
            where_ = std::string(group) + "/";
            groupAttributes = reader_.attributesOf(o);
            break;
        }
        // A sensor size the file states: width and height attributes of the
        // events' group or of the root (our writer puts them on the root).
        for (const auto& attributes : {groupAttributes, reader_.attributesOf(root)}) {
            for (const auto& [w, h] :
                 {std::pair<const char*, const char*>{"width", "height"}, {"sensor_width", "sensor_height"}}) {
                auto iw = attributes.find(w), ih = attributes.find(h);
                if (fileWidth_ || iw == attributes.end() || ih == attributes.end()) continue;
                auto side = [](const std::string& text) {
                    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
                        return 0ul;
                    const unsigned long v = std::stoul(text);
                    return v <= 65535 ? v : 0ul;
                };
                fileWidth_ = uint16_t(side(iw->second));
                fileHeight_ = uint16_t(side(ih->second));
                if (!fileWidth_ || !fileHeight_)
                    fail(std::string("the attributes ") + w + " and " + h + " (" + iw->second + ", " + ih->second +
                         ") are not a sensor size of 1 to 65535");
            }
        }
        static const std::pair<const char*, int> kNames[] = {
            {"t", 0}, {"ts", 0}, {"timestamp", 0}, {"timestamps", 0}, {"time", 0},       {"x", 1},
            {"y", 2}, {"p", 3},  {"pol", 3},       {"polarity", 3},   {"polarities", 3},
        };
        std::string names;
        uint64_t found[4] = {kUndefined, kUndefined, kUndefined, kUndefined};
        std::string columnNames[4];
        for (const auto& [name, addr] : members) {
            names += (names.empty() ? "" : ", ") + name;
            for (const auto& [known, role] : kNames) {
                if (name != known) continue;
                if (found[role] != kUndefined)
                    fail(where_ + " has more than one column for " + std::string(1, "txyp"[role]) + " (" +
                         columnNames[role] + " and " + name + ")");
                found[role] = addr;
                columnNames[role] = name;
            }
        }
        for (int r = 0; r < 4; ++r)
            if (found[r] == kUndefined)
                fail("no event columns: " + where_ + " has no dataset " + std::string(1, "txyp"[r]) +
                     " (it holds: " + (names.empty() ? "nothing" : names) +
                     "; events/{t,x,y,p}, raw_events/{t,x,y,p} or t, x, y, p at the root are read)");
        const std::string prefix = where_ == "the root" ? "" : where_;
        for (int r = 0; r < 4; ++r) {
            columns_[r] = reader_.dataset(file_.object(found[r]), prefix + columnNames[r]);
            if (columns_[r].count != columns_[0].count)
                fail("the columns differ in length (" + std::to_string(columns_[0].count) + " in " + columns_[0].name +
                     ", " + std::to_string(columns_[r].count) + " in " + columns_[r].name + ")");
        }
        count_ = columns_[0].count;
        auto offset = top.find("t_offset");
        if (offset != top.end()) {
            Dataset d = reader_.dataset(file_.object(offset->second), "t_offset");
            if (d.count != 1 || d.type.kind == 'f') fail("t_offset is not one integer");
            Reader::Cache cache;
            uint64_t n = 0;
            const Value v = readValue(reader_.values(d, 0, n, cache), d.type);
            if (v.negative || v.u > kImportMaxTime) fail("t_offset is not a time from 0 to 2^62 us");
            offset_ = v.u;
        }
        const Dataset& t = columns_[0];
        std::string unit;
        for (const char* key : {"units", "unit", "time_unit", "time_units"}) {
            auto it = t.attributes.find(key);
            if (it != t.attributes.end()) unit = it->second;
        }
        TimeUnit chosen = options_.timeUnit;
        if (chosen != TimeUnit::Auto) {
            unitNote_ = "times read as " + unitName(chosen) + " (as asked)";
        } else if (!unit.empty()) {
            std::string u;
            for (char ch : unit) u += char(std::tolower(static_cast<unsigned char>(ch)));
            static const std::pair<const char*, TimeUnit> kUnits[] = {
                {"us", TimeUnit::Us},           {"\xc2\xb5s", TimeUnit::Us},   {"\xce\xbcs", TimeUnit::Us},
                {"microseconds", TimeUnit::Us}, {"microsecond", TimeUnit::Us}, {"ms", TimeUnit::Ms},
                {"milliseconds", TimeUnit::Ms}, {"millisecond", TimeUnit::Ms}, {"s", TimeUnit::S},
                {"sec", TimeUnit::S},           {"seconds", TimeUnit::S},      {"second", TimeUnit::S},
                {"ns", TimeUnit::Ns},           {"nanoseconds", TimeUnit::Ns}, {"nanosecond", TimeUnit::Ns}};
            bool known = false;
            for (const auto& [name, value] : kUnits)
                if (u == name) chosen = value, known = true;
            if (!known)
                fail(t.name + ": time unit \"" + unit +
                     "\" is not known (us, ms, s, ns; or give the open option "
                     "timeUnit)");
            unitNote_ = "times read as " + unitName(chosen) + " (units attribute)";
        } else {
            chosen = t.type.kind == 'f' ? TimeUnit::S : TimeUnit::Us;
            unitNote_ = t.type.kind == 'f' ? "times taken as float seconds, rounded to the microsecond"
                                           : "times taken as integer microseconds";
        }
        unit_ = chosen;
        if (offset_) unitNote_ += "; t_offset " + std::to_string(offset_) + " us added";
    }

    void restart(const DecoderState& s) override { index_ = s.offset; }
    DecoderState state() const override { return DecoderState{index_, 0, 0, 0}; }

    size_t decode(ImportRecord* out, size_t max) override {
        const uint64_t last = std::min(count_, end_);
        const size_t k = size_t(std::min<uint64_t>(max, last - std::min(index_, last)));
        for (size_t j = 0; j < k; ++j) {
            out[j].trigger = false;
            out[j].id = 0;
        }
        for (int c = 0; c < 4; ++c) {
            const Dataset& d = columns_[c];
            size_t done = 0;
            while (done < k) {
                uint64_t n = 0;
                const uint8_t* p = reader_.values(d, index_ + done, n, caches_[c]);
                const size_t take = size_t(std::min<uint64_t>(n, k - done));
                store(out + done, take, p, d.type, c, index_ + done);
                done += take;
            }
        }
        index_ += k;
        return k;
    }

    // Slices of whole chunks of the widest chunking, each at least minBytes
    // of values: the records of one slice decode without the others.
    std::vector<uint64_t> sliceStarts(size_t pieces, uint64_t minBytes) override {
        uint64_t recordBytes = 0, align = 1;
        for (const Dataset& d : columns_) {
            recordBytes += d.type.size;
            align = std::max(align, d.storage == 2 ? d.chunkElems : uint64_t(1));
        }
        const uint64_t begin = index_, records = count_ - std::min(index_, count_);
        if (pieces < 2 || records * recordBytes < 2 * minBytes) return {};
        uint64_t step = std::max(records / pieces, minBytes / std::max<uint64_t>(recordBytes, 1));
        step = (step + align - 1) / align * align;
        std::vector<uint64_t> starts;
        for (uint64_t at = (begin / align + 1) * align + step - align; at < count_; at += step) starts.push_back(at);
        return starts;
    }
    std::unique_ptr<ImportDecoder> slice(uint64_t begin, uint64_t end) override {
        return std::make_unique<Hdf5Decoder>(shared_, options_, begin, end);
    }

    bool sensorSize(bool any, uint16_t maxX, uint16_t maxY, uint16_t& width, uint16_t& height,
                    std::string& error) override {
        if (options_.width) {
            width = options_.width;
            height = options_.height;
            return true;
        }
        if (fileWidth_) {
            if (any && (maxX >= fileWidth_ || maxY >= fileHeight_)) {
                error = "HDF5: events reach x " + std::to_string(maxX) + ", y " + std::to_string(maxY) +
                        ", outside the " + std::to_string(fileWidth_) + " x " + std::to_string(fileHeight_) +
                        " sensor of the file's width and height attributes";
                return false;
            }
            width = fileWidth_;
            height = fileHeight_;
            return true;
        }
        return sensorFromLargest("HDF5", any, maxX, maxY, width, height, error);
    }

    std::string notes() const override {
        return unitNote_ + (options_.width ? "; sensor size from the open options"
                            : fileWidth_   ? "; sensor size from the file's width and height attributes"
                                           : "; sensor size from the largest x and y");
    }

private:
    static std::string unitName(TimeUnit u) {
        switch (u) {
            case TimeUnit::Ms: return "milliseconds";
            case TimeUnit::S: return "seconds";
            case TimeUnit::Ns: return "nanoseconds";
            default: return "microseconds";
        }
    }

    [[noreturn]] void bad(uint64_t record, const Dataset& d, const std::string& why) const {
        fail(d.name + "[" + std::to_string(record) + "] " + why);
    }

    // Native-order integers without the general path; false (nothing to
    // trust) when a value needs it and its message.
    template <typename T>
    bool fastInts(ImportRecord* r, size_t n, const uint8_t* p, int column) const {
        return storeIntColumn<T>(r, n, p, sizeof(T), column, offset_, options_.width, options_.height);
    }

    bool fast(ImportRecord* r, size_t n, const uint8_t* p, const Type& t, int column) const {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if ((t.big && t.size > 1) || t.kind == 'f' || (column == 0 && unit_ != TimeUnit::Us)) return false;
        const bool s = t.kind == 'i';
        switch (t.size) {
            case 1: return s ? fastInts<int8_t>(r, n, p, column) : fastInts<uint8_t>(r, n, p, column);
            case 2: return s ? fastInts<int16_t>(r, n, p, column) : fastInts<uint16_t>(r, n, p, column);
            case 4: return s ? fastInts<int32_t>(r, n, p, column) : fastInts<uint32_t>(r, n, p, column);
            default: return s ? fastInts<int64_t>(r, n, p, column) : fastInts<uint64_t>(r, n, p, column);
        }
#else
        (void)r, (void)n, (void)p, (void)t, (void)column;
        return false;
#endif
    }

    void store(ImportRecord* r, size_t n, const uint8_t* p, const Type& type, int column, uint64_t first) const {
        if (fast(r, n, p, type, column)) return;
        const Dataset& d = columns_[column];
        for (size_t j = 0; j < n; ++j, p += type.size) {
            const Value v = readValue(p, type);
            if (column == 3) {
                r[j].p = v.isFloat ? uint8_t(v.f > 0) : uint8_t(!v.negative && v.u > 0);
                continue;
            }
            if (column == 0) {
                r[j].t = time(v, first + j, d);
                continue;
            }
            uint64_t coordinate = 0;
            if (v.isFloat) {
                if (!(v.f >= 0 && v.f <= 65535) || v.f != std::floor(v.f))
                    bad(first + j, d, "is not a whole number from 0 to 65535");
                coordinate = uint64_t(v.f);
            } else {
                if (v.negative || v.u > 65535) bad(first + j, d, "is not a whole number from 0 to 65535");
                coordinate = v.u;
            }
            const uint16_t limit = column == 1 ? options_.width : options_.height;
            if (limit && coordinate >= limit)
                bad(first + j, d,
                    std::to_string(coordinate) + " lies outside the " + std::to_string(options_.width) + " x " +
                        std::to_string(options_.height) + " sensor of the open options");
            (column == 1 ? r[j].x : r[j].y) = uint16_t(coordinate);
        }
    }

    uint64_t time(const Value& v, uint64_t record, const Dataset& d) const {
        static constexpr uint64_t kFactor[] = {1, 1, 1000, 1000000, 1};  // Auto, Us, Ms, S, Ns
        if (!v.isFloat && !v.negative) {
            uint64_t us = v.u;
            if (unit_ == TimeUnit::Ns) {
                us = v.u / 1000 + (v.u % 1000 >= 500 ? 1 : 0);
            } else {
                const uint64_t factor = kFactor[int(unit_)];
                if (us > kImportMaxTime / factor) bad(record, d, "is not a time from 0 to 2^62 us");
                us *= factor;
            }
            if (us > kImportMaxTime - offset_) bad(record, d, "is not a time from 0 to 2^62 us");
            return us + offset_;
        }
        if (!v.isFloat && unit_ == TimeUnit::Us) {  // negative: before t_offset
            if (v.u > offset_) bad(record, d, "is not a time from 0 to 2^62 us");
            return offset_ - v.u;
        }
        static constexpr double kScale[] = {1, 1, 1e3, 1e6, 1e-3};
        const double value = v.isFloat ? v.f : -double(v.u);
        const double us = std::round(value * kScale[int(unit_)]) + double(offset_);
        if (!(us >= 0 && us <= double(kImportMaxTime))) bad(record, d, "is not a time from 0 to 2^62 us");
        return uint64_t(us);
    }

    std::shared_ptr<Hdf5Shared> shared_;
    File& file_;
    Reader& reader_;
    Dataset (&columns_)[4];
    uint64_t& count_;
    uint64_t& offset_;
    TimeUnit& unit_;
    Hdf5Options options_;
    Reader::Cache caches_[4];
    uint64_t index_ = 0, end_ = UINT64_MAX;
    uint16_t fileWidth_ = 0, fileHeight_ = 0;
    std::string where_, unitNote_;
};

}  // namespace

bool looksLikeHdf5(const ByteSource& source, const uint8_t* head, size_t n) {
    if (n >= 8 && std::memcmp(head, kSignature, 8) == 0) return true;
    for (uint64_t at = 512; at + 8 <= source.size() && at <= (uint64_t(1) << 20); at *= 2) {
        uint8_t sig[8];
        if (at + 8 <= n) {
            if (std::memcmp(head + at, kSignature, 8) == 0) return true;
        } else if (source.readAt(at, sig, 8) && std::memcmp(sig, kSignature, 8) == 0) {
            return true;
        }
    }
    return false;
}

ImportOpened openHdf5Reader(std::unique_ptr<ByteSource> source, std::string& error, const Hdf5Options& options) {
    if ((options.width == 0) != (options.height == 0)) {
        error = "HDF5: the sensor size needs both a width and a height";
        return {};
    }
    auto decoder = std::make_unique<Hdf5Decoder>(std::move(source), options);
    try {
        decoder->open();
    } catch (const ImportError& e) {
        error = e.what();
        return {};
    }
    return openImportReader(std::move(decoder), "HDF5", error);
}

}  // namespace brevoxa::format
