// Text and CSV event lists. Lines end in LF (a CR before it is dropped); a
// last line without its LF is torn and not read.
#include "format/text_reader.h"

#include <algorithm>
#include <cstring>

namespace brevoxa::format {

namespace {

constexpr size_t kMaxLine = 65536;
constexpr uint8_t kBom[3] = {0xef, 0xbb, 0xbf};  // UTF-8 byte order mark, skipped
constexpr size_t kMaxFields = 16;

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Fields {
    const char* begin[kMaxFields];
    const char* end[kMaxFields];
    size_t count = 0;
    bool comma = false;
};

// Splits a line at runs of spaces and tabs holding at most one comma.
// False when a field is empty (two commas, a leading or trailing comma) or
// there are too many.
bool splitFields(const char* p, const char* end, Fields& f) {
    f.count = 0;
    f.comma = false;
    while (p < end && isSpace(*p)) ++p;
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
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string quoted(const char* b, const char* e) {
    size_t n = size_t(e - b);
    std::string s(b, std::min<size_t>(n, 60));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return "\"" + s + (n > 60 ? "...\"" : "\"");
}

// The common line "t x y p" (t integer µs) read in one go; false for
// anything else, which the general path then reads or reports.
inline bool fastLine(const char* p, const char* e, ImportRecord& r) {
    auto separator = [&]() {
        const char* start = p;
        while (p < e && isSpace(*p)) ++p;
        if (p < e && *p == ',') ++p;
        while (p < e && isSpace(*p)) ++p;
        return p > start;
    };
    auto number = [&](uint64_t& v, int maxDigits) {
        const char* start = p;
        v = 0;
        while (p < e && isDigit(*p) && p - start < maxDigits) v = v * 10 + uint64_t(*p++ - '0');
        return p > start && (p == e || !isDigit(*p));
    };
    while (p < e && isSpace(*p)) ++p;
    uint64_t t, x, y;
    if (!number(t, 18) || !separator() || !number(x, 5) || x > 65535 || !separator() || !number(y, 5) || y > 65535 ||
        !separator() || p == e)
        return false;
    if (*p == '1' || *p == '0') {
        r.p = uint8_t(*p++ - '0');
    } else if (*p == '-' && p + 1 < e && p[1] == '1') {
        r.p = 0;
        p += 2;
    } else {
        return false;
    }
    while (p < e && isSpace(*p)) ++p;
    if (p != e || t > kImportMaxTime) return false;
    r.t = t;
    r.x = uint16_t(x);
    r.y = uint16_t(y);
    r.trigger = false;
    r.id = 0;
    return true;
}

class TextDecoder final : public ImportDecoder {
public:
    explicit TextDecoder(std::unique_ptr<ByteSource> source) : source_(std::move(source)), window_(*source_) {}

    // Reads the lines before the first event: an optional size line and an
    // optional column header. Throws ImportError.
    void prepare() {
        uint64_t offset = 0, line = 1;
        size_t avail = 0;
        const uint8_t* head = window_.at(0, 3, avail);
        if (avail >= 3 && std::memcmp(head, kBom, 3) == 0) offset = 3;
        const char *b, *e;
        uint64_t next;
        bool sawData = false;
        while (!sawData && nextLine(offset, line, b, e, next)) {
            Fields f;
            const char* p = b;
            while (p < e && isSpace(*p)) ++p;
            if (p == e || *p == '#') {
                offset = next;
                ++line;
                continue;
            }
            if (!splitFields(b, e, f)) fail(line, "fields do not split", b, e);
            csv_ = csv_ || f.comma;
            bool letters = std::any_of(b, e, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
            uint64_t a = 0, c = 0;
            if (letters && !header_) {
                readHeader(f, line, b, e);
            } else if (f.count == 2 && !sizeLine_ && !header_ && parseUnsigned(f.begin[0], f.end[0], 65535, a) &&
                       parseUnsigned(f.begin[1], f.end[1], 65535, c)) {
                if (a == 0 || c == 0) fail(line, "the size line gives a zero size", b, e);
                sizeLine_ = true;
                sizeA_ = uint16_t(a);
                sizeB_ = uint16_t(c);
                sizeLineNo_ = line;
            } else {
                sawData = true;
                csv_ = csv_ || f.comma;
                break;
            }
            csv_ = csv_ || f.comma;
            offset = next;
            ++line;
        }
        start_.offset = offset;
        start_.a = line;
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
        const char *b, *e;
        uint64_t next;
        while (n < max && nextLine(offset_, line_, b, e, next)) {
            if (!header_ && fastLine(b, e, out[n])) {
                ++n;
                offset_ = next;
                ++line_;
                continue;
            }
            const char* p = b;
            while (p < e && isSpace(*p)) ++p;
            if (p != e && *p != '#') {
                Fields f;
                if (!splitFields(b, e, f)) fail(line_, "fields do not split", b, e);
                if (f.count != columns_)
                    fail(line_, "has " + std::to_string(f.count) + " fields, not " + std::to_string(columns_), b, e);
                ImportRecord& r = out[n];
                uint64_t x = 0, y = 0;
                if (!parseTextTime(f.begin[colT_], f.end[colT_], r.t))
                    fail(line_, "the time is not a number of microseconds or seconds", b, e);
                if (!parseUnsigned(f.begin[colX_], f.end[colX_], 65535, x))
                    fail(line_, "x is not an integer from 0 to 65535", b, e);
                if (!parseUnsigned(f.begin[colY_], f.end[colY_], 65535, y))
                    fail(line_, "y is not an integer from 0 to 65535", b, e);
                const std::string pol(f.begin[colP_], f.end[colP_]);
                if (pol == "1")
                    r.p = 1;
                else if (pol == "0" || pol == "-1")
                    r.p = 0;
                else
                    fail(line_, "the polarity is not 1, 0 or -1", b, e);
                r.x = uint16_t(x);
                r.y = uint16_t(y);
                r.trigger = false;
                r.id = 0;
                ++n;
            }
            offset_ = next;
            ++line_;
        }
        return n;
    }

    bool sensorSize(bool any, uint16_t maxX, uint16_t maxY, uint16_t& width, uint16_t& height,
                    std::string& error) override {
        if (!sizeLine_) {
            if (!any) {
                error = name() + ": no events and no size line, so no sensor size";
                return false;
            }
            width = uint16_t(std::min(65535, maxX + 1));
            height = uint16_t(std::min(65535, maxY + 1));
            return true;
        }
        // Width first when both orders hold every event.
        if (!any || (maxX < sizeA_ && maxY < sizeB_)) {
            width = sizeA_;
            height = sizeB_;
        } else if (maxX < sizeB_ && maxY < sizeA_) {
            width = sizeB_;
            height = sizeA_;
        } else {
            error = name() + ": events reach x " + std::to_string(maxX) + " and y " + std::to_string(maxY) +
                    ", outside the size " + std::to_string(sizeA_) + " " + std::to_string(sizeB_) + " of line " +
                    std::to_string(sizeLineNo_) + " in either order";
            return false;
        }
        return true;
    }

    std::string notes() const override { return torn_ ? "torn last line dropped" : ""; }

private:
    std::string name() const { return csv() ? "CSV" : "text"; }

    [[noreturn]] void fail(uint64_t line, const std::string& what, const char* b, const char* e) const {
        throw ImportError(name() + ": line " + std::to_string(line) + ": " + what + ": " + quoted(b, e));
    }

    void readHeader(const Fields& f, uint64_t line, const char* b, const char* e) {
        size_t t = kMaxFields, x = kMaxFields, y = kMaxFields, p = kMaxFields;
        for (size_t i = 0; i < f.count; ++i) {
            std::string n = lower(f.begin[i], f.end[i]);
            size_t* slot = n == "t" || n == "timestamp"  ? &t
                           : n == "x"                    ? &x
                           : n == "y"                    ? &y
                           : n == "p" || n == "polarity" ? &p
                                                         : nullptr;
            if (!slot)
                fail(line, "unknown column \"" + n + "\" (columns are t or timestamp, x, y, p or polarity)", b, e);
            if (*slot != kMaxFields) fail(line, "column \"" + n + "\" is named twice", b, e);
            *slot = i;
        }
        if (t == kMaxFields || x == kMaxFields || y == kMaxFields || p == kMaxFields)
            fail(line, "a header must name the columns t (or timestamp), x, y and p (or polarity)", b, e);
        header_ = true;
        columns_ = f.count;
        colT_ = t;
        colX_ = x;
        colY_ = y;
        colP_ = p;
    }

    // The line starting at offset, without its line end; next is where the
    // following one starts. False at the end, and for a torn last line.
    bool nextLine(uint64_t offset, uint64_t line, const char*& b, const char*& e, uint64_t& next) {
        size_t avail = 0;
        const uint8_t* p = window_.at(offset, kMaxLine + 1, avail);
        if (!p || avail == 0) return false;
        const size_t look = std::min(avail, kMaxLine + 1);
        const void* lf = std::memchr(p, '\n', look);
        if (!lf) {
            if (offset + avail >= window_.size() && avail <= kMaxLine) {
                torn_ = true;
                return false;
            }
            throw ImportError(name() + ": line " + std::to_string(line) + " is longer than " +
                              std::to_string(kMaxLine) + " bytes");
        }
        b = reinterpret_cast<const char*>(p);
        e = static_cast<const char*>(lf);
        next = offset + uint64_t(e - b) + 1;
        if (e > b && e[-1] == '\r') --e;
        return true;
    }

    std::unique_ptr<ByteSource> source_;
    SourceWindow window_;
    DecoderState start_;
    uint64_t offset_ = 0;
    uint64_t line_ = 1;
    bool header_ = false;
    bool csv_ = false;
    bool torn_ = false;
    size_t columns_ = 4;
    size_t colT_ = 0, colX_ = 1, colY_ = 2, colP_ = 3;
    bool sizeLine_ = false;
    uint16_t sizeA_ = 0, sizeB_ = 0;
    uint64_t sizeLineNo_ = 0;
};

}  // namespace

bool parseTextTime(const char* b, const char* e, uint64_t& us) {
    const char* point = std::find(b, e, '.');
    uint64_t whole = 0;
    if (point == e) return parseUnsigned(b, e, kImportMaxTime, us);
    if (point == b && point + 1 == e) return false;  // "." alone
    if (point > b && !parseUnsigned(b, point, kImportMaxTime / 1000000 - 1, whole)) return false;
    uint64_t frac = 0;
    int digits = 0;
    bool roundUp = false;
    for (const char* p = point + 1; p < e; ++p) {
        if (!isDigit(*p)) return false;
        if (digits < 6) {
            frac = frac * 10 + uint64_t(*p - '0');
        } else if (digits == 6) {
            roundUp = *p >= '5';  // halves go up
        }
        ++digits;
    }
    for (; digits < 6; ++digits) frac *= 10;
    us = whole * 1000000 + frac + (roundUp ? 1 : 0);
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
    const char c = char(head[i]);
    return isDigit(c) || c == '-' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

ImportOpened openTextReader(std::unique_ptr<ByteSource> source, std::string& format, std::string& error) {
    auto decoder = std::make_unique<TextDecoder>(std::move(source));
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
