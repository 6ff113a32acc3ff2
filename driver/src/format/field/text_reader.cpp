// Text and CSV event lists. Lines end in LF (a CR before it is dropped); a
// last line without its LF is read when it parses whole and dropped as torn
// when it does not.
#include "format/field/text_reader.h"

#include <algorithm>
#include <cstring>

#include "format/own/format_codec.h"

namespace brevoxa::format {

namespace {

constexpr size_t kMaxLine = 65536;
constexpr uint8_t kBom[3] = {0xef, 0xbb, 0xbf};  // UTF-8 byte order mark, skipped
constexpr size_t kMaxFields = 16;

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// How a field that holds a number starts; a column name starts otherwise.
bool startsNumber(char c) { return isDigit(c) || c == '.' || c == '-' || c == '+'; }

struct Fields {
    const char* begin[kMaxFields];
    const char* end[kMaxFields];
    size_t count = 0;
    bool comma = false;
};

// Splits a line at runs of spaces and tabs holding at most one comma.
// False when a field is empty (two commas, a leading or trailing comma) or
// there are too many. leadingEmpty lets the first field be empty, as in a
// header whose first column (a pandas index) has no name.
bool splitFields(const char* p, const char* end, Fields& f, bool leadingEmpty = false) {
    f.count = 0;
    f.comma = false;
    while (p < end && isSpace(*p)) ++p;
    if (leadingEmpty && p < end && *p == ',') {
        f.begin[0] = f.end[0] = p;
        f.count = 1;
        f.comma = true;
        ++p;
        while (p < end && isSpace(*p)) ++p;
        if (p == end) return false;
    }
    while (p < end) {
        const char* start = p;
        while (p < end && !isSpace(*p) && *p != ',') ++p;
        if (p == start) return false;  // a comma where a field should start
        if (f.count == kMaxFields) return false;
        f.begin[f.count] = start;
        f.end[f.count] = p;
        ++f.count;
        while (p < end && isSpace(*p)) ++p;
        if (p < end && *p == ',') {
            f.comma = true;
            ++p;
            while (p < end && isSpace(*p)) ++p;
            if (p == end) return false;  // trailing comma
        }
    }
    return true;
}

bool parseUnsigned(const char* b, const char* e, uint64_t limit, uint64_t& v) {
    if (b == e) return false;
    v = 0;
    for (; b < e; ++b) {
        if (!isDigit(*b)) return false;
        v = v * 10 + uint64_t(*b - '0');
        if (v > limit) return false;
    }
    return true;
}

std::string lower(const char* b, const char* e) {
    std::string s(b, e);
    for (char& c : s) c = lowerChar(c);
    return s;
}

// A header field without the double quotes Python's csv module may put
// around it.
void unquote(const char*& b, const char*& e) {
    if (e - b >= 2 && *b == '"' && e[-1] == '"') {
        ++b;
        --e;
    }
}

// The column a header name stands for: 0 t, 1 x, 2 y, 3 p; -1 for another.
int columnOf(const char* b, const char* e) {
    unquote(b, e);
    const std::string n = lower(b, e);
    if (n == "t" || n == "timestamp") return 0;
    if (n == "x") return 1;
    if (n == "y") return 2;
    if (n == "p" || n == "polarity") return 3;
    return -1;
}

std::string quoted(const char* b, const char* e) {
    size_t n = size_t(e - b);
    std::string s(b, std::min<size_t>(n, 60));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return "\"" + s + (n > 60 ? "...\"" : "\"");
}

const char* unitName(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::Us: return "microseconds";
        case TimeUnit::Ms: return "milliseconds";
        case TimeUnit::S: return "seconds";
        case TimeUnit::Ns: return "nanoseconds";
        case TimeUnit::Auto: break;
    }
    return "microseconds or seconds";
}

// "# sensor W H" or "# width=W height=H" (after the '#'): the sensor size,
// width first. False for any other comment.
bool sizeComment(const char* p, const char* e, uint64_t& width, uint64_t& height) {
    auto spaces = [&]() {
        const char* start = p;
        while (p < e && isSpace(*p)) ++p;
        return p > start;
    };
    auto word = [&](const char* w) {
        const size_t n = std::strlen(w);
        if (size_t(e - p) < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (lowerChar(p[i]) != w[i]) return false;
        p += n;
        return true;
    };
    auto number = [&](uint64_t& v) {
        const char* start = p;
        while (p < e && isDigit(*p)) ++p;
        return parseUnsigned(start, p, 65535, v);
    };
    spaces();
    if (word("sensor")) {
        if (!spaces() || !number(width) || !spaces() || !number(height)) return false;
    } else if (word("width=")) {
        if (!number(width)) return false;
        spaces();
        if (p < e && *p == ',') ++p;
        spaces();
        if (!word("height=") || !number(height)) return false;
    } else {
        return false;
    }
    spaces();
    return p == e;
}

// The leading decimal digits of the 8 bytes at p (which must be readable),
// at most 8: how many, and their value.
inline unsigned leadingDigits(const char* p, uint64_t& value) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) w = __builtin_bswap64(w);
    const uint64_t d = w ^ 0x3030303030303030ull;  // a digit's byte becomes its value
    // A byte is no digit when its high half is set or it is above 9; a
    // carry out of a flagged byte only reaches bytes after it.
    const uint64_t other = (d & 0xf0f0f0f0f0f0f0f0ull) | ((d + 0x0606060606060606ull) & 0x1010101010101010ull);
    const unsigned k = other ? unsigned(__builtin_ctzll(other)) / 8 : 8;
    if (k == 0) {
        value = 0;
        return 0;
    }
    uint64_t v = d << (8 * (8 - k));  // the digits, zeros before them
    v = (v * 2561) >> 8;
    v = ((v & 0x00ff00ff00ff00ffull) * 6553601) >> 16;
    value = ((v & 0x0000ffff0000ffffull) * 42949672960001ull) >> 32;
    return k;
}

// The common line "t x y p" (t integer µs) at p, read in one go up to its
// LF (a CR before it dropped), which must come before e: where the next
// line starts, or null for anything else, which the general path then
// reads or reports.
inline const char* fastLine(const char* p, const char* e, ImportRecord& r) {
    const char* const readable = e;
    // First the strictest form, as tools write it: one separator between
    // the fields, polarity 1 or 0, the LF (or CR LF) right after.
    if (e - p >= 48) {
        static constexpr uint64_t kScale[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
        const char* q = p;
        uint64_t t = 0, part = 0;
        unsigned k = leadingDigits(q, t);
        if (k == 8) {
            const unsigned more = leadingDigits(q + 8, part);
            t = t * kScale[more] + part;
            k += more;
            if (more == 8) {
                const unsigned last = leadingDigits(q + 16, part);
                t = last <= 2 ? t * kScale[last] + part : 0;
                k = last <= 2 ? k + last : 0;  // more than 18 digits: the general path refuses it
            }
        }
        q += k;
        uint64_t x = 0, y = 0;
        unsigned kx = 0, ky = 0;
        if (k > 0 && (*q == ' ' || *q == ',')) kx = leadingDigits(++q, x);
        if (kx > 0 && kx <= 5 && (q[kx] == ' ' || q[kx] == ',')) {
            q += kx + 1;
            ky = leadingDigits(q, y);
        }
        if (ky > 0 && ky <= 5 && (q[ky] == ' ' || q[ky] == ',') && (q[ky + 1] == '0' || q[ky + 1] == '1') &&
            x <= 65535 && y <= 65535 && t <= kImportMaxTime) {
            const char* end = q + ky + 2;
            if (*end == '\r') ++end;
            if (*end == '\n') {
                r.t = t;
                r.x = uint16_t(x);
                r.y = uint16_t(y);
                r.p = uint8_t(q[ky + 1] - '0');
                r.trigger = false;
                r.id = 0;
                return end + 1;
            }
        }
    }
    auto separator = [&]() {
        const char* start = p;
        while (p < e && isSpace(*p)) ++p;
        if (p < e && *p == ',') ++p;
        while (p < e && isSpace(*p)) ++p;
        return p > start;
    };
    auto number = [&](uint64_t& v, unsigned maxDigits) {
        if (readable - p >= 24) {
            unsigned count = 0;
            v = 0;
            for (;;) {  // eight at a time; past 18 digits v is not used
                static constexpr uint64_t kScale[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
                uint64_t part = 0;
                const unsigned k = leadingDigits(p, part);
                v = v * kScale[k] + part;
                count += k;
                p += k;
                if (k < 8 || count > maxDigits) break;
            }
            return count > 0 && count <= maxDigits;
        }
        const char* start = p;
        v = 0;
        while (p < e && isDigit(*p) && unsigned(p - start) < maxDigits) v = v * 10 + uint64_t(*p++ - '0');
        return p > start && p < e && !isDigit(*p);
    };
    while (p < e && isSpace(*p)) ++p;
    uint64_t t, x, y;
    if (!number(t, 18) || !separator() || !number(x, 5) || x > 65535 || !separator() || !number(y, 5) || y > 65535 ||
        !separator() || p == e)
        return nullptr;
    if (*p == '1' || *p == '0') {
        r.p = uint8_t(*p++ - '0');
    } else if (*p == '-' && p + 1 < e && p[1] == '1') {
        r.p = 0;
        p += 2;
    } else {
        return nullptr;
    }
    while (p < e && isSpace(*p)) ++p;
    if (p < e && *p == '\r') ++p;
    if (p == e || *p != '\n' || t > kImportMaxTime) return nullptr;
    r.t = t;
    r.x = uint16_t(x);
    r.y = uint16_t(y);
    r.trigger = false;
    r.id = 0;
    return p + 1;
}

struct Line {
    const char* b;
    const char* e;  // without the line end
    uint64_t next;  // where the following line starts
    bool unterminated;
};

class TextDecoder final : public ImportDecoder {
public:
    TextDecoder(std::unique_ptr<ByteSource> source, TimeUnit unit)
        : owned_(std::move(source)), window_(*owned_), unit_(unit) {}
    // A slice of `from`'s events: its columns and unit, lines counted from 0.
    TextDecoder(const TextDecoder& from, uint64_t begin, uint64_t end)
        : window_(from.window_.source()),
          unit_(from.unit_),
          end_(end),
          offset_(begin),
          line_(0),
          fast_(from.fast_),
          header_(from.header_),
          csv_(from.csv_),
          columns_(from.columns_),
          colT_(from.colT_),
          colX_(from.colX_),
          colY_(from.colY_),
          colP_(from.colP_) {}

    // Reads the lines before the first event: an optional size line or size
    // comment and an optional column header. Throws ImportError.
    void prepare() {
        uint64_t offset = 0, line = 1;
        size_t avail = 0;
        const uint8_t* head = window_.at(0, 3, avail);
        if (avail >= 3 && std::memcmp(head, kBom, 3) == 0) offset = 3;
        Line l;
        // A last line without its LF may be torn: it is read as an event,
        // whole or torn, never as a size line or a header.
        while (nextLine(offset, line, l)) {
            if (l.unterminated) {
                csv_ = csv_ || std::memchr(l.b, ',', size_t(l.e - l.b));
                break;
            }
            const char* p = l.b;
            while (p < l.e && isSpace(*p)) ++p;
            if (p < l.e && *p == '#' && !sizeLine_) {
                uint64_t w = 0, h = 0;
                if (sizeComment(p + 1, l.e, w, h)) setSize(w, h, true, line, l);
            } else if (p < l.e && *p != '#') {
                Fields f;
                if (!splitFields(l.b, l.e, f, true)) fail(line, "fields do not split", l.b, l.e);
                csv_ = csv_ || f.comma;
                const bool names =
                    std::none_of(f.begin, f.begin + f.count, [](const char* b) { return startsNumber(*b); });
                uint64_t a = 0, c = 0;
                if (names && !header_) {
                    readHeader(f, line, l.b, l.e);
                } else if (f.count == 2 && !sizeLine_ && !header_ && parseUnsigned(f.begin[0], f.end[0], 65535, a) &&
                           parseUnsigned(f.begin[1], f.end[1], 65535, c)) {
                    setSize(a, c, false, line, l);
                } else {
                    break;
                }
            }
            offset = l.next;
            ++line;
        }
        start_.offset = offset;
        start_.a = line;
        // The common line is the columns t, x, y, p in that order (as we
        // write CSV), with integer times read as microseconds.
        const bool inOrder = !header_ || (columns_ == 4 && colT_ == 0 && colX_ == 1 && colY_ == 2 && colP_ == 3);
        fast_ = inOrder && (unit_ == TimeUnit::Auto || unit_ == TimeUnit::Us);
        restart(start_);
    }

    bool csv() const { return csv_ || header_; }
    const DecoderState& start() const { return start_; }

    void restart(const DecoderState& s) override {
        offset_ = s.offset;
        line_ = s.a;
    }
    DecoderState state() const override {
        DecoderState s;
        s.offset = offset_;
        s.a = line_;
        return s;
    }

    size_t decode(ImportRecord* out, size_t max) override {
        size_t n = 0;
        Line l;
        while (n < max) {
            if (fast_) n += fastRun(out + n, max - n);
            if (n == max || !nextLine(offset_, line_, l)) break;
            const char* p = l.b;
            while (p < l.e && isSpace(*p)) ++p;
            if (p != l.e && *p != '#') {
                const std::string why = parseLine(l.b, l.e, out[n]);
                if (!why.empty()) {
                    if (!l.unterminated) fail(line_, why, l.b, l.e);
                    torn_ = true;  // cut while written: the file is its lines before
                    offset_ = l.next;
                    break;
                }
                ++n;
            }
            offset_ = l.next;
            ++line_;
        }
        return n;
    }

    bool sensorSize(bool any, uint16_t maxX, uint16_t maxY, uint16_t& width, uint16_t& height,
                    std::string& error) override {
        const std::string reach =
            name() + ": events reach x " + std::to_string(maxX) + " and y " + std::to_string(maxY);
        if (!sizeLine_) {
            if (!any) {
                error = name() + ": no events and no size line, so no sensor size";
                return false;
            }
            if (maxX >= kMaxSensorSide || maxY >= kMaxSensorSide) {
                error = reach + ", beyond the largest sensor read (" + std::to_string(kMaxSensorSide) + " x " +
                        std::to_string(kMaxSensorSide) + ")";
                return false;
            }
            width = uint16_t(maxX + 1);
            height = uint16_t(maxY + 1);
            return true;
        }
        const std::string size = std::to_string(sizeA_) + " " + std::to_string(sizeB_);
        if (sizeOrdered_) {
            if (any && (maxX >= sizeA_ || maxY >= sizeB_)) {
                error =
                    reach + ", outside the sensor " + size + " (width height) of line " + std::to_string(sizeLineNo_);
                return false;
            }
            width = sizeA_;
            height = sizeB_;
        } else if (!any || (maxX < sizeA_ && maxY < sizeB_)) {  // width first when both orders hold every event
            width = sizeA_;
            height = sizeB_;
        } else if (maxX < sizeB_ && maxY < sizeA_) {
            width = sizeB_;
            height = sizeA_;
        } else {
            error =
                reach + ", outside the size " + size + " of line " + std::to_string(sizeLineNo_) + " in either order";
            return false;
        }
        return true;
    }

    std::vector<uint64_t> sliceStarts(size_t pieces, uint64_t minBytes) override {
        const uint64_t size = window_.size();
        if (start_.offset >= size || size - start_.offset < 2 * minBytes || pieces < 2) return {};
        const uint64_t count = std::min<uint64_t>(pieces, (size - start_.offset) / minBytes);
        const uint64_t step = (size - start_.offset) / count;
        std::vector<uint64_t> starts;
        std::vector<uint8_t> bytes(4096);
        for (uint64_t k = 1; k < count; ++k) {
            // The line starting after the line end at or after this byte;
            // read in small pieces (a line is short as a rule).
            const uint64_t from = start_.offset + k * step;
            uint64_t next = 0;
            for (uint64_t at = from; !next && at < size && at - from <= kMaxLine; at += bytes.size()) {
                const size_t n = size_t(std::min<uint64_t>(bytes.size(), size - at));
                if (!window_.source().readAt(at, bytes.data(), n)) return {};
                if (const void* lf = std::memchr(bytes.data(), '\n', n))
                    next = at + uint64_t(static_cast<const uint8_t*>(lf) - bytes.data()) + 1;
            }
            if (!next) return {};  // a line too long, or the end: the scan on one thread reads it
            if (next >= size) break;
            if (starts.empty() || next > starts.back()) starts.push_back(next);
        }
        return starts;
    }

    std::unique_ptr<ImportDecoder> slice(uint64_t begin, uint64_t end) override {
        return std::make_unique<TextDecoder>(*this, begin, end);
    }

    // What a scan learns is in the blocks and notes(): the head (size line,
    // header) is read before it, at construction.
    bool scanReusable() const override { return true; }

    void absorb(const ImportDecoder& slice) override {
        const auto& s = static_cast<const TextDecoder&>(slice);
        integers_ = integers_ || s.integers_;
        decimals_ = decimals_ || s.decimals_;
        torn_ = torn_ || s.torn_;
    }

    std::string notes() const override {
        std::string s;
        if (unit_ != TimeUnit::Auto)
            s = std::string("times read as ") + unitName(unit_) + " (as asked)";
        else if (integers_ && decimals_)
            s = "times read as microseconds (integers) and seconds (decimal point)";
        else if (decimals_)
            s = "times read as seconds (decimal point)";
        else if (integers_)
            s = "times read as microseconds (integers)";
        if (torn_) s += std::string(s.empty() ? "" : "; ") + "torn last line dropped";
        return s;
    }

private:
    std::string name() const { return csv() ? "CSV" : "text"; }

    [[noreturn]] void fail(uint64_t line, const std::string& what, const char* b, const char* e) const {
        throw ImportError(name() + ": line " + std::to_string(line) + ": " + what + ": " + quoted(b, e));
    }

    void setSize(uint64_t a, uint64_t b, bool ordered, uint64_t line, const Line& l) {
        if (a == 0 || b == 0) fail(line, "the size line gives a zero size", l.b, l.e);
        if (a > kMaxSensorSide || b > kMaxSensorSide)
            fail(line,
                 "the sensor size " + std::to_string(a) + " " + std::to_string(b) + " is larger than " +
                     std::to_string(kMaxSensorSide) + " x " + std::to_string(kMaxSensorSide),
                 l.b, l.e);
        sizeLine_ = true;
        sizeOrdered_ = ordered;
        sizeA_ = uint16_t(a);
        sizeB_ = uint16_t(b);
        sizeLineNo_ = line;
    }

    // One event line into r; the reason when it does not parse.
    std::string parseLine(const char* b, const char* e, ImportRecord& r) {
        Fields f;
        if (!splitFields(b, e, f)) return "fields do not split";
        if (f.count != columns_) return "has " + std::to_string(f.count) + " fields, not " + std::to_string(columns_);
        bool decimal = false;
        if (!parseTextTime(f.begin[colT_], f.end[colT_], unit_, r.t, decimal))
            return std::string("the time is not a number of ") + unitName(unit_);
        uint64_t x = 0, y = 0;
        if (!parseUnsigned(f.begin[colX_], f.end[colX_], 65535, x)) return "x is not an integer from 0 to 65535";
        if (!parseUnsigned(f.begin[colY_], f.end[colY_], 65535, y)) return "y is not an integer from 0 to 65535";
        const char* pol = f.begin[colP_];
        const size_t length = size_t(f.end[colP_] - pol);
        if (length == 1 && (*pol == '1' || *pol == '0'))
            r.p = uint8_t(*pol - '0');
        else if (length == 2 && pol[0] == '-' && pol[1] == '1')
            r.p = 0;
        else
            return "the polarity is not 1, 0 or -1";
        (decimal ? decimals_ : integers_) = true;
        r.x = uint16_t(x);
        r.y = uint16_t(y);
        r.trigger = false;
        r.id = 0;
        return {};
    }

    void readHeader(const Fields& f, uint64_t line, const char* b, const char* e) {
        size_t cols[4] = {kMaxFields, kMaxFields, kMaxFields, kMaxFields};
        for (size_t i = 0; i < f.count; ++i) {
            if (i == 0 && f.begin[0] == f.end[0]) continue;  // a pandas index column without a name: ignored
            const int c = columnOf(f.begin[i], f.end[i]);
            const std::string n = lower(f.begin[i], f.end[i]);
            if (c < 0)
                fail(line, "unknown column \"" + n + "\" (columns are t or timestamp, x, y, p or polarity)", b, e);
            if (cols[c] != kMaxFields) fail(line, "column \"" + n + "\" is named twice", b, e);
            cols[c] = i;
        }
        if (std::count(std::begin(cols), std::end(cols), kMaxFields) > 0)
            fail(line, "a header must name the columns t (or timestamp), x, y and p (or polarity)", b, e);
        header_ = true;
        columns_ = f.count;
        colT_ = cols[0];
        colX_ = cols[1];
        colY_ = cols[2];
        colP_ = cols[3];
    }

    // Lines of the common form from offset_ on, while they come whole in
    // the buffer: up to max records; stops before any other line.
    size_t fastRun(ImportRecord* out, size_t max) {
        size_t n = 0;
        while (n < max && offset_ < end_) {
            size_t avail = 0;
            const uint8_t* base = window_.at(offset_, kMaxLine + 1, avail);
            if (!base || avail == 0) break;
            const char* const begin = reinterpret_cast<const char*>(base);
            const char* const stop = begin + std::min<uint64_t>(avail, end_ - offset_);
            const char* p = begin;
            const size_t before = n;
            bool other = false;
            while (n < max) {
                const char* next = fastLine(p, stop, out[n]);
                // A line of another form, longer than a line may be, or not
                // whole in the buffer.
                if (!next || size_t(next - p) > kMaxLine + 1) {
                    other = true;
                    break;
                }
                ++n;
                p = next;
            }
            offset_ += uint64_t(p - begin);
            line_ += n - before;
            if (n > before) integers_ = true;
            if (other) break;  // the general path reads what follows
        }
        return n;
    }

    // The line starting at offset; false at the end. A last line without
    // its LF comes unterminated.
    bool nextLine(uint64_t offset, uint64_t line, Line& l) {
        if (offset >= end_) return false;
        size_t avail = 0;
        const uint8_t* p = window_.at(offset, kMaxLine + 1, avail);
        if (!p || avail == 0) return false;
        const size_t look = std::min(avail, kMaxLine + 1);
        const void* lf = std::memchr(p, '\n', look);
        l.b = reinterpret_cast<const char*>(p);
        if (lf) {
            l.e = static_cast<const char*>(lf);
            l.next = offset + uint64_t(l.e - l.b) + 1;
            l.unterminated = false;
        } else if (avail <= kMaxLine) {  // fewer bytes than asked for: the file's end
            l.e = l.b + avail;
            l.next = offset + avail;
            l.unterminated = true;
        } else {
            throw ImportError(name() + ": line " + std::to_string(line) + " is longer than " +
                              std::to_string(kMaxLine) + " bytes");
        }
        if (l.e > l.b && l.e[-1] == '\r') --l.e;
        return true;
    }

    std::unique_ptr<ByteSource> owned_;  // null in a slice
    SourceWindow window_;
    TimeUnit unit_;
    DecoderState start_;
    uint64_t end_ = UINT64_MAX;  // a slice's end
    uint64_t offset_ = 0;
    uint64_t line_ = 1;
    bool fast_ = false;
    bool header_ = false;
    bool csv_ = false;
    bool torn_ = false;
    bool integers_ = false;  // times met without and with a point or exponent
    bool decimals_ = false;
    size_t columns_ = 4;
    size_t colT_ = 0, colX_ = 1, colY_ = 2, colP_ = 3;
    bool sizeLine_ = false;
    bool sizeOrdered_ = false;  // a size comment: width then height
    uint16_t sizeA_ = 0, sizeB_ = 0;
    uint64_t sizeLineNo_ = 0;
};

}  // namespace

bool timeUnitFromName(const std::string& name, TimeUnit& unit) {
    static const struct {
        const char* name;
        TimeUnit unit;
    } names[] = {
        {"auto", TimeUnit::Auto}, {"us", TimeUnit::Us}, {"ms", TimeUnit::Ms}, {"s", TimeUnit::S}, {"ns", TimeUnit::Ns}};
    for (const auto& n : names) {
        if (name == n.name) {
            unit = n.unit;
            return true;
        }
    }
    return false;
}

bool parseTextTime(const char* b, const char* e, TimeUnit unit, uint64_t& us, bool& decimal) {
    const char* p = b;
    const char* intB = p;
    while (p < e && isDigit(*p)) ++p;
    const char* intE = p;
    const char *fracB = p, *fracE = p;
    bool point = false;
    if (p < e && *p == '.') {
        point = true;
        fracB = ++p;
        while (p < e && isDigit(*p)) ++p;
        fracE = p;
    }
    if (intB == intE && fracB == fracE) return false;  // no digit
    bool exponent = false;
    long exp = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        exponent = true;
        ++p;
        const bool negative = p < e && *p == '-';
        if (p < e && (*p == '+' || *p == '-')) ++p;
        if (p == e) return false;
        for (; p < e; ++p) {
            if (!isDigit(*p)) return false;
            if (exp < 100000) exp = exp * 10 + (*p - '0');  // far beyond any time either way
        }
        if (negative) exp = -exp;
    }
    if (p != e) return false;
    decimal = point || exponent;
    const int scale = unit == TimeUnit::Auto ? (decimal ? 6 : 0)
                      : unit == TimeUnit::S  ? 6
                      : unit == TimeUnit::Ms ? 3
                      : unit == TimeUnit::Us ? 0
                                             : -3;
    // The value is the digits (integer part, then fraction) times 10^power µs.
    const long power = exp - long(fracE - fracB) + scale;
    const size_t intDigits = size_t(intE - intB);
    const size_t total = intDigits + size_t(fracE - fracB);
    auto digit = [&](size_t i) { return i < intDigits ? intB[i] : fracB[i - intDigits]; };
    size_t first = 0;
    while (first < total && digit(first) == '0') ++first;
    const size_t count = total - first;
    if (count == 0) {
        us = 0;
        return true;
    }
    // Digits at or above the microsecond; 19 of them reach past 2^62.
    const long keep = long(count) + power;
    if (keep > 19) return false;
    uint64_t v = 0;
    bool roundUp = false;  // halves go up: the first digit dropped decides
    if (keep <= 0) {
        roundUp = keep == 0 && digit(first) >= '5';
    } else {
        const size_t taken = std::min(count, size_t(keep));
        for (size_t i = 0; i < taken; ++i) v = v * 10 + uint64_t(digit(first + i) - '0');
        for (long i = long(taken); i < keep; ++i) v *= 10;
        if (size_t(keep) < count) roundUp = digit(first + size_t(keep)) >= '5';
    }
    if (roundUp) ++v;
    if (v > kImportMaxTime) return false;
    us = v;
    return true;
}

bool looksLikeText(const uint8_t* head, size_t n) {
    if (n >= 3 && std::memcmp(head, kBom, 3) == 0) {
        head += 3;
        n -= 3;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = head[i];
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return false;
    }
    size_t i = 0;
    while (i < n) {
        while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r')) ++i;
        if (i < n && (head[i] == '\n')) {
            ++i;
            continue;
        }
        if (i < n && head[i] == '#') {
            while (i < n && head[i] != '\n') ++i;
            continue;
        }
        break;
    }
    if (i >= n) return n > 0;  // only comments and blank lines so far
    // The first line: mostly numbers, the first of them leading (an event
    // or a size line), or mostly column names and no number (a header).
    const char* p = reinterpret_cast<const char*>(head) + i;
    const char* e = static_cast<const char*>(std::memchr(p, '\n', n - i));
    if (!e) e = reinterpret_cast<const char*>(head) + n;
    size_t fields = 0, numbers = 0, names = 0;
    bool numberFirst = false;
    while (p < e) {
        while (p < e && (isSpace(*p) || *p == ',' || *p == '\r')) ++p;
        if (p == e) break;
        const char* start = p;
        while (p < e && !isSpace(*p) && *p != ',' && *p != '\r') ++p;
        const bool number = startsNumber(*start);
        if (fields == 0) numberFirst = number;
        ++fields;
        if (number)
            ++numbers;
        else if (columnOf(start, p) >= 0)
            ++names;
    }
    if (numberFirst) return fields >= 2 && 2 * numbers >= fields;
    return numbers == 0 && names >= 2 && 2 * names >= fields;
}

ImportOpened openTextReader(std::unique_ptr<ByteSource> source, std::string& format, std::string& error,
                            TimeUnit unit) {
    auto decoder = std::make_unique<TextDecoder>(std::move(source), unit);
    try {
        decoder->prepare();
    } catch (const ImportError& e) {
        error = e.what();
        return {};
    }
    format = decoder->csv() ? "csv" : "text";
    return openImportReader(std::move(decoder), format == "csv" ? "CSV event list" : "text event list", error);
}

}  // namespace brevoxa::format
