// The HDF5 structures written are those of the HDF Group's file format
// document that the library itself writes with its oldest file format: superblock version 0 (8-byte offsets and
// lengths, group leaf K 4, internal K 16, chunk B-tree K 32), object headers version 1, groups as a v1 B-tree over one
// symbol table node and a local heap, chunked datasets (layout message version 3) indexed by a v1 B-tree, shuffle and
// deflate in the filter pipeline. B-tree and symbol nodes are written at their full size, as the library reads them.
#include "format/field/hdf5_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brevoxa::format {

namespace {

constexpr uint64_t kUndefined = ~uint64_t(0);
constexpr uint64_t kChunkValues = 16384;
constexpr int kDeflateLevel = 1;
constexpr size_t kChunkK = 32;  // chunk B-tree: 2K entries a node
constexpr size_t kGroupK = 16;  // group B-tree
constexpr size_t kLeafK = 4;    // symbol table node: 2K entries
// ms_to_idx past this many entries (about 74 hours) would make a file of
// its index alone past 2 GiB, whatever the events.
constexpr uint64_t kMaxMilliseconds = uint64_t(1) << 28;
constexpr size_t kSuperblockSize = 96;

class Bytes {
public:
    void le(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) b_.push_back(uint8_t(v >> (8 * i)));
    }
    void raw(const void* p, size_t n) {
        const auto* q = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), q, q + n);
    }
    void zeros(size_t n) { b_.insert(b_.end(), n, 0); }
    void pad8() { zeros((8 - b_.size() % 8) % 8); }
    void set(size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) b_[at + i] = uint8_t(v >> (8 * i));
    }
    size_t size() const { return b_.size(); }
    const std::vector<uint8_t>& data() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

struct HeaderMessage {
    uint16_t type;
    uint8_t flags;
    Bytes data;
};

Bytes objectHeader(std::vector<HeaderMessage>& messages) {
    Bytes body;
    for (HeaderMessage& m : messages) {
        m.data.pad8();
        body.le(m.type, 2);
        body.le(m.data.size(), 2);
        body.le(m.flags, 1);
        body.zeros(3);
        body.raw(m.data.data().data(), m.data.size());
    }
    Bytes h;
    h.le(1, 1);  // version
    h.le(0, 1);
    h.le(messages.size(), 2);
    h.le(1, 4);  // reference count
    h.le(body.size(), 4);
    h.zeros(4);  // messages start 8-byte aligned
    h.raw(body.data().data(), body.size());
    return h;
}

HeaderMessage dataspace(bool scalar, uint64_t count) {
    HeaderMessage m{0x01, 0, {}};
    m.data.le(1, 1);  // version
    m.data.le(scalar ? 0 : 1, 1);
    m.data.le(scalar ? 0 : 1, 1);  // maximum dimensions present
    m.data.zeros(5);
    if (!scalar) {
        m.data.le(count, 8);
        m.data.le(kUndefined, 8);  // unlimited: h5py can still resize it
    }
    return m;
}

HeaderMessage datatype(uint32_t size, bool isSigned) {
    HeaderMessage m{0x03, 0x01, {}};  // constant
    m.data.le(0x10, 1);               // version 1, fixed-point
    m.data.le(isSigned ? 0x08 : 0, 1);
    m.data.zeros(2);
    m.data.le(size, 4);
    m.data.le(0, 2);         // bit offset
    m.data.le(size * 8, 2);  // precision
    return m;
}

// A scalar uint16 attribute (message version 1: name, datatype and
// dataspace each padded to 8 bytes).
HeaderMessage uint16Attribute(const std::string& name, uint16_t value) {
    HeaderMessage m{0x0C, 0, {}};
    HeaderMessage type = datatype(2, false), space = dataspace(true, 1);
    m.data.le(1, 1);
    m.data.le(0, 1);
    m.data.le(name.size() + 1, 2);
    m.data.le(type.data.size(), 2);
    m.data.le(space.data.size(), 2);
    m.data.raw(name.data(), name.size());
    m.data.zeros(1);
    m.data.pad8();
    m.data.raw(type.data.data().data(), type.data.size());
    m.data.pad8();
    m.data.raw(space.data.data().data(), space.data.size());
    m.data.pad8();
    m.data.le(value, 2);
    return m;
}

HeaderMessage fillValue(bool early) {
    HeaderMessage m{0x05, 0x01, {}};
    m.data.le(2, 1);              // version
    m.data.le(early ? 1 : 3, 1);  // space allocation: early (compact) or incremental (chunked)
    m.data.le(2, 1);              // fill value written: if set
    m.data.le(0, 1);              // no fill value defined
    return m;
}

}  // namespace

Hdf5Writer::Hdf5Writer(const std::string& path, uint16_t width, uint16_t height)
    : file_(path, "HDF5"),
      columns_{{"p", 1, false, {}, {}, 0},
               {"t", 8, true, {}, {}, 0},
               {"x", 2, false, {}, {}, 0},
               {"y", 2, false, {}, {}, 0},
               {"ms_to_idx", 8, false, {}, {}, 0}},
      width_(width),
      height_(height) {
    for (Column& c : columns_) c.staged.reserve(size_t(kChunkValues * c.size));
    std::vector<uint8_t> placeholder(kSuperblockSize, 0);
    file_.write(placeholder.data(), placeholder.size());
}

void Hdf5Writer::put(Column& c, const void* value) {
    const auto* p = static_cast<const uint8_t*>(value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (uint32_t i = c.size; i-- > 0;) c.staged.push_back(p[i]);
#else
    c.staged.insert(c.staged.end(), p, p + c.size);
#endif
    ++c.count;
    if (c.staged.size() == kChunkValues * c.size) flushChunk(c, false);
}

void Hdf5Writer::flushChunk(Column& c, bool last) {
    if (c.staged.empty()) return;
    if (last) c.staged.resize(size_t(kChunkValues * c.size), 0);  // edge chunks are stored whole
    const std::vector<uint8_t>* in = &c.staged;
    if (c.size > 1) {
        const size_t n = size_t(kChunkValues);
        shuffled_.resize(c.staged.size());
        for (size_t i = 0; i < n; ++i)
            for (uint32_t b = 0; b < c.size; ++b) shuffled_[b * n + i] = c.staged[i * c.size + b];
        in = &shuffled_;
    }
    uLongf packed = compressBound(uLong(in->size()));
    packed_.resize(packed);
    if (compress2(packed_.data(), &packed, in->data(), uLong(in->size()), kDeflateLevel) != Z_OK)
        throw std::runtime_error("HDF5 writer: cannot deflate a chunk");
    c.chunks.push_back({file_.offset(), uint64_t(packed)});
    file_.write(packed_.data(), packed);
    c.staged.clear();
}

void Hdf5Writer::addEvents(const Event2D* events, size_t count) {
    if (finished_) throw std::runtime_error("HDF5 writer is closed");
    for (size_t i = 0; i < count; ++i) {
        const Event2D& e = events[i];
        if (!any_) {
            any_ = true;
            offset_ = e.t;
        }
        const uint64_t relative = e.t >= offset_ ? e.t - offset_ : 0;
        if (relative / 1000 >= kMaxMilliseconds)
            throw std::runtime_error("HDF5 writer: the events span more than " + std::to_string(kMaxMilliseconds) +
                                     " ms (about 74 hours), past what its ms_to_idx index is written for");
        while (nextMs_ * 1000 <= relative) {
            put(columns_[4], &count_);
            ++nextMs_;
        }
        const uint8_t p = e.p ? 1 : 0;
        const int64_t t = int64_t(relative);
        put(columns_[0], &p);
        put(columns_[1], &t);
        put(columns_[2], &e.x);
        put(columns_[3], &e.y);
        ++count_;
    }
}

void Hdf5Writer::finish() {
    if (finished_ || !file_.isOpen()) return;
    finished_ = true;
    for (Column& c : columns_) flushChunk(c, true);

    // Chunk indexes: leaves of up to 2K chunks, then parents, up to one root.
    const size_t keySize = 8 + 16;
    const size_t chunkNode = 24 + (2 * kChunkK + 1) * keySize + 2 * kChunkK * 8;
    uint64_t roots[5];
    for (int k = 0; k < 5; ++k) {
        Column& c = columns_[k];
        roots[k] = kUndefined;
        if (c.chunks.empty()) continue;
        struct Entry {
            uint64_t first, next, addr;
            uint32_t size;
        };
        std::vector<Entry> level;
        for (size_t i = 0; i < c.chunks.size(); ++i)
            level.push_back({i * kChunkValues, (i + 1) * kChunkValues, c.chunks[i].addr, uint32_t(c.chunks[i].size)});
        for (int height = 0;; ++height) {
            const size_t nodes = (level.size() + 2 * kChunkK - 1) / (2 * kChunkK);
            const uint64_t base = file_.offset();
            std::vector<Entry> parents;
            for (size_t n = 0; n < nodes; ++n) {
                const size_t from = n * 2 * kChunkK, to = std::min(level.size(), from + 2 * kChunkK);
                Bytes b;
                b.raw("TREE", 4);
                b.le(1, 1);  // chunk node
                b.le(uint64_t(height), 1);
                b.le(to - from, 2);
                b.le(n > 0 ? base + (n - 1) * chunkNode : kUndefined, 8);
                b.le(n + 1 < nodes ? base + (n + 1) * chunkNode : kUndefined, 8);
                for (size_t i = from; i < to; ++i) {
                    b.le(height == 0 ? level[i].size : 0, 4);
                    b.le(0, 4);  // filter mask
                    b.le(level[i].first, 8);
                    b.le(0, 8);
                    b.le(level[i].addr, 8);
                }
                b.le(0, 4);
                b.le(0, 4);
                b.le(level[to - 1].next, 8);
                b.le(0, 8);
                b.zeros(chunkNode - b.size());
                file_.write(b.data().data(), b.size());
                parents.push_back({level[from].first, level[to - 1].next, base + n * chunkNode, 0});
            }
            if (nodes == 1) {
                roots[k] = parents[0].addr;
                break;
            }
            level = std::move(parents);
        }
    }

    // Dataset object headers.
    uint64_t headers[6];
    for (int k = 0; k < 5; ++k) {
        const Column& c = columns_[k];
        std::vector<HeaderMessage> messages;
        messages.push_back(dataspace(false, c.count));
        messages.push_back(datatype(c.size, c.isSigned));
        messages.push_back(fillValue(false));
        HeaderMessage layout{0x08, 0, {}};
        layout.data.le(3, 1);  // version
        layout.data.le(2, 1);  // chunked
        layout.data.le(2, 1);  // dimensionality: the rank plus the value size
        layout.data.le(roots[k], 8);
        layout.data.le(kChunkValues, 4);
        layout.data.le(c.size, 4);
        messages.push_back(std::move(layout));
        HeaderMessage filters{0x0B, 0, {}};
        filters.data.le(1, 1);  // version
        filters.data.le(c.size > 1 ? 2 : 1, 1);
        filters.data.zeros(6);
        auto filter = [&filters](uint16_t id, uint32_t value) {
            filters.data.le(id, 2);
            filters.data.le(0, 2);  // no name
            filters.data.le(0, 2);  // flags
            filters.data.le(1, 2);  // one value
            filters.data.le(value, 4);
            filters.data.zeros(4);  // values padded to 8 bytes
        };
        if (c.size > 1) filter(2, c.size);  // shuffle
        filter(1, kDeflateLevel);           // deflate
        messages.push_back(std::move(filters));
        headers[k] = file_.offset();
        const Bytes h = objectHeader(messages);
        file_.write(h.data().data(), h.size());
    }
    {
        std::vector<HeaderMessage> messages;
        messages.push_back(dataspace(true, 1));
        messages.push_back(datatype(8, true));
        messages.push_back(fillValue(true));
        HeaderMessage layout{0x08, 0, {}};
        layout.data.le(3, 1);
        layout.data.le(0, 1);  // compact
        layout.data.le(8, 2);
        layout.data.le(offset_, 8);
        messages.push_back(std::move(layout));
        headers[5] = file_.offset();
        const Bytes h = objectHeader(messages);
        file_.write(h.data().data(), h.size());
    }

    // A group: its local heap of names, one symbol table node (names in
    // order), a B-tree of that one node, and its object header.
    struct Member {
        std::string name;
        uint64_t header;
        uint64_t tree = kUndefined, heap = kUndefined;  // of a group member
    };
    struct Written {
        uint64_t header, tree, heap;
    };
    auto group = [this](std::vector<Member> members, std::vector<HeaderMessage> attributes) {
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
        Bytes names;
        names.zeros(8);  // the empty name at offset 0
        std::vector<uint64_t> offsets;
        for (const Member& m : members) {
            offsets.push_back(names.size());
            names.raw(m.name.data(), m.name.size());
            names.zeros(1);
            names.pad8();
        }
        const uint64_t freeAt = names.size();
        names.le(1, 8);   // no next free block
        names.le(16, 8);  // this free block's size
        const uint64_t heap = file_.offset();
        Bytes h;
        h.raw("HEAP", 4);
        h.zeros(4);
        h.le(names.size(), 8);
        h.le(freeAt, 8);
        h.le(heap + 32, 8);
        h.raw(names.data().data(), names.size());
        file_.write(h.data().data(), h.size());

        const uint64_t snod = file_.offset();
        Bytes s;
        s.raw("SNOD", 4);
        s.le(1, 1);
        s.le(0, 1);
        s.le(members.size(), 2);
        for (size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            s.le(offsets[i], 8);
            s.le(m.header, 8);
            const bool isGroup = m.tree != kUndefined;
            s.le(isGroup ? 1 : 0, 4);
            s.zeros(4);
            s.le(isGroup ? m.tree : 0, 8);
            s.le(isGroup ? m.heap : 0, 8);
        }
        s.zeros(8 + 2 * kLeafK * 40 - s.size());
        file_.write(s.data().data(), s.size());

        const uint64_t tree = file_.offset();
        Bytes t;
        t.raw("TREE", 4);
        t.le(0, 1);  // group node
        t.le(0, 1);  // leaf
        t.le(1, 2);
        t.le(kUndefined, 8);
        t.le(kUndefined, 8);
        t.le(0, 8);
        t.le(snod, 8);
        t.le(offsets.empty() ? 0 : offsets.back(), 8);
        t.zeros(24 + (2 * kGroupK + 1) * 8 + 2 * kGroupK * 8 - t.size());
        file_.write(t.data().data(), t.size());

        std::vector<HeaderMessage> messages;
        HeaderMessage table{0x11, 0, {}};
        table.data.le(tree, 8);
        table.data.le(heap, 8);
        messages.push_back(std::move(table));
        for (HeaderMessage& a : attributes) messages.push_back(std::move(a));
        const uint64_t header = file_.offset();
        const Bytes o = objectHeader(messages);
        file_.write(o.data().data(), o.size());
        return Written{header, tree, heap};
    };
    const Written events = group({{"p", headers[0]}, {"t", headers[1]}, {"x", headers[2]}, {"y", headers[3]}}, {});
    std::vector<HeaderMessage> size;
    size.push_back(uint16Attribute("width", width_));
    size.push_back(uint16Attribute("height", height_));
    const Written root = group(
        {{"events", events.header, events.tree, events.heap}, {"ms_to_idx", headers[4]}, {"t_offset", headers[5]}},
        std::move(size));

    const uint64_t end = file_.offset();
    Bytes sb;
    sb.raw("\x89HDF\r\n\x1a\n", 8);
    sb.le(0, 1);  // superblock version
    sb.le(0, 1);  // free space
    sb.le(0, 1);  // root group entry
    sb.le(0, 1);
    sb.le(0, 1);  // shared header message format
    sb.le(8, 1);  // offsets
    sb.le(8, 1);  // lengths
    sb.le(0, 1);
    sb.le(kLeafK, 2);
    sb.le(kGroupK, 2);
    sb.le(0, 4);  // consistency flags
    sb.le(0, 8);  // base address
    sb.le(kUndefined, 8);
    sb.le(end, 8);  // end of file
    sb.le(kUndefined, 8);
    sb.le(0, 8);  // root entry: name offset
    sb.le(root.header, 8);
    sb.le(1, 4);  // cached: a group's B-tree and heap
    sb.zeros(4);
    sb.le(root.tree, 8);
    sb.le(root.heap, 8);
    file_.writeAt(0, sb.data().data(), sb.size());
    file_.close();
}

}  // namespace brevoxa::format
