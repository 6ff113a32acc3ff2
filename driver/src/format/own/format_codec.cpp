/*
 * Converts recording structures to little-endian bytes and back: the file header, framed blocks,
 * and the event, trigger, IMU and frame payloads inside them. An encoder writes its payload behind
 * room left for the block header, tracks first, last, lowest and highest time, and lets
 * finishBlock compute length and checksums last. A reader goes the other way: checkBlockHeader
 * first, then the payload decoder for that kind, which relies on the limits and time order
 * established there. Times travel as differences from the previous record, starting at the
 * header's tFirst, so a payload cannot be decoded without its header. Event decoding has a vector
 * path, a scalar path and a filtering path that must accept and reject the same payloads.
 */
#include "format/own/format_codec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brevoxa::format {

// storeEvent copies 16 bytes over the struct and compactXyp places the fields by bit position, so
// a changed member order or size has to stop the build here.
static_assert(sizeof(Event2D) == 16 && offsetof(Event2D, t) == 0 && offsetof(Event2D, x) == 8 &&
                  offsetof(Event2D, y) == 10 && offsetof(Event2D, p) == 12,
              "the event decoder stores Event2D as two little-endian words");

// ------------------------------------------------------------ checksum

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 holds the bit-by-bit result for each byte value. Table s holds the effect of that byte
// when s zero bytes follow it, which lets crcSoftware look up eight bytes independently and
// combine them with XOR.
constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    // Each table comes from the one before it by feeding one more zero byte. Table 0 must be
    // complete first, since the lookup may hit any of its entries.
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}
constexpr CrcTables kCrc = makeCrcTables();

// Slicing by eight.
uint32_t crcSoftware(const uint8_t* p, size_t n, uint32_t crc) {
    // The running value is folded into the first four bytes only. The first byte has seven more
    // after it in the group and so uses table 7; the last has none and uses table 0.
    while (n >= 8) {
        uint32_t lo = getU32(p) ^ crc;
        uint32_t hi = getU32(p + 4);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
              kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^ kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ kCrc[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// The target attribute permits these instructions in this function alone, so callers must test
// kHaveHardwareCrc first. It takes and returns the uninverted running state, as crcSoftware does,
// which keeps the two interchangeable.
__attribute__((target("sse4.2"))) uint32_t crcHardware(const uint8_t* p, size_t n, uint32_t crc) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    // The 64-bit instruction leaves the upper half zero, so nothing is lost in narrowing for the
    // remaining one to seven bytes.
    uint32_t c32 = uint32_t(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
// Set during static initialization. A checksum computed before that sees false and takes the table
// path, with the same result.
const bool kHaveHardwareCrc = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

// Inverting on entry and exit makes calls chain: passing the result for one piece as crc for the
// next gives the checksum of both pieces joined. A length of zero returns crc unchanged.
uint32_t crc32c(const void* data, size_t length, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
#if defined(__x86_64__)
    if (kHaveHardwareCrc) return ~crcHardware(p, length, crc);
#endif
    return ~crcSoftware(p, length, crc);
}

uint32_t crc32cPortable(const void* data, size_t length, uint32_t crc) {
    return ~crcSoftware(static_cast<const uint8_t*>(data), length, ~crc);
}

// ------------------------------------------------------------ file header

size_t utf8PrefixLength(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[n] is the first byte that would be dropped. With limit 4 and three ASCII letters
    // followed by a two-byte character, text[4] is a continuation byte, n steps back to the lead
    // byte at 3, and the result is 3.
    size_t n = limit;
    // Back over continuation bytes (10xxxxxx) to the lead byte of the
    // character that the limit cuts, and drop that character.
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80 && limit - n < 3) --n;
    // Still on a continuation byte after at most three steps back means the text is not valid
    // UTF-8 here, so it is cut plainly at the limit.
    return (uint8_t(text[n]) & 0xC0) == 0x80 ? limit : n;
}

// The buffer is sized for the fixed part, the cut writer name and a four-byte checksum over
// everything before it. The checksum is therefore written last.
std::vector<uint8_t> encodeFileHeader(const FileHeader& h) {
    size_t n = utf8PrefixLength(h.writer, kMaxWriterIdentity);
    std::vector<uint8_t> out(kFileHeaderFixedSize + n + 4);
    uint8_t* p = out.data();
    std::memcpy(p, kFileMagic, 8);
    putU16(p + 8, h.versionMajor);
    putU16(p + 10, h.versionMinor);
    putU16(p + 12, h.width);
    putU16(p + 14, h.height);
    putU32(p + 16, h.flags);
    // The length after cutting, not that of h.writer: the parser finds the checksum's position
    // from this field.
    putU32(p + 20, uint32_t(n));
    putU64(p + 24, h.rangeStart);
    putU64(p + 32, h.rangeEnd);
    std::memcpy(p + kFileHeaderFixedSize, h.writer.data(), n);
    putU32(p + kFileHeaderFixedSize + n, crc32c(p, kFileHeaderFixedSize + n));
    return out;
}

// The checks run in an order that tells a short file from a damaged one. h stays untouched for
// NotRecording, NeedMore and Corrupt, but is partly filled for UnsupportedVersion and
// SensorTooLarge; size is set only on Ok.
HeaderParse parseFileHeader(const uint8_t* p, size_t length, FileHeader& h, size_t& size) {
    if (length == 0) return HeaderParse::NotRecording;
    // Compares as much of the magic as is present, so a matching start of three bytes asks for
    // more data and a mismatch is refused at once.
    size_t magicBytes = std::min<size_t>(length, 8);
    if (std::memcmp(p, kFileMagic, magicBytes) != 0) return HeaderParse::NotRecording;
    if (length < kFileHeaderFixedSize) return HeaderParse::NeedMore;
    uint32_t n = getU32(p + 20);
    // Must precede the length test below: a damaged length would otherwise keep asking for more
    // bytes. With this bound a header never exceeds 40 + 4096 + 4 = 4140 bytes.
    if (n > kMaxWriterIdentity) return HeaderParse::Corrupt;
    if (length < kFileHeaderFixedSize + n + 4) return HeaderParse::NeedMore;
    if (crc32c(p, kFileHeaderFixedSize + n) != getU32(p + kFileHeaderFixedSize + n)) return HeaderParse::Corrupt;
    h.versionMajor = getU16(p + 8);
    h.versionMinor = getU16(p + 10);
    // Judged after the checksum, so a damaged version field counts as Corrupt. The minor version
    // is not tested, so a file with a higher one is still read.
    if (h.versionMajor != kVersionMajor) return HeaderParse::UnsupportedVersion;
    h.width = getU16(p + 12);
    h.height = getU16(p + 14);
    if (h.width > kMaxSensorSide || h.height > kMaxSensorSide) return HeaderParse::SensorTooLarge;
    h.flags = getU32(p + 16);
    h.rangeStart = getU64(p + 24);
    h.rangeEnd = getU64(p + 32);
    h.writer.assign(reinterpret_cast<const char*>(p + kFileHeaderFixedSize), n);
    size = kFileHeaderFixedSize + n + 4;
    return HeaderParse::Ok;
}

// ------------------------------------------------------------ block headers

void encodeBlockHeader(const BlockHeader& h, uint8_t* p) {
    putU32(p, kBlockMagic);
    p[4] = h.kind;
    p[5] = h.encoding;
    // Reserved bytes; checkBlockHeader reports a block as Broken when either is not zero.
    putU16(p + 6, 0);
    putU32(p + 8, h.payloadLength);
    putU32(p + 12, h.recordCount);
    putU64(p + 16, h.tFirst);
    putU64(p + 24, h.tLast);
    putU64(p + 32, h.tMin);
    putU64(p + 40, h.tMax);
    putU32(p + 48, h.payloadCrc);
    // Covers the 52 bytes before it, magic and payload checksum included, so every other field has
    // to be in place by now.
    putU32(p + 52, crc32c(p, 52));
}

// Only the header is examined here. payloadCrc is handed out in h, and comparing it with the
// payload is left to the caller.
BlockCheck checkBlockHeader(const uint8_t* p, BlockHeader& h) {
    if (getU32(p) != kBlockMagic) return BlockCheck::Unframed;
    if (crc32c(p, 52) != getU32(p + 52)) return BlockCheck::Unframed;
    // Filled before the rules are judged, so a caller that gets Broken still has the payload
    // length to step over the block.
    h.kind = p[4];
    h.encoding = p[5];
    h.payloadLength = getU32(p + 8);
    h.recordCount = getU32(p + 12);
    h.tFirst = getU64(p + 16);
    h.tLast = getU64(p + 24);
    h.tMin = getU64(p + 32);
    h.tMax = getU64(p + 40);
    h.payloadCrc = getU32(p + 48);
    const bool reserved = p[6] != 0 || p[7] != 0;
    // The decoders compute tMax - tMin as an unsigned range, which would wrap if the two were out
    // of order.
    const bool times =
        h.tMin <= h.tMax && h.tFirst >= h.tMin && h.tFirst <= h.tMax && h.tLast >= h.tMin && h.tLast <= h.tMax;
    bool limits;
    switch (h.kind) {
        case kEventBlock:
            // The smallest compact record takes 3 bytes; the smallest wide one takes a one-byte
            // varint plus 5, so 100 wide events need at least 600 bytes. This stops a small
            // payload from claiming a huge record count.
            limits = (h.encoding == kCompactEvents || h.encoding == kWideEvents) && h.recordCount >= 1 &&
                     h.recordCount <= kMaxRecordsPerBlock && h.payloadLength <= kMaxPayloadBytes &&
                     h.payloadLength >= uint64_t(h.recordCount) * (h.encoding == kCompactEvents ? 3 : 6);
            break;
        case kTriggerBlock:
            // A trigger takes at least a one-byte time step and four bytes of fields.
            limits = h.encoding == 0 && h.recordCount >= 1 && h.recordCount <= kMaxRecordsPerBlock &&
                     h.payloadLength <= kMaxPayloadBytes && h.payloadLength >= uint64_t(h.recordCount) * 5;
            break;
        case kIndexBlock:
            // The product is formed in 64 bits because the count has no limit of its own here:
            // 67108864 entries of 64 bytes would wrap to 0 in 32 bits. An index with no entries
            // passes, but its times must all be zero.
            limits = h.encoding == 0 && uint64_t(h.recordCount) * kIndexEntrySize == h.payloadLength &&
                     h.payloadLength <= kMaxIndexPayloadBytes && h.tFirst == 0 && h.tLast == 0 && h.tMin == 0 &&
                     h.tMax == 0;
            break;
        case kImuBlock:
            limits = h.encoding == 0 && h.recordCount >= 1 && h.recordCount <= kMaxRecordsPerBlock &&
                     h.payloadLength <= kMaxPayloadBytes &&
                     h.payloadLength >= uint64_t(h.recordCount) * (1 + kImuRecordBytes);
            break;
        case kFrameBlock:
            // The payload must be longer than its head, leaving at least one pixel byte. Whether
            // the length matches the rows and width is checked by parseFramePart.
            limits = h.encoding == 0 && h.recordCount == 1 && h.payloadLength <= kMaxPayloadBytes &&
                     h.payloadLength > kFrameHeadBytes && h.tFirst == h.tMin && h.tLast == h.tMin && h.tMax == h.tMin;
            break;
        default: limits = h.payloadLength <= kMaxPayloadBytes; break;
    }
    return !reserved && times && limits ? BlockCheck::Ok : BlockCheck::Broken;
}

// ------------------------------------------------------------ events

namespace {

// Seals a block whose payload runs from base to end: length, checksum and
// header in front of it. Returns the block's whole size.
size_t finishBlock(BlockHeader& h, const uint8_t* base, const uint8_t* end, uint8_t* out, BlockHeader* written) {
    // The payload's length and checksum go into h before encodeBlockHeader, because the header's
    // own checksum covers both.
    h.payloadLength = uint32_t(end - base);
    h.payloadCrc = crc32c(base, h.payloadLength);
    encodeBlockHeader(h, out);
    if (written) *written = h;
    return kBlockHeaderSize + h.payloadLength;
}

}  // namespace

// count must be at least 1, as the first and last events are read unconditionally. The first
// record's step is always 0: its time is already in the header as tFirst.
size_t encodeEventBlock(const Event2D* ev, size_t count, uint8_t* out, BlockHeader* written) {
    BlockHeader h;
    h.kind = kEventBlock;
    h.recordCount = uint32_t(count);
    h.tFirst = ev[0].t;
    h.tLast = ev[count - 1].t;
    h.tMin = h.tMax = ev[0].t;

    // Optimistically compact, in one pass; re-encoded wide in the rare case
    // an event does not fit.
    uint8_t* base = out + kBlockHeaderSize;
    uint8_t* p = base;
    uint64_t prev = h.tFirst, tMin = h.tMin, tMax = h.tMax;
    bool compact = true;
    for (size_t i = 0; i < count; ++i) {
        const Event2D& e = ev[i];
        tMin = std::min(tMin, e.t);
        tMax = std::max(tMax, e.t);
        // Gathered without branches. An event that does not fit is still written with its fields
        // cut off, which does no harm because the wide pass then replaces the whole payload.
        compact &= (e.x < 2048) & (e.y < 1024) & (e.p <= 1);
        uint64_t d = e.t - prev;
        prev = e.t;
        // Steps 0 to 2 fit in the record; 3 marks a varint behind it. A difference of 2 costs
        // nothing extra, a difference of 3 adds one byte holding 6. Going back by 1 wraps d to the
        // largest 64-bit value, so it also takes the varint, which holds 1.
        uint32_t step = d < 3 ? uint32_t(d) : 3u;
        uint32_t v =
            (uint32_t(e.x) & 0x7FF) | ((uint32_t(e.y) & 0x3FF) << 11) | ((uint32_t(e.p) & 1) << 21) | (step << 22);
        // Writes one byte more than the record needs. After the last record that byte falls in the
        // 4 spare bytes that maxBlockBytes adds.
        std::memcpy(p, &v, 4);  // the fourth byte is overwritten next
        p += 3;
        if (step == 3) p = putVarint(p, zigzag(d));
    }
    h.tMin = tMin;
    h.tMax = tMax;
    h.encoding = kCompactEvents;
    if (!compact) {
        h.encoding = kWideEvents;
        // Starts over at the same base, with prev reset so the differences again begin at tFirst.
        // The lowest and highest times from the first pass stay valid, since they do not depend on
        // the encoding.
        p = base;
        prev = h.tFirst;
        for (size_t i = 0; i < count; ++i) {
            const Event2D& e = ev[i];
            p = putVarint(p, zigzag(e.t - prev));
            prev = e.t;
            putU16(p, e.x);
            putU16(p + 2, e.y);
            p[4] = e.p;
            p += 5;
        }
    }
    return finishBlock(h, base, p, out, written);
}

namespace {

// Reads four bytes for a three-byte record, so at the end of a payload it relies on kPayloadSlack.
// Going through memcpy allows an unaligned address.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// x, y and p of a compact record as the second word of an Event2D (x in
// bits 0-15, y in 16-31, p in 32-39, padding zero).
inline uint64_t compactXyp(uint32_t v) {
    // y moves up 5 bits, from 11 to 16, and p moves up 11, from 21 to 32; p needs the 64-bit value
    // or it would be shifted out. For x = 5, y = 2, p = 1 the result is 0x100020005.
    return uint64_t((v & 0x7FFu) | ((v << 5) & 0x03FF0000u)) | ((uint64_t(v) << 11) & (uint64_t(1) << 32));
}

// Writing whole words also zeroes the padding after p, so decoded events have no undefined bytes.
inline void storeEvent(Event2D* out, uint64_t t, uint64_t xyp) {
    const uint64_t words[2] = {t, xyp};
    std::memcpy(out, words, sizeof words);
}

// One compact record at p with bounds checks; false when malformed.
inline bool compactRecord(const uint8_t*& p, const uint8_t* end, uint64_t& t, uint64_t& xyp) {
    if (end - p < 3) return false;
    const uint32_t v = load32(p);  // one byte of slack past the record
    p += 3;
    const uint32_t step = (v >> 22) & 3;
    // A step of 3 is never a time difference itself. The varint that follows holds the full
    // difference, and unsigned addition wraps, so a negative one moves t backwards.
    if (__builtin_expect(step == 3, 0)) {
        uint64_t z;
        if (!getVarint(p, end, z)) return false;
        t += unzigzag(z);
    } else {
        t += step;
    }
    xyp = compactXyp(v);
    return true;
}

// The records of a compact block after the straight runs; checked one by one.
int64_t decodeCompactTail(uint32_t i, uint32_t n, const uint8_t* p, const uint8_t* end, uint64_t t, Event2D* out) {
    for (; i < n; ++i) {
        uint64_t xyp;
        if (!compactRecord(p, end, t, xyp)) return -1;
        storeEvent(out + i, t, xyp);
    }
    // Bytes left over after the last record make the payload malformed, just as missing ones do.
    return p == end ? int64_t(n) : -1;
}

// A compact block whose every record is kept: out[i] for record i. Runs of
// eight records without a varint step take the straight path, whose loads
// do not wait for the previous record; a varint (about one record in forty
// in dense scenes) ends the run after its record.
int64_t decodeCompactAllScalar(uint32_t n, const uint8_t* p, const uint8_t* end, uint64_t t, Event2D* out) {
    uint32_t i = 0;
    // Both limits matter: eight output slots must remain for the stores made ahead of the varint
    // check, and 24 input bytes for the loads. Whatever is left goes to decodeCompactTail.
    while (n - i >= 8 && end - p >= 24) {
        uint32_t v[8];
        for (int j = 0; j < 8; ++j) v[j] = load32(p + 3 * j);  // reads p[24]: within the slack
        uint32_t varintSteps = 0;
        // Bit 23 of the AND is set only when bits 22 and 23 are both set, that is, when the step
        // is 3. Record j reports in bit j.
        for (int j = 0; j < 8; ++j) varintSteps |= ((v[j] & (v[j] << 1)) >> 23 & 1u) << j;
        // Every record stored with its 2-bit step; the one with a varint step
        // gets its time below, the records after it are decoded again.
        uint64_t ts[8];
        uint64_t u = t;
        for (int j = 0; j < 8; ++j) {
            u += (v[j] >> 22) & 3;
            ts[j] = u;
            storeEvent(out + i + j, u, compactXyp(v[j]));
        }
        if (__builtin_expect(varintSteps == 0, 1)) {
            t = u;
            i += 8;
            p += 24;
            continue;
        }
        // Only the lowest set bit counts. Records after the first varint were read from shifted
        // positions, so their bits mean nothing.
        const uint32_t j = uint32_t(__builtin_ctz(varintSteps));
        // The time before record j, without the 3 that the loop added as if it were a step. With t
        // = 100 and steps 1, 2, 3, ts is 101, 103, 106 and before is 103; a varint of 10 means +5,
        // so the record's time is 108.
        const uint64_t before = j == 0 ? t : ts[j - 1];
        p += 3 * j + 3;
        uint64_t z;
        if (!getVarint(p, end, z)) return -1;
        t = before + unzigzag(z);
        out[i + j].t = t;
        // Resumes right after the record with the varint, whose bytes getVarint has already
        // passed. The slots stored too early lie below n and are written again.
        i += j + 1;
    }
    return decodeCompactTail(i, n, p, end, t, out);
}

#if defined(__x86_64__)
// The same, eight records per step in vector registers.
// Also sets outside when a decoded time lies outside [tMin, tMin + range],
// checked in the same pass: a second pass over the events costs as much as
// the decode.
__attribute__((target("avx2"))) int64_t decodeCompactAllAvx2(uint32_t n, const uint8_t* p, const uint8_t* end,
                                                             uint64_t t, Event2D* out, uint64_t tMin, uint64_t range,
                                                             bool& outside, bool stream) {
    // Unsigned (t - tMin) > range as a signed compare of both sides with the
    // sign bit flipped.
    const __m256i sign = _mm256_set1_epi64x(int64_t(uint64_t(1) << 63));
    // Subtracting tMin first lets one unsigned compare cover both ends: a time just below tMin
    // wraps to a huge value and exceeds the range too.
    const __m256i lowest = _mm256_set1_epi64x(int64_t(tMin));
    const __m256i widest = _mm256_xor_si256(_mm256_set1_epi64x(int64_t(range)), sign);
    __m256i beyond = _mm256_setzero_si256();
    bool beyondScalar = false;
    // Records 0-3 from the low half of the load, 4-7 from the high half,
    // each widened to 32 bits.
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i three = _mm256_set1_epi32(3);
    const __m256i zero = _mm256_setzero_si256();
    uint32_t i = 0;
    while (n - i >= 8 && end - p >= 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));  // to p[27]: slack
        // The byte shuffle works within each 128-bit half, so the second half is loaded from p +
        // 12 and both use the same index pattern. An index of -1 gives a zero top byte.
        const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        const __m256i steps = _mm256_and_si256(_mm256_srli_epi32(v, 22), three);
        const uint32_t varintSteps =
            uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(steps, three))));
        // Running sums of the steps over the eight records.
        __m256i sums = _mm256_add_epi32(steps, _mm256_slli_si256(steps, 4));
        sums = _mm256_add_epi32(sums, _mm256_slli_si256(sums, 8));
        // The byte shifts above do not cross the 128-bit halves, so the upper four sums lack the
        // lower half's total. Eight steps of 1 give 1 2 3 4 1 2 3 4 so far; adding element 3 to
        // the upper half makes them 1 to 8. Here three serves as the index vector that copies
        // element 3 everywhere.
        sums = _mm256_add_epi32(sums, _mm256_blend_epi32(zero, _mm256_permutevar8x32_epi32(sums, three), 0xF0));
        const __m256i base = _mm256_set1_epi64x(int64_t(t));
        // Unpacking also works per half, hence the order 0, 1, 4, 5 in the name. Pairing with zero
        // widens the sums to 64 bits before the base time is added.
        const __m256i t0145 = _mm256_add_epi64(base, _mm256_unpacklo_epi32(sums, zero));
        const __m256i t2367 = _mm256_add_epi64(base, _mm256_unpackhi_epi32(sums, zero));
        const __m256i xy = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi32(0x7FF)),
                                           _mm256_and_si256(_mm256_slli_epi32(v, 5), _mm256_set1_epi32(0x03FF0000)));
        const __m256i polarity = _mm256_and_si256(_mm256_srli_epi32(v, 21), _mm256_set1_epi32(1));
        const __m256i xyp0145 = _mm256_unpacklo_epi32(xy, polarity);
        const __m256i xyp2367 = _mm256_unpackhi_epi32(xy, polarity);
        // Joins each time with its x, y, p word into a complete event. Each register holds two
        // events four apart, such as 0 in the low half and 4 in the high half.
        const __m256i e04 = _mm256_unpacklo_epi64(t0145, xyp0145);
        const __m256i e15 = _mm256_unpackhi_epi64(t0145, xyp0145);
        const __m256i e26 = _mm256_unpacklo_epi64(t2367, xyp2367);
        const __m256i e37 = _mm256_unpackhi_epi64(t2367, xyp2367);
        // These stores require a 16-byte aligned address; decodeWith asks for them only when out
        // is aligned, and every later event then is too. The halves are written in record order, 0
        // to 7.
        if (stream) {
            __m128i* o = reinterpret_cast<__m128i*>(out + i);
            _mm_stream_si128(o, _mm256_castsi256_si128(e04));
            _mm_stream_si128(o + 1, _mm256_castsi256_si128(e15));
            _mm_stream_si128(o + 2, _mm256_castsi256_si128(e26));
            _mm_stream_si128(o + 3, _mm256_castsi256_si128(e37));
            _mm_stream_si128(o + 4, _mm256_extracti128_si256(e04, 1));
            _mm_stream_si128(o + 5, _mm256_extracti128_si256(e15, 1));
            _mm_stream_si128(o + 6, _mm256_extracti128_si256(e26, 1));
            _mm_stream_si128(o + 7, _mm256_extracti128_si256(e37, 1));
        } else {
            __m256i* o = reinterpret_cast<__m256i*>(out + i);
            // Selector 0x20 joins the two low halves and 0x31 the two high ones, which restores
            // the order 0 1, 2 3, 4 5, 6 7.
            _mm256_storeu_si256(o, _mm256_permute2x128_si256(e04, e15, 0x20));
            _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(e26, e37, 0x20));
            _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(e04, e15, 0x31));
            _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(e26, e37, 0x31));
        }
        if (__builtin_expect(varintSteps == 0, 1)) {
            // Tested only when the run has no varint. Otherwise times computed from shifted bytes
            // could mark a good block as outside.
            beyond = _mm256_or_si256(
                beyond, _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_sub_epi64(t0145, lowest), sign), widest));
            beyond = _mm256_or_si256(
                beyond, _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_sub_epi64(t2367, lowest), sign), widest));
            t += uint32_t(_mm256_extract_epi32(sums, 7));
            i += 8;
            p += 24;
            continue;
        }
        // As in the scalar form: the records after the varint are decoded again.
        const uint32_t j = uint32_t(__builtin_ctz(varintSteps));
        uint64_t before = t;
        // Element j - 1 is the sum of the steps before the varint record, so the marker 3 is left
        // out. For j = 0 the time before it is simply t.
        if (j != 0)
            before += uint32_t(_mm_cvtsi128_si32(
                _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(sums, _mm256_set1_epi32(int(j) - 1)))));
        p += 3 * j + 3;
        uint64_t z;
        if (!getVarint(p, end, z)) return -1;
        t = before + unzigzag(z);
        out[i + j].t = t;
        // Checks just the records this round settles, up to and including the varint one. Those
        // after it are checked when they are decoded again.
        for (uint32_t k = 0; k <= j; ++k) beyondScalar |= (out[i + k].t - tMin) > range;
        i += j + 1;
    }
    // The streamed stores reach memory before the caller's next store, so
    // whoever it hands the events to sees them.
    if (stream) _mm_sfence();
    // decodeCompactTail does no range check, so the index where it starts is kept and its records
    // are checked once it has succeeded.
    const uint32_t tail = i;
    const int64_t got = decodeCompactTail(i, n, p, end, t, out);
    if (got < 0) return got;
    for (uint32_t k = tail; k < n; ++k) beyondScalar |= (out[k].t - tMin) > range;
    outside = beyondScalar || !_mm256_testz_si256(beyond, beyond);
    return got;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// Declared ahead for the public functions below. The default for stream belongs to this
// declaration and must not be repeated at the definition.
int64_t decodeWith(bool vector, const BlockHeader& h, const uint8_t* payload, uint64_t lo, uint64_t hi, Event2D* out,
                   bool stream = false);

}  // namespace

int64_t decodeEvents(const BlockHeader& h, const uint8_t* payload, uint64_t lo, uint64_t hi, Event2D* out) {
#if defined(__x86_64__)
    return decodeWith(kHaveAvx2, h, payload, lo, hi, out);
#else
    return decodeWith(false, h, payload, lo, hi, out);
#endif
}

int64_t decodeEventsStreaming(const BlockHeader& h, const uint8_t* payload, Event2D* out) {
#if defined(__x86_64__)
    // The full time range is passed because only the path that keeps every record can stream.
    return decodeWith(kHaveAvx2, h, payload, 0, std::numeric_limits<uint64_t>::max(), out, true);
#else
    return decodeWith(false, h, payload, 0, std::numeric_limits<uint64_t>::max(), out);
#endif
}

int64_t decodeEventsPortable(const BlockHeader& h, const uint8_t* payload, uint64_t lo, uint64_t hi, Event2D* out) {
    return decodeWith(false, h, payload, lo, hi, out);
}

namespace {

// Whether records whose times were t0 (the first), tn (the last) and all
// within [tMin, tMax] (outside set otherwise) agree with the header.
inline bool agreesWithHeader(const BlockHeader& h, uint64_t t0, uint64_t tn, bool outside) {
    return !outside && t0 == h.tFirst && tn == h.tLast;
}

int64_t decodeWith(bool vector, const BlockHeader& h, const uint8_t* payload, uint64_t lo, uint64_t hi, Event2D* out,
                   bool stream) {
    const uint8_t* p = payload;
    const uint8_t* end = payload + h.payloadLength;
    // Makes lo <= t <= hi a single unsigned compare and needs lo <= hi. For 100 to 200 the span is
    // 100: t = 200 gives 100 and is kept, t = 99 wraps to a huge value and is not.
    const uint64_t span = hi - lo;
    const uint64_t range = h.tMax - h.tMin;
    uint64_t t = h.tFirst;
    size_t k = 0;
    const uint32_t n = h.recordCount;
    // Answered early because the paths below read the first and last record.
    if (n == 0) return p == end ? 0 : -1;
    uint64_t t0 = 0;
    bool outside = false;
    if (h.encoding == kCompactEvents) {
        // With no time filter, record i lands in out[i], which both fast decoders depend on.
        if (lo == 0 && hi == std::numeric_limits<uint64_t>::max()) {
            int64_t got;
#if defined(__x86_64__)
            if (vector) {
                got = decodeCompactAllAvx2(n, p, end, t, out, h.tMin, range, outside,
                                           stream && reinterpret_cast<uintptr_t>(out) % 16 == 0);
            } else
#endif
            {
                got = decodeCompactAllScalar(n, p, end, t, out);
                // The scalar decoder does not check times, so it takes a second pass here, and
                // only on success, when all n slots hold decoded events.
                if (got == int64_t(n))
                    for (uint32_t i = 0; i < n; ++i) outside |= (out[i].t - h.tMin) > range;
            }
            (void)vector;
            if (got != int64_t(n)) return -1;
            return agreesWithHeader(h, out[0].t, out[n - 1].t, outside) ? got : -1;
        }
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t xyp;
            if (!compactRecord(p, end, t, xyp)) return -1;
            // The first time is remembered apart from out, since a filter may drop record 0 and
            // leave another event in out[0].
            if (i == 0) t0 = t;
            outside |= (t - h.tMin) > range;
            // Two 8-byte stores per event: time, then x, y, p (padding zeroed).
            storeEvent(out + k, t, xyp);
            // The store happens regardless and only k depends on the filter, which avoids a branch
            // that is hard to predict. A dropped event is overwritten by the next one.
            k += (t - lo) <= span;
        }
    } else if (h.encoding == kWideEvents) {
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t z;
            if (!getVarint(p, end, z)) return -1;
            // Checked after the varint, which has moved p: the fixed fields need five more bytes.
            if (end - p < 5) return -1;
            t += unzigzag(z);
            if (i == 0) t0 = t;
            outside |= (t - h.tMin) > range;
            Event2D& e = out[k];
            e.t = t;
            e.x = getU16(p);
            e.y = getU16(p + 2);
            e.p = p[4];
            p += 5;
            k += (t - lo) <= span;
        }
    } else {
        return -1;
    }
    // These checks cover all records, including those the filter dropped, so a narrow time range
    // does not hide a damaged block.
    if (p != end || !agreesWithHeader(h, t0, t, outside)) return -1;
    return int64_t(k);
}

}  // namespace

// ------------------------------------------------------------ triggers

size_t encodeTriggerBlock(const EventTriggerIn* tr, size_t count, uint8_t* out, BlockHeader* written) {
    BlockHeader h;
    h.kind = kTriggerBlock;
    h.recordCount = uint32_t(count);
    // As with events, count must be at least 1, and tFirst is also the base for the first
    // difference, which is therefore 0.
    h.tFirst = tr[0].t;
    h.tLast = tr[count - 1].t;
    h.tMin = h.tMax = tr[0].t;
    for (size_t i = 0; i < count; ++i) {
        h.tMin = std::min(h.tMin, tr[i].t);
        h.tMax = std::max(h.tMax, tr[i].t);
    }
    uint8_t* base = out + kBlockHeaderSize;
    uint8_t* p = base;
    uint64_t prev = h.tFirst;
    for (size_t i = 0; i < count; ++i) {
        p = putVarint(p, zigzag(tr[i].t - prev));
        prev = tr[i].t;
        // Both fields keep their low 16 bits; decodeTriggers casts them back to int16_t, so
        // negative values in that range survive.
        putU16(p, uint16_t(tr[i].p));
        putU16(p + 2, uint16_t(tr[i].id));
        p += 4;
    }
    return finishBlock(h, base, p, out, written);
}

// Replaces what out held, whereas decodeImu appends. After a false return out may hold some
// decoded records and must not be used.
bool decodeTriggers(const BlockHeader& h, const uint8_t* payload, std::vector<EventTriggerIn>& out) {
    const uint8_t* p = payload;
    const uint8_t* end = payload + h.payloadLength;
    out.resize(h.recordCount);
    if (h.recordCount == 0) return p == end;
    const uint64_t range = h.tMax - h.tMin;
    bool outside = false;
    uint64_t t = h.tFirst;
    for (uint32_t i = 0; i < h.recordCount; ++i) {
        uint64_t z;
        // The order of the two tests matters: getVarint advances p, and the four bytes are counted
        // from its new position.
        if (!getVarint(p, end, z) || end - p < 4) return false;
        t += unzigzag(z);
        outside |= (t - h.tMin) > range;
        out[i].t = t;
        out[i].p = int16_t(getU16(p));
        out[i].id = int16_t(getU16(p + 2));
        p += 4;
    }
    return p == end && agreesWithHeader(h, out[0].t, t, outside);
}

// ------------------------------------------------------------ IMU samples

namespace {

// Stores the bit pattern unchanged, so a NaN or negative zero is written as it is. The copy
// through memcpy avoids reading a float through an integer pointer.
void putF32(uint8_t* p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putU32(p, bits);
}
float getF32(const uint8_t* p) {
    const uint32_t bits = getU32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

}  // namespace

// Times are found and records written in a single pass; count must be at least 1. A record takes
// at most 10 varint bytes plus 28 for the seven floats.
size_t encodeImuBlock(const ImuSample* s, size_t count, uint8_t* out, BlockHeader* written) {
    BlockHeader h;
    h.kind = kImuBlock;
    h.recordCount = uint32_t(count);
    h.tFirst = s[0].t;
    h.tLast = s[count - 1].t;
    h.tMin = h.tMax = s[0].t;
    uint8_t* base = out + kBlockHeaderSize;
    uint8_t* p = base;
    uint64_t prev = h.tFirst;
    for (size_t i = 0; i < count; ++i) {
        h.tMin = std::min(h.tMin, s[i].t);
        h.tMax = std::max(h.tMax, s[i].t);
        p = putVarint(p, zigzag(s[i].t - prev));
        prev = s[i].t;
        // This order is the layout in the file, and decodeImu reads the values back from the
        // matching offsets, 0 to 24 in steps of 4.
        const float values[7] = {s[i].ax, s[i].ay, s[i].az, s[i].gx, s[i].gy, s[i].gz, s[i].temperature};
        for (int k = 0; k < 7; ++k) putF32(p + 4 * k, values[k]);
        p += kImuRecordBytes;
    }
    return finishBlock(h, base, p, out, written);
}

bool decodeImu(const BlockHeader& h, const uint8_t* payload, std::vector<ImuSample>& out) {
    const uint8_t* p = payload;
    const uint8_t* end = payload + h.payloadLength;
    // The size before appending. Each failure cuts out back to it, so samples from earlier blocks
    // survive a damaged one.
    const size_t at = out.size();
    const uint64_t range = h.tMax - h.tMin;
    bool outside = false;
    uint64_t t = h.tFirst;
    out.resize(at + h.recordCount);
    for (uint32_t i = 0; i < h.recordCount; ++i) {
        uint64_t z;
        if (!getVarint(p, end, z) || size_t(end - p) < kImuRecordBytes) {
            out.resize(at);
            return false;
        }
        t += unzigzag(z);
        outside |= (t - h.tMin) > range;
        ImuSample& s = out[at + i];
        s.t = t;
        s.ax = getF32(p);
        s.ay = getF32(p + 4);
        s.az = getF32(p + 8);
        s.gx = getF32(p + 12);
        s.gy = getF32(p + 16);
        s.gz = getF32(p + 20);
        s.temperature = getF32(p + 24);
        p += kImuRecordBytes;
    }
    // The empty count is tested first, because out[at] does not exist in that case. An IMU payload
    // without samples is refused.
    if (h.recordCount == 0 || p != end || !agreesWithHeader(h, out[at].t, t, outside)) {
        out.resize(at);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ frames

size_t encodeFrameBlock(const FramePart& part, const uint8_t* pixels, uint8_t* out, BlockHeader* written) {
    BlockHeader h;
    h.kind = kFrameBlock;
    h.recordCount = 1;
    // All rows of a block share the frame's time, and checkBlockHeader insists that the four are
    // equal.
    h.tFirst = h.tLast = h.tMin = h.tMax = part.t;
    uint8_t* base = out + kBlockHeaderSize;
    putU64(base, part.exposureStart);
    putU64(base + 8, part.exposureEnd);
    putU16(base + 16, part.width);
    putU16(base + 18, part.height);
    base[20] = part.bytesPerPixel;
    base[21] = 0;
    putU16(base + 22, part.firstRow);
    putU16(base + 24, part.rows);
    // The cast comes first so the product is formed in size_t; 65535 rows of 65535 pixels would
    // already overflow an int. The caller keeps rows within frameRowsPerBlock, for example 1048
    // for 1000 one-byte pixels per row.
    const size_t bytes = size_t(part.rows) * part.width * part.bytesPerPixel;
    std::memcpy(base + kFrameHeadBytes, pixels, bytes);
    return finishBlock(h, base, base + kFrameHeadBytes + bytes, out, written);
}

// Reads the fields first and judges them afterwards, so part may hold refused values when the
// result is false.
bool parseFramePart(const BlockHeader& h, const uint8_t* p, FramePart& part) {
    if (h.kind != kFrameBlock || h.payloadLength < kFrameHeadBytes) return false;
    part.t = h.tFirst;
    part.exposureStart = getU64(p);
    part.exposureEnd = getU64(p + 8);
    part.width = getU16(p + 16);
    part.height = getU16(p + 18);
    part.bytesPerPixel = p[20];
    part.firstRow = getU16(p + 22);
    part.rows = getU16(p + 24);
    if (part.width < 1 || part.height < 1 || part.width > kMaxFrameSide || part.height > kMaxFrameSide) return false;
    if ((part.bytesPerPixel != 1 && part.bytesPerPixel != 2) || p[21] != 0) return false;
    // The last row must lie inside the frame: with height 480 and firstRow 470, at most 10 rows
    // are accepted.
    if (part.rows < 1 || uint32_t(part.firstRow) + part.rows > part.height) return false;
    // The length must match exactly, so a caller can read all rows from the payload. Ten rows of
    // 640 one-byte pixels need 26 + 6400 = 6426 bytes.
    return uint64_t(h.payloadLength) == kFrameHeadBytes + uint64_t(part.rows) * part.width * part.bytesPerPixel;
}

}  // namespace brevoxa::format
