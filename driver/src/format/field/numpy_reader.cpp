// NumPy arrays as event lists. The .npy layout is NumPy's own
// (numpy/lib/format.py): the magic "\x93NUMPY", a version, a header length
// (2 bytes in 1.0, 4 in 2.0 and 3.0) and a Python dict literal with
// 'descr', 'fortran_order' and 'shape', then the data. An .npz is a zip
// (np.savez stores, np.savez_compressed deflates) of such files named after
// the arrays; its central directory says where each is. Records are read
// through a window of the file as they are needed, and deflated members
// through zlib with saved decoder states every few MB of output, so neither
// is ever held whole and a block decodes again from the nearest state.
#include "format/field/numpy_reader.h"

#include <zlib.h>

#include "format/own/format_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

namespace brevoxa::format {

namespace {

constexpr uint8_t kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr size_t kMaxHeader = 1 << 20;
constexpr uint64_t kMaxItemSize = 1 << 16;

// ---------------------------------------------------------------- streams

// Bytes of one array's file: the .npy itself, or a member of the zip.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual uint64_t size() const = 0;
    // At least min(n, size - offset) bytes from offset; null past the end.
    // Throws ImportError when the bytes cannot be had.
    virtual const uint8_t* at(uint64_t offset, size_t n, size_t& avail) = 0;

    // A zip member's CRC-32, checked as the scan at open meets its bytes in
    // order (later reads go over bytes already checked).
    void expectCrc(uint32_t crc, std::string name) {
        checkCrc_ = true;
        expected_ = crc;
        name_ = std::move(name);
    }

protected:
    void track(uint64_t offset, const uint8_t* p, size_t avail) {
        if (!checkCrc_ || offset > crcAt_ || offset + avail <= crcAt_) return;
        const size_t skip = size_t(crcAt_ - offset);
        for (size_t k = skip; k < avail;) {
            const size_t n = std::min<size_t>(avail - k, 1u << 30);
            crc_ = uint32_t(crc32(crc_, p + k, uInt(n)));
            k += n;
        }
        crcAt_ = offset + avail;
        if (crcAt_ == size() && crc_ != expected_)
            throw ImportError("NumPy .npz: " + name_ + " fails its CRC check (the member is damaged)");
    }

private:
    bool checkCrc_ = false;
    uint32_t expected_ = 0, crc_ = 0;
    uint64_t crcAt_ = 0;
    std::string name_;
};

// A stretch of the file, read through its own window.
class StoredStream final : public ByteStream {
public:
    StoredStream(const ByteSource& source, uint64_t start, uint64_t size)
        : window_(source), start_(start), size_(size) {}
    uint64_t size() const override { return size_; }
    const uint8_t* at(uint64_t offset, size_t n, size_t& avail) override {
        if (offset >= size_) {
            avail = 0;
            return nullptr;
        }
        const uint8_t* p = window_.at(start_ + offset, size_t(std::min<uint64_t>(n, size_ - offset)), avail);
        avail = size_t(std::min<uint64_t>(avail, size_ - offset));
        track(offset, p, avail);
        return p;
    }

private:
    SourceWindow window_;
    uint64_t start_, size_;
};

// A raw deflate stream of a zip member, inflated forward as asked; going
// back restores the nearest saved state before the offset. The states are
// every `spacing_` bytes of output, at most kMaxStates of them (the spacing
// doubles when they would be more), so memory stays bounded whatever the
// member's size.
class InflateStream final : public ByteStream {
public:
    InflateStream(const ByteSource& source, uint64_t start, uint64_t packed, uint64_t size, std::string name)
        : source_(source), start_(start), packed_(packed), size_(size), name_(std::move(name)) {
        std::memset(&z_, 0, sizeof z_);
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw ImportError("NumPy .npz: cannot start zlib");
    }
    ~InflateStream() override {
        inflateEnd(&z_);
        for (State& s : states_) inflateEnd(s.z.get());
    }
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    uint64_t size() const override { return size_; }

    const uint8_t* at(uint64_t offset, size_t n, size_t& avail) override {
        if (offset >= size_) {
            avail = 0;
            return nullptr;
        }
        const size_t want = size_t(std::min<uint64_t>(n, size_ - offset));
        if (offset < outStart_) rewind(offset);
        if (offset + want > outStart_ + outFilled_) {
            // Keep what is at or after offset, drop the rest, then inflate on.
            const uint64_t end = outStart_ + outFilled_;
            if (offset < end) {
                std::memmove(out_.data(), out_.data() + (offset - outStart_), size_t(end - offset));
                outFilled_ = size_t(end - offset);
            } else {
                outFilled_ = 0;
                skipTo(offset, end);
            }
            outStart_ = offset;
            if (out_.size() < std::max<size_t>(want, kOutChunk)) out_.resize(std::max<size_t>(want, kOutChunk));
            produce(std::max(want, std::min(out_.size(), size_t(size_ - offset))));
        }
        avail = size_t(outStart_ + outFilled_ - offset);
        return out_.data() + (offset - outStart_);
    }

private:
    static constexpr size_t kOutChunk = 1 << 18;
    static constexpr size_t kMaxStates = 64;

    struct State {
        uint64_t out;  // output offset
        uint64_t in;   // input bytes consumed
        // zlib checks that a stream stays where it was set up: never moved.
        std::unique_ptr<z_stream> z;
    };

    // Inflates and discards from `from` (the current output end) to offset.
    void skipTo(uint64_t offset, uint64_t from) {
        if (out_.size() < kOutChunk) out_.resize(kOutChunk);
        outStart_ = from;
        while (outStart_ < offset) {
            outFilled_ = 0;
            produce(size_t(std::min<uint64_t>(out_.size(), offset - outStart_)));
            outStart_ += outFilled_;
        }
        outFilled_ = 0;
    }

    // Back to the last saved state at or before offset (or the start).
    void rewind(uint64_t offset) {
        inflateEnd(&z_);
        std::memset(&z_, 0, sizeof z_);
        auto it = std::upper_bound(states_.begin(), states_.end(), offset,
                                   [](uint64_t o, const State& s) { return o < s.out; });
        if (it == states_.begin()) {
            if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw ImportError("NumPy .npz: cannot start zlib");
            outStart_ = 0;
            fed_ = 0;
        } else {
            --it;
            if (inflateCopy(&z_, it->z.get()) != Z_OK) throw ImportError("NumPy .npz: cannot restore a zlib state");
            outStart_ = it->out;
            fed_ = it->in;
        }
        z_.next_in = nullptr;
        z_.avail_in = 0;
        outFilled_ = 0;
        finished_ = false;
        skipTo(offset, outStart_);
        outStart_ = offset;
    }

    // Fills out_ up to `upto` bytes past outStart_.
    void produce(size_t upto) {
        while (outFilled_ < upto) {
            const uint64_t pos = outStart_ + outFilled_;
            if (finished_) throw cut();
            if (z_.avail_in == 0) {
                const size_t n = size_t(std::min<uint64_t>(kInChunk, packed_ - fed_));
                if (n == 0) throw cut();
                if (in_.size() < kInChunk) in_.resize(kInChunk);
                if (!source_.readAt(start_ + fed_, in_.data(), n))
                    throw ImportError("cannot read the file at byte offset " + std::to_string(start_ + fed_));
                fed_ += n;
                z_.next_in = in_.data();
                z_.avail_in = uInt(n);
            }
            // Stop at the next state to save, on the first pass only.
            uint64_t stop = upto - outFilled_;
            const uint64_t frontier = states_.empty() ? 0 : states_.back().out;
            const uint64_t next = (pos / spacing_ + 1) * spacing_;
            if (pos >= frontier && next - pos < stop) stop = next - pos;
            z_.next_out = out_.data() + outFilled_;
            z_.avail_out = uInt(stop);
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const size_t made = size_t(stop - z_.avail_out);
            track(pos, out_.data() + outFilled_, made);
            outFilled_ += made;
            if (rc == Z_STREAM_END) {
                finished_ = true;
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && made > 0)) {
                throw ImportError("NumPy .npz: " + name_ + " is not valid deflate data (" +
                                  (z_.msg ? z_.msg : "zlib error " + std::to_string(rc)) + ") near output byte " +
                                  std::to_string(pos));
            }
            const uint64_t now = outStart_ + outFilled_;
            if (now % spacing_ == 0 && now > frontier && now < size_) save(now);
        }
    }

    void save(uint64_t at) {
        State s{at, fed_ - z_.avail_in, std::make_unique<z_stream>()};
        std::memset(s.z.get(), 0, sizeof(z_stream));
        if (inflateCopy(s.z.get(), &z_) != Z_OK) return;  // no memory: only restarts get slower
        states_.push_back(std::move(s));
        if (states_.size() > kMaxStates) {
            spacing_ *= 2;
            size_t kept = 0;
            for (State& st : states_) {
                if (st.out % spacing_ == 0)
                    states_[kept++] = std::move(st);
                else
                    inflateEnd(st.z.get());
            }
            states_.resize(kept);
        }
    }

    ImportError cut() const {
        return ImportError("NumPy .npz: the deflate data of " + name_ + " ends before its " + std::to_string(size_) +
                           " bytes");
    }

    static constexpr size_t kInChunk = 1 << 16;
    const ByteSource& source_;
    uint64_t start_, packed_, size_;
    std::string name_;
    z_stream z_;
    bool finished_ = false;
    uint64_t fed_ = 0;  // input bytes handed to zlib
    std::vector<uint8_t> in_, out_;
    uint64_t outStart_ = 0;
    size_t outFilled_ = 0;
    uint64_t spacing_ = 4 << 20;
    std::vector<State> states_;
};

// --------------------------------------------------------- header literal

// The Python literal of an .npy header: a dict of strings, booleans,
// integers, tuples and lists.
struct Literal {
    enum Kind { None, Bool, Int, Str, List, Dict } kind = None;
    bool b = false;
    uint64_t i = 0;
    std::string s;
    std::vector<Literal> items;                           // List (tuples too)
    std::vector<std::pair<std::string, Literal>> fields;  // Dict
    const Literal* get(const std::string& key) const {
        for (const auto& f : fields)
            if (f.first == key) return &f.second;
        return nullptr;
    }
};

class LiteralParser {
public:
    LiteralParser(const char* p, const char* end) : p_(p), end_(end) {}

    Literal parse(int depth = 0) {
        if (depth > 8) fail("nested too deeply");
        skip();
        if (p_ == end_) fail("ends early");
        Literal v;
        const char c = *p_;
        if (c == '{') {
            v.kind = Literal::Dict;
            ++p_;
            for (;;) {
                skip();
                if (p_ < end_ && *p_ == '}') break;
                Literal key = parse(depth + 1);
                if (key.kind != Literal::Str) fail("has a key that is not a string");
                expect(':');
                v.fields.emplace_back(key.s, parse(depth + 1));
                if (!comma('}')) break;
            }
            expect('}');
        } else if (c == '(' || c == '[') {
            const char close = c == '(' ? ')' : ']';
            v.kind = Literal::List;
            ++p_;
            for (;;) {
                skip();
                if (p_ < end_ && *p_ == close) break;
                v.items.push_back(parse(depth + 1));
                if (v.items.size() > 4096) fail("has too many items");
                if (!comma(close)) break;
            }
            expect(close);
        } else if (c == '\'' || c == '"') {
            v.kind = Literal::Str;
            ++p_;
            while (p_ < end_ && *p_ != c) {
                if (*p_ == '\\') fail("has an escaped string");
                v.s += *p_++;
            }
            expect(c);
        } else if (c >= '0' && c <= '9') {
            v.kind = Literal::Int;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                if (v.i > (std::numeric_limits<uint64_t>::max() - 9) / 10) fail("has a number too large");
                v.i = v.i * 10 + uint64_t(*p_++ - '0');
            }
            if (p_ < end_ && *p_ == 'L') ++p_;  // written by Python 2
        } else if (word("True")) {
            v.kind = Literal::Bool;
            v.b = true;
        } else if (word("False")) {
            v.kind = Literal::Bool;
        } else if (word("None")) {
        } else {
            fail("has an unexpected character");
        }
        return v;
    }

    void finish() {
        skip();
        if (p_ != end_) fail("has text after the dict");
    }

private:
    [[noreturn]] void fail(const char* what) { throw ImportError(std::string("NumPy: the .npy header ") + what); }
    void skip() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    void expect(char c) {
        skip();
        if (p_ == end_ || *p_ != c) fail("is not a valid Python literal");
        ++p_;
    }
    bool comma(char close) {
        skip();
        if (p_ < end_ && *p_ == ',') {
            ++p_;
            return true;
        }
        if (p_ < end_ && *p_ == close) return false;
        fail("is not a valid Python literal");
    }
    bool word(const char* w) {
        const size_t n = std::strlen(w);
        if (size_t(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
        p_ += n;
        return true;
    }
    const char* p_;
    const char* end_;
};

// ------------------------------------------------------------------ dtypes

struct Scalar {
    char kind = 0;  // 'b' bool, 'i' signed, 'u' unsigned, 'f' float, 'V' padding
    uint32_t size = 0;
    bool big = false;
};

// "<i8", "|u1", ">f4", "|b1", "?", "<V4"...; false when not one read here.
bool parseScalar(const std::string& text, Scalar& out) {
    size_t k = 0;
    Scalar s;
    if (k < text.size() && (text[k] == '<' || text[k] == '>' || text[k] == '|' || text[k] == '=')) {
        s.big = text[k] == '>';
        ++k;
    }
    if (k >= text.size()) return false;
    s.kind = text[k++];
    if (s.kind == '?') {
        s.kind = 'b';
        s.size = 1;
        return k == text.size() && (out = s, true);
    }
    if (k >= text.size() || text.size() - k > 6) return false;
    for (; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        s.size = s.size * 10 + uint32_t(text[k] - '0');
    }
    bool ok = false;
    switch (s.kind) {
        case 'b': ok = s.size == 1; break;
        case 'i':
        case 'u': ok = s.size == 1 || s.size == 2 || s.size == 4 || s.size == 8; break;
        case 'f': ok = s.size == 4 || s.size == 8; break;
        case 'V': ok = s.size >= 1 && s.size <= kMaxItemSize; break;
        default: break;
    }
    if (ok) out = s;
    return ok;
}

std::string scalarText(const Scalar& s) {
    return std::string(s.kind == 'f'   ? "float"
                       : s.kind == 'b' ? "bool"
                       : s.kind == 'u' ? "uint"
                                       : "int") +
           std::to_string(s.size * 8);
}

// One value of a field as stored.
struct Value {
    bool isFloat;
    bool negative;  // of an integer
    uint64_t u;     // an integer's magnitude
    double f;
};

Value readValue(const uint8_t* p, const Scalar& s) {
    uint64_t raw = 0;
    for (uint32_t b = 0; b < s.size; ++b) raw |= uint64_t(p[s.big ? s.size - 1 - b : b]) << (8 * b);
    Value v{false, false, 0, 0};
    if (s.kind == 'f') {
        v.isFloat = true;
        if (s.size == 4) {
            float f;
            const uint32_t r = uint32_t(raw);
            std::memcpy(&f, &r, 4);
            v.f = f;
        } else {
            std::memcpy(&v.f, &raw, 8);
        }
    } else if (s.kind == 'i') {
        const unsigned shift = 64 - 8 * s.size;
        const int64_t signedValue = int64_t(raw << shift) >> shift;
        v.negative = signedValue < 0;
        v.u = v.negative ? uint64_t(0) - uint64_t(signedValue) : uint64_t(signedValue);
    } else {
        v.u = raw;
    }
    return v;
}

// --------------------------------------------------------------- decoding

// Where one of t, x, y, p lies: in which stream, at what offset from the
// data's start, how far apart.
struct Column {
    ByteStream* stream = nullptr;
    uint64_t base = 0;
    uint64_t stride = 0;
    Scalar type;
};

struct NpyHeader {
    uint64_t dataStart = 0;
    bool fortran = false;
    std::vector<uint64_t> shape;
    bool structured = false;
    Scalar scalar;
    // Structured: name -> (offset in the record, type); itemSize the record's size.
    std::vector<std::pair<std::string, std::pair<uint64_t, Scalar>>> fields;
    uint64_t itemSize = 0;
};

// Parses the .npy header at the start of a stream; `what` names the array
// in messages.
NpyHeader readNpyHeader(ByteStream& stream, const std::string& what) {
    size_t avail = 0;
    const uint8_t* p = stream.at(0, 12, avail);
    if (!p || avail < 10 || std::memcmp(p, kNpyMagic, 6) != 0) throw ImportError("NumPy: " + what + " is not an .npy");
    const uint8_t major = p[6];
    if (major < 1 || major > 3)
        throw ImportError("NumPy: " + what + " has .npy version " + std::to_string(major) + "." + std::to_string(p[7]) +
                          " (1.0 to 3.0 are read)");
    uint64_t length = 0, start = 0;
    if (major == 1) {
        length = uint64_t(p[8]) | uint64_t(p[9]) << 8;
        start = 10;
    } else {
        if (avail < 12) throw ImportError("NumPy: " + what + " is cut short in its header");
        length = uint64_t(p[8]) | uint64_t(p[9]) << 8 | uint64_t(p[10]) << 16 | uint64_t(p[11]) << 24;
        start = 12;
    }
    if (length > kMaxHeader)
        throw ImportError("NumPy: " + what + " has a header of " + std::to_string(length) + " bytes (at most " +
                          std::to_string(kMaxHeader) + " are read)");
    p = stream.at(0, size_t(start + length), avail);
    if (!p || avail < start + length) throw ImportError("NumPy: " + what + " is cut short in its header");
    const char* text = reinterpret_cast<const char*>(p + start);
    LiteralParser parser(text, text + length);
    const Literal dict = parser.parse();
    parser.finish();
    if (dict.kind != Literal::Dict) throw ImportError("NumPy: the header of " + what + " is not a dict");
    const Literal* descr = dict.get("descr");
    const Literal* fortran = dict.get("fortran_order");
    const Literal* shape = dict.get("shape");
    if (!descr || !fortran || !shape || fortran->kind != Literal::Bool || shape->kind != Literal::List)
        throw ImportError("NumPy: the header of " + what + " lacks descr, fortran_order or shape");
    NpyHeader h;
    h.dataStart = start + length;
    h.fortran = fortran->b;
    for (const Literal& d : shape->items) {
        if (d.kind != Literal::Int) throw ImportError("NumPy: the shape of " + what + " is not whole numbers");
        h.shape.push_back(d.i);
    }
    if (descr->kind == Literal::Str) {
        if (!parseScalar(descr->s, h.scalar) || h.scalar.kind == 'V')
            throw ImportError("NumPy: " + what + " has dtype '" + descr->s +
                              "' (bool, int, uint and float dtypes are read)");
        h.itemSize = h.scalar.size;
        return h;
    }
    if (descr->kind != Literal::List) throw ImportError("NumPy: the descr of " + what + " is not a dtype");
    h.structured = true;
    for (const Literal& f : descr->items) {
        if (f.kind != Literal::List || f.items.size() < 2 || f.items[1].kind != Literal::Str)
            throw ImportError("NumPy: " + what + " has a field that is not (name, dtype)");
        if (f.items.size() > 2)
            throw ImportError("NumPy: " + what + " has a field with a shape (only scalar fields are read)");
        const Literal& name = f.items[0];
        // A (title, name) pair names the field by its second part.
        const std::string fieldName =
            name.kind == Literal::Str ? name.s
            : name.kind == Literal::List && name.items.size() == 2 && name.items[1].kind == Literal::Str
                ? name.items[1].s
                : std::string();
        Scalar s;
        if (!parseScalar(f.items[1].s, s))
            throw ImportError("NumPy: " + what + "'s field '" + fieldName + "' has dtype '" + f.items[1].s +
                              "' (bool, int, uint and float dtypes are read)");
        h.fields.push_back({fieldName, {h.itemSize, s}});
        h.itemSize += s.size;
        if (h.itemSize > kMaxItemSize)
            throw ImportError("NumPy: " + what + "'s records are larger than " + std::to_string(kMaxItemSize) +
                              " bytes");
    }
    return h;
}

class NumpyDecoder final : public ImportDecoder {
public:
    NumpyDecoder(std::unique_ptr<ByteSource> source, const NumpyOptions& options, std::string format)
        : source_(std::move(source)), options_(options), format_(std::move(format)) {}

    const ByteSource& source() const { return *source_; }
    ByteStream& addStream(std::unique_ptr<ByteStream> stream) {
        streams_.push_back(std::move(stream));
        return *streams_.back();
    }
    // Columns in the order t, x, y, p; count the records all of them hold.
    void setColumns(const Column (&columns)[4], uint64_t count, std::string notes) {
        std::copy(std::begin(columns), std::end(columns), columns_);
        count_ = count;
        notes_ = std::move(notes);
        floatTime_ = columns_[0].type.kind == 'f';
        uint64_t stride = 1;
        for (const Column& c : columns_) stride = std::max(stride, c.stride);
        batch_ = size_t(std::clamp<uint64_t>((1 << 20) / stride, 1, kBatch));
    }
    const std::string& format() const { return format_; }

    void restart(const DecoderState& s) override { index_ = s.offset; }
    DecoderState state() const override { return DecoderState{index_, 0, 0, 0}; }

    size_t decode(ImportRecord* out, size_t max) override {
        size_t n = 0;
        while (n < max && index_ < count_) {
            const size_t k = size_t(std::min<uint64_t>({uint64_t(max - n), count_ - index_, uint64_t(batch_)}));
            ImportRecord* r = out + n;
            for (size_t j = 0; j < k; ++j) {
                r[j].trigger = false;
                r[j].id = 0;
            }
            for (int c = 0; c < 4; ++c) {
                const Column& col = columns_[c];
                const uint64_t from = col.base + index_ * col.stride;
                const size_t span = size_t((k - 1) * col.stride + col.type.size);
                size_t avail = 0;
                const uint8_t* p = col.stream->at(from, span, avail);
                if (!p || avail < span)
                    throw ImportError(format_ + ": the data ends before record " + std::to_string(index_ + k));
                if (fast(r, k, p, col, c)) continue;
                for (size_t j = 0; j < k; ++j, p += col.stride) store(r[j], c, readValue(p, col.type), index_ + j);
            }
            index_ += k;
            n += k;
        }
        return n;
    }

    bool sensorSize(bool any, uint16_t maxX, uint16_t maxY, uint16_t& width, uint16_t& height,
                    std::string& error) override {
        if (options_.width) {
            width = options_.width;
            height = options_.height;
            return true;
        }
        return sensorFromLargest(format_, any, maxX, maxY, width, height, error);
    }

    std::string notes() const override {
        std::string s = notes_;
        s += std::string(s.empty() ? "" : "; ") + (floatTime_
                                                       ? "times taken as float seconds, rounded to the microsecond"
                                                       : "times taken as integer microseconds");
        s += options_.width ? "; sensor size from the open options" : "; sensor size from the largest x and y";
        return s;
    }

private:
    static constexpr size_t kBatch = 4096;

    // Little-endian integer columns without a byte loop; false (nothing
    // to trust) when a value needs the general path and its message.
    template <typename T>
    bool fastInts(ImportRecord* r, size_t k, const uint8_t* p, uint64_t stride, int c) const {
        return storeIntColumn<T>(r, k, p, stride, c, 0, options_.width, options_.height);
    }

    bool fast(ImportRecord* r, size_t k, const uint8_t* p, const Column& col, int c) const {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        const Scalar& t = col.type;
        if (t.big && t.size > 1) return false;
        if (t.kind == 'u' || t.kind == 'b') {
            switch (t.size) {
                case 1: return fastInts<uint8_t>(r, k, p, col.stride, c);
                case 2: return fastInts<uint16_t>(r, k, p, col.stride, c);
                case 4: return fastInts<uint32_t>(r, k, p, col.stride, c);
                case 8: return fastInts<uint64_t>(r, k, p, col.stride, c);
                default: return false;
            }
        }
        if (t.kind == 'i') {
            switch (t.size) {
                case 1: return fastInts<int8_t>(r, k, p, col.stride, c);
                case 2: return fastInts<int16_t>(r, k, p, col.stride, c);
                case 4: return fastInts<int32_t>(r, k, p, col.stride, c);
                case 8: return fastInts<int64_t>(r, k, p, col.stride, c);
                default: return false;
            }
        }
#else
        (void)r, (void)k, (void)p, (void)col, (void)c;
#endif
        return false;
    }

    [[noreturn]] void bad(uint64_t record, const char* field, const std::string& why) const {
        throw ImportError(format_ + ": record " + std::to_string(record) + ": " + field + " " + why);
    }

    void store(ImportRecord& r, int column, const Value& v, uint64_t record) const {
        static const char* const kNames[] = {"t", "x", "y", "p"};
        const char* name = kNames[column];
        if (column == 3) {
            r.p = v.isFloat ? uint8_t(v.f > 0) : uint8_t(!v.negative && v.u > 0);
            return;
        }
        if (column == 0) {
            if (v.isFloat) {
                const double us = std::round(v.f * 1e6);
                if (!(us >= 0 && us <= double(kImportMaxTime))) bad(record, name, "is not a time from 0 to 2^62 us");
                r.t = uint64_t(us);
            } else {
                if (v.negative || v.u > kImportMaxTime) bad(record, name, "is not a time from 0 to 2^62 us");
                r.t = v.u;
            }
            return;
        }
        uint64_t coordinate = 0;
        if (v.isFloat) {
            if (!(v.f >= 0 && v.f <= 65535) || v.f != std::floor(v.f))
                bad(record, name, "is not a whole number from 0 to 65535");
            coordinate = uint64_t(v.f);
        } else {
            if (v.negative || v.u > 65535) bad(record, name, "is not a whole number from 0 to 65535");
            coordinate = v.u;
        }
        const uint16_t limit = column == 1 ? options_.width : options_.height;
        if (limit && coordinate >= limit)
            bad(record, name,
                std::to_string(coordinate) + " lies outside the " + std::to_string(options_.width) + " x " +
                    std::to_string(options_.height) + " sensor of the open options");
        (column == 1 ? r.x : r.y) = uint16_t(coordinate);
    }

    std::unique_ptr<ByteSource> source_;
    NumpyOptions options_;
    std::string format_;
    std::vector<std::unique_ptr<ByteStream>> streams_;
    Column columns_[4];
    uint64_t count_ = 0;
    uint64_t index_ = 0;
    size_t batch_ = kBatch;
    bool floatTime_ = false;
    std::string notes_;
};

// Which of t, x, y, p a field's name stands for; -1 for none.
int roleOf(const std::string& name) {
    static const std::pair<const char*, int> kNames[] = {
        {"t", 0},   {"ts", 0},       {"timestamp", 0},  {"timestamps", 0},   {"x", 1}, {"y", 2}, {"p", 3},
        {"pol", 3}, {"polarity", 3}, {"polarities", 3}, {"timestamp_us", 0},
    };
    for (const auto& [n, role] : kNames)
        if (name == n) return role;
    return -1;
}

// The column order option as the index of each of t, x, y, p.
bool columnOrder(const std::string& order, int (&at)[4]) {
    if (order.size() != 4) return false;
    std::fill(std::begin(at), std::end(at), -1);
    for (int i = 0; i < 4; ++i) {
        const char* roles = "txyp";
        const char* hit = std::strchr(roles, order[size_t(i)]);
        if (!hit || !*hit || at[hit - roles] >= 0) return false;
        at[hit - roles] = i;
    }
    return true;
}

uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string& what) {
    if (b && a > kImportMaxTime / b) throw ImportError("NumPy: " + what + " is too large");
    return a * b;
}

// The columns of one .npy in `stream`. Returns how many records it holds
// (fewer than its shape says when the data is cut short, with a note).
uint64_t npyColumns(NumpyDecoder& decoder, ByteStream& stream, const NpyHeader& h, const NumpyOptions& options,
                    Column (&columns)[4], std::string& notes) {
    const std::string& fmt = decoder.format();
    const uint64_t data = stream.size() > h.dataStart ? stream.size() - h.dataStart : 0;
    uint64_t count = 0;
    if (h.structured) {
        if (h.shape.size() != 1)
            throw ImportError(fmt + ": a structured array of events is one-dimensional, not of shape with " +
                              std::to_string(h.shape.size()) + " dimensions");
        bool seen[4] = {false, false, false, false};
        for (const auto& [name, place] : h.fields) {
            const int role = roleOf(name);
            if (role < 0 || place.second.kind == 'V') continue;
            if (seen[role]) throw ImportError(fmt + ": more than one field stands for " + std::string(1, "txyp"[role]));
            seen[role] = true;
            columns[role] = Column{&stream, h.dataStart + place.first, h.itemSize, place.second};
        }
        for (int r = 0; r < 4; ++r) {
            if (!seen[r]) {
                std::string names;
                for (const auto& f : h.fields) names += (names.empty() ? "" : ", ") + f.first;
                throw ImportError(fmt + ": the structured array has no field " + std::string(1, "txyp"[r]) +
                                  " (fields: " + names + ")");
            }
        }
        count = h.shape[0];
        checkedProduct(count, h.itemSize, "the array");
        if (h.itemSize == 0) throw ImportError(fmt + ": the records are empty");
        if (count * h.itemSize > data) {
            const uint64_t whole = data / h.itemSize;
            notes = "data cut short: " + std::to_string(whole) + " of " + std::to_string(count) + " records read";
            count = whole;
        }
        return count;
    }
    if (h.shape.size() != 2 || h.shape[1] != 4)
        throw ImportError(fmt +
                          ": an array of events is a structured array with fields t, x, y, p, or N x 4; this "
                          "one is " +
                          scalarText(h.scalar) + " of shape (" +
                          [&] {
                              std::string s;
                              for (uint64_t d : h.shape) s += (s.empty() ? "" : ", ") + std::to_string(d);
                              return s;
                          }() +
                          ")");
    int at[4] = {0, 1, 2, 3};
    if (!options.columns.empty() && !columnOrder(options.columns, at))
        throw ImportError(fmt + ": the columns option must order the letters t, x, y, p (such as \"txyp\"), not \"" +
                          options.columns + "\"");
    count = h.shape[0];
    const uint64_t size = h.scalar.size;
    const uint64_t total = checkedProduct(checkedProduct(count, 4, "the array"), size, "the array");
    if (h.fortran) {
        if (total > data)
            throw ImportError(fmt + ": the data ends before the array's " + std::to_string(count) + " rows");
        for (int r = 0; r < 4; ++r)
            columns[r] = Column{&stream, h.dataStart + uint64_t(at[r]) * count * size, size, h.scalar};
    } else {
        for (int r = 0; r < 4; ++r)
            columns[r] = Column{&stream, h.dataStart + uint64_t(at[r]) * size, 4 * size, h.scalar};
        if (total > data) {
            const uint64_t whole = data / (4 * size);
            notes = "data cut short: " + std::to_string(whole) + " of " + std::to_string(count) + " rows read";
            count = whole;
        }
    }
    notes += std::string(notes.empty() ? "" : "; ") + "an N x 4 array read as columns " +
             (options.columns.empty() ? std::string("t, x, y, p") : [&] {
                 std::string s;
                 for (char c : options.columns) s += (s.empty() ? "" : ", ") + std::string(1, c);
                 return s;
             }());
    return count;
}

// ---------------------------------------------------------------- the zip

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

struct ZipMember {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t packed = 0, size = 0, local = 0;
};

bool readAt(const ByteSource& source, uint64_t offset, void* out, size_t n) {
    return offset <= source.size() && n <= source.size() - offset && source.readAt(offset, out, n);
}

std::vector<ZipMember> zipDirectory(const ByteSource& source) {
    const uint64_t size = source.size();
    // The end record is the last 22 bytes but for a comment of up to 64 KiB.
    const size_t tail = size_t(std::min<uint64_t>(size, 22 + 65535));
    std::vector<uint8_t> end(tail);
    if (tail < 22 || !readAt(source, size - tail, end.data(), tail))
        throw ImportError("NumPy .npz: the zip has no end record");
    size_t at = tail - 22 + 1;
    bool found = false;
    while (at-- > 0) {
        if (le32(&end[at]) == 0x06054b50) {
            found = true;
            break;
        }
    }
    if (!found) throw ImportError("NumPy .npz: the zip has no end record");
    const uint64_t endOffset = size - tail + at;
    uint64_t entries = le16(&end[at + 10]);
    uint64_t dirSize = le32(&end[at + 12]);
    uint64_t dirOffset = le32(&end[at + 16]);
    if (entries == 0xffff || dirSize == 0xffffffffu || dirOffset == 0xffffffffu) {
        uint8_t locator[20], record[56];
        if (endOffset < 20 || !readAt(source, endOffset - 20, locator, 20) || le32(locator) != 0x07064b50 ||
            !readAt(source, le64(locator + 8), record, 56) || le32(record) != 0x06064b50)
            throw ImportError("NumPy .npz: the zip's ZIP64 end record is missing or damaged");
        entries = le64(record + 32);
        dirSize = le64(record + 40);
        dirOffset = le64(record + 48);
    }
    if (dirOffset > size || dirSize > size - dirOffset || dirSize > (64u << 20))
        throw ImportError("NumPy .npz: the zip's central directory lies outside the file");
    std::vector<uint8_t> dir(static_cast<size_t>(dirSize));
    if (dirSize && !readAt(source, dirOffset, dir.data(), dir.size()))
        throw ImportError("cannot read the file at byte offset " + std::to_string(dirOffset));
    std::vector<ZipMember> members;
    size_t p = 0;
    for (uint64_t i = 0; i < entries; ++i) {
        if (p + 46 > dir.size() || le32(&dir[p]) != 0x02014b50)
            throw ImportError("NumPy .npz: the zip's central directory is damaged at entry " + std::to_string(i));
        ZipMember m;
        m.flags = le16(&dir[p + 8]);
        m.method = le16(&dir[p + 10]);
        m.crc = le32(&dir[p + 16]);
        m.packed = le32(&dir[p + 20]);
        m.size = le32(&dir[p + 24]);
        const size_t nameLength = le16(&dir[p + 28]), extraLength = le16(&dir[p + 30]),
                     commentLength = le16(&dir[p + 32]);
        m.local = le32(&dir[p + 42]);
        if (p + 46 + nameLength + extraLength + commentLength > dir.size())
            throw ImportError("NumPy .npz: the zip's central directory is damaged at entry " + std::to_string(i));
        m.name.assign(reinterpret_cast<const char*>(&dir[p + 46]), nameLength);
        // ZIP64 sizes and offset, those whose 32-bit field is all ones, in order.
        for (size_t e = p + 46 + nameLength, stop = e + extraLength; e + 4 <= stop;) {
            const uint16_t id = le16(&dir[e]), length = le16(&dir[e + 2]);
            if (e + 4 + length > stop) break;
            if (id == 1) {
                size_t q = e + 4;
                const size_t qEnd = q + length;
                for (uint64_t* field : {&m.size, &m.packed, &m.local}) {
                    if (*field != 0xffffffffu) continue;
                    if (q + 8 > qEnd) throw ImportError("NumPy .npz: a ZIP64 field of " + m.name + " is cut short");
                    *field = le64(&dir[q]);
                    q += 8;
                }
            }
            e += 4 + length;
        }
        members.push_back(m);
        p += 46 + nameLength + extraLength + commentLength;
    }
    return members;
}

}  // namespace

bool looksLikeNpy(const uint8_t* head, size_t n) { return n >= 6 && std::memcmp(head, kNpyMagic, 6) == 0; }

bool looksLikeZip(const uint8_t* head, size_t n) {
    return n >= 4 && head[0] == 'P' && head[1] == 'K' &&
           ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

namespace {

bool sensorOptionBad(const NumpyOptions& options, const char* format, std::string& error) {
    if ((options.width == 0) != (options.height == 0)) {
        error = std::string(format) + ": the sensor size needs both a width and a height";
        return true;
    }
    return false;
}

}  // namespace

ImportOpened openNpyReader(std::unique_ptr<ByteSource> source, std::string& error, const NumpyOptions& options) {
    if (sensorOptionBad(options, "NumPy .npy", error)) return {};
    auto decoder = std::make_unique<NumpyDecoder>(std::move(source), options, "NumPy .npy");
    try {
        const uint64_t size = decoder->source().size();
        ByteStream& stream = decoder->addStream(std::make_unique<StoredStream>(decoder->source(), 0, size));
        const NpyHeader h = readNpyHeader(stream, "the file");
        Column columns[4];
        std::string notes;
        if (h.fortran && !h.structured) {
            // Column-major: each column through a window of its own.
            const uint64_t count = npyColumns(*decoder, stream, h, options, columns, notes);
            for (Column& c : columns) {
                ByteStream& own = decoder->addStream(std::make_unique<StoredStream>(decoder->source(), 0, size));
                c.stream = &own;
            }
            decoder->setColumns(columns, count, notes);
        } else {
            const uint64_t count = npyColumns(*decoder, stream, h, options, columns, notes);
            decoder->setColumns(columns, count, notes);
        }
    } catch (const ImportError& e) {
        error = e.what();
        return {};
    }
    return openImportReader(std::move(decoder), "NumPy .npy", error);
}

ImportOpened openNpzReader(std::unique_ptr<ByteSource> source, std::string& error, const NumpyOptions& options) {
    if (sensorOptionBad(options, "NumPy .npz", error)) return {};
    auto decoder = std::make_unique<NumpyDecoder>(std::move(source), options, "NumPy .npz");
    try {
        const ByteSource& file = decoder->source();
        const std::vector<ZipMember> members = zipDirectory(file);
        const ZipMember* found[4] = {nullptr, nullptr, nullptr, nullptr};
        std::string names;
        for (const ZipMember& m : members) {
            names += (names.empty() ? "" : ", ") + m.name;
            std::string base = m.name;
            if (base.size() > 4 && base.compare(base.size() - 4, 4, ".npy") == 0) base.resize(base.size() - 4);
            const int role = roleOf(base);
            if (role < 0) continue;
            if (found[role])
                throw ImportError("NumPy .npz: more than one array stands for " + std::string(1, "txyp"[role]));
            found[role] = &m;
        }
        Column columns[4];
        uint64_t count = std::numeric_limits<uint64_t>::max();
        std::string notes;
        bool deflated = false;
        for (int r = 0; r < 4; ++r) {
            const ZipMember* m = found[r];
            if (!m)
                throw ImportError("NumPy .npz: the archive has no array " + std::string(1, "txyp"[r]) +
                                  " (it holds: " + (names.empty() ? "nothing" : names) + ")");
            if (m->flags & 1) throw ImportError("NumPy .npz: " + m->name + " is encrypted");
            uint8_t local[30];
            if (!readAt(file, m->local, local, 30) || le32(local) != 0x04034b50)
                throw ImportError("NumPy .npz: the local header of " + m->name + " is missing");
            const uint64_t start = m->local + 30 + le16(local + 26) + le16(local + 28);
            if (start > file.size() || m->packed > file.size() - start)
                throw ImportError("NumPy .npz: " + m->name + " lies outside the file");
            std::unique_ptr<ByteStream> stream;
            if (m->method == 0) {
                if (m->packed != m->size) throw ImportError("NumPy .npz: stored " + m->name + " has two sizes");
                stream = std::make_unique<StoredStream>(file, start, m->size);
            } else if (m->method == 8) {
                stream = std::make_unique<InflateStream>(file, start, m->packed, m->size, m->name);
                deflated = true;
            } else {
                throw ImportError("NumPy .npz: " + m->name + " is compressed with zip method " +
                                  std::to_string(m->method) + " (stored and deflate are read)");
            }
            stream->expectCrc(m->crc, m->name);
            ByteStream& s = decoder->addStream(std::move(stream));
            const NpyHeader h = readNpyHeader(s, m->name);
            if (h.structured || h.shape.size() != 1)
                throw ImportError("NumPy .npz: " + m->name + " is not a one-dimensional array of numbers");
            const uint64_t n = h.shape[0];
            checkedProduct(n, h.scalar.size, m->name);
            if (s.size() < h.dataStart || n * h.scalar.size > s.size() - h.dataStart)
                throw ImportError("NumPy .npz: " + m->name + " ends before its " + std::to_string(n) + " values");
            if (count != std::numeric_limits<uint64_t>::max() && n != count)
                throw ImportError("NumPy .npz: the arrays differ in length (" + std::to_string(count) + " and " +
                                  std::to_string(n) + " in " + m->name + ")");
            count = n;
            columns[r] = Column{&s, h.dataStart, h.scalar.size, h.scalar};
        }
        notes = deflated ? "deflated members inflated as read" : "";
        decoder->setColumns(columns, count, notes);
    } catch (const ImportError& e) {
        error = e.what();
        return {};
    }
    return openImportReader(std::move(decoder), "NumPy .npz", error);
}

}  // namespace brevoxa::format
