// Byte-level building blocks of the recording format (driver/FORMAT.md):
// checksums, little-endian fields, varints, block headers and the event and
// trigger payload codecs. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "format/side_streams.h"

namespace brevoxa::format {

// ------------------------------------------------------------ constants

inline constexpr uint8_t kFileMagic[8] = {'B', 'V', 'X', 'R', 'E', 'C', '\r', '\n'};
inline constexpr uint16_t kVersionMajor = 1;
inline constexpr uint16_t kVersionMinor = 1;
inline constexpr size_t kFileHeaderFixedSize = 40;  // up to the writer identity
inline constexpr uint32_t kMaxWriterIdentity = 4096;
// Largest sensor side a reader accepts: bounds the frames a player allocates
// (8192 x 8192 one-byte pixels, 64 MiB).
inline constexpr uint16_t kMaxSensorSide = 8192;

inline constexpr uint32_t kHeaderFlagStart = 1u << 0;  // rangeStart is recorded
inline constexpr uint32_t kHeaderFlagEnd = 1u << 1;    // rangeEnd is recorded

inline constexpr uint32_t kBlockMagic = 0x42585642u;    // "BVXB" read little-endian
inline constexpr uint32_t kTrailerMagic = 0x54585642u;  // "BVXT"
inline constexpr size_t kBlockHeaderSize = 56;
inline constexpr size_t kIndexEntrySize = 8 + kBlockHeaderSize;
inline constexpr size_t kTrailerSize = 16;

enum BlockKind : uint8_t {
    kEventBlock = 1,
    kTriggerBlock = 2,
    kIndexBlock = 3,
    kImuBlock = 4,    // minor version 1
    kFrameBlock = 5,  // minor version 1: a run of one frame's rows
};
enum EventEncoding : uint8_t {
    kCompactEvents = 0,  // 3 bytes: x 11 bits, y 10, p 1, time step 2
    kWideEvents = 1,     // varint time step, u16 x, u16 y, u8 p
};

// What the writer puts in one block, and what a reader accepts.
inline constexpr uint32_t kWriterEventsPerBlock = 32768;
inline constexpr uint32_t kWriterTriggersPerBlock = 4096;
inline constexpr uint32_t kWriterImuPerBlock = 4096;
inline constexpr size_t kImuRecordBytes = 28;  // after its time step: 7 float32
inline constexpr size_t kFrameHeadBytes = 26;  // of a frame block's payload, before the pixels
inline constexpr uint32_t kMaxRecordsPerBlock = 65536;
inline constexpr uint32_t kMaxPayloadBytes = 1u << 20;
// Decoders may read this many bytes past the payload; buffers carry the slack.
inline constexpr size_t kPayloadSlack = 8;
// Largest index payload a reader trusts (1048576 entries, about 34 billion
// events in the writer's blocks); a writer that would pass it writes no
// footer, and the file is read by walking its blocks.
inline constexpr uint32_t kMaxIndexPayloadBytes = 64u << 20;

// ------------------------------------------------------------ checksum

// CRC-32C (Castagnoli), hardware-assisted where the processor has it.
uint32_t crc32c(const void* data, size_t length, uint32_t crc = 0);
// The same by table alone; for tests that pin both paths.
uint32_t crc32cPortable(const void* data, size_t length, uint32_t crc = 0);

// ------------------------------------------------------------ little endian

inline void putU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t getU64(const uint8_t* p) { return uint64_t(getU32(p)) | (uint64_t(getU32(p + 4)) << 32); }

// ------------------------------------------------------------ varints

inline uint64_t zigzag(uint64_t delta) { return (delta << 1) ^ uint64_t(-(int64_t)(delta >> 63)); }
inline uint64_t unzigzag(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// Appends LEB128; returns the new end.
inline uint8_t* putVarint(uint8_t* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = uint8_t(v | 0x80);
        v >>= 7;
    }
    *p++ = uint8_t(v);
    return p;
}
// Reads LEB128 of at most 10 bytes from [p, end); false when it runs out, is
// longer, or holds more than 64 bits (a tenth byte above 1).
inline bool getVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
    uint64_t result = 0;
    for (int shift = 0; shift < 63; shift += 7) {
        if (p == end) return false;
        uint8_t b = *p++;
        result |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            v = result;
            return true;
        }
    }
    if (p == end || *p > 1) return false;
    v = result | (uint64_t(*p++) << 63);
    return true;
}

// ------------------------------------------------------------ file header

struct FileHeader {
    uint16_t versionMajor = kVersionMajor;
    uint16_t versionMinor = kVersionMinor;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t flags = 0;
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;
    std::string writer;
};

// The writer identity is cut to kMaxWriterIdentity bytes at a UTF-8
// character boundary.
std::vector<uint8_t> encodeFileHeader(const FileHeader& header);
// Length of the longest prefix of text of at most limit bytes that does not
// end inside a UTF-8 character.
size_t utf8PrefixLength(const std::string& text, size_t limit);
enum class HeaderParse { Ok, NotRecording, NeedMore, Corrupt, UnsupportedVersion, SensorTooLarge };
// Parses the header from the first bytes of a file; on Ok, size is the
// header's length.
HeaderParse parseFileHeader(const uint8_t* data, size_t length, FileHeader& header, size_t& size);

// ------------------------------------------------------------ blocks

struct BlockHeader {
    uint8_t kind = 0;
    uint8_t encoding = 0;
    uint32_t payloadLength = 0;
    uint32_t recordCount = 0;
    uint64_t tFirst = 0;  // first record in file order
    uint64_t tLast = 0;   // last record in file order
    uint64_t tMin = 0;
    uint64_t tMax = 0;
    uint32_t payloadCrc = 0;
};

void encodeBlockHeader(const BlockHeader& header, uint8_t* out);  // kBlockHeaderSize bytes
enum class BlockCheck {
    Ok,
    Unframed,  // no block magic or a failed header checksum: nothing in it can be trusted
    Broken,    // framed (its length is as written) but breaking a rule: a damaged block
};
// Checks magic, header checksum, reserved bytes and limits (time order,
// record and payload bounds per kind). Unknown kinds pass with their length
// so readers can skip them. header is filled unless Unframed.
BlockCheck checkBlockHeader(const uint8_t* in, BlockHeader& header);
inline bool parseBlockHeader(const uint8_t* in, BlockHeader& header) {
    return checkBlockHeader(in, header) == BlockCheck::Ok;
}

// Encode a complete block (header and payload) of 1..kMaxRecordsPerBlock
// records into out, which has room for maxBlockBytes(count); return its size.
inline constexpr size_t maxBlockBytes(size_t count) { return kBlockHeaderSize + count * (10 + 5) + 4; }
size_t encodeEventBlock(const Event2D* events, size_t count, uint8_t* out, BlockHeader* written = nullptr);
size_t encodeTriggerBlock(const EventTriggerIn* triggers, size_t count, uint8_t* out, BlockHeader* written = nullptr);

// Decodes an event payload. Every decoded event is stored at out[k] and kept
// (k advances) only when lo <= t <= hi, so out needs room for recordCount
// events. Returns the number kept, or -1 when the payload is malformed: it
// does not use exactly its bytes for the record count, or its records
// contradict the header (first time not tFirst, last not tLast, a time
// outside [tMin, tMax]).
// payload must be followed by kPayloadSlack readable bytes.
int64_t decodeEvents(const BlockHeader& header, const uint8_t* payload, uint64_t lo, uint64_t hi, Event2D* out);
// decodeEvents of every record, with stores that bypass the caches where
// the processor has them: for results too large to stay in them, whose
// cache lines would otherwise be read from memory before being written.
int64_t decodeEventsStreaming(const BlockHeader& header, const uint8_t* payload, Event2D* out);
// The same without the processor-specific path that decodeEvents takes where
// it can; for tests that compare the two.
int64_t decodeEventsPortable(const BlockHeader& header, const uint8_t* payload, uint64_t lo, uint64_t hi, Event2D* out);
// Decodes a trigger payload into out (resized to recordCount); false when
// malformed, with the same checks against the header as events.
bool decodeTriggers(const BlockHeader& header, const uint8_t* payload, std::vector<EventTriggerIn>& out);

// IMU blocks: 1..kMaxRecordsPerBlock samples in time order; out has room for
// kBlockHeaderSize + count * (10 + kImuRecordBytes) bytes.
size_t encodeImuBlock(const ImuSample* samples, size_t count, uint8_t* out, BlockHeader* written = nullptr);
// Appends the samples of an IMU payload to out; false (out as it was) when
// malformed, with the same checks against the header as events.
bool decodeImu(const BlockHeader& header, const uint8_t* payload, std::vector<ImuSample>& out);

// What a frame block says of its frame and of the rows it holds.
struct FramePart {
    uint64_t t = 0;  // the block's tFirst
    uint64_t exposureStart = 0, exposureEnd = 0;
    uint16_t width = 0, height = 0;
    uint8_t bytesPerPixel = 0;
    uint16_t firstRow = 0, rows = 0;
};
// The rows of a frame a block may hold: its payload stays within
// kMaxPayloadBytes.
inline uint32_t frameRowsPerBlock(uint16_t width, uint8_t bytesPerPixel) {
    return uint32_t((kMaxPayloadBytes - kFrameHeadBytes) / (size_t(width) * bytesPerPixel));
}
// One block of part.rows rows from part.firstRow; pixels: those rows.
// out has room for kBlockHeaderSize + kFrameHeadBytes + the rows' bytes.
size_t encodeFrameBlock(const FramePart& part, const uint8_t* pixels, uint8_t* out, BlockHeader* written = nullptr);
// The part a frame block's payload head describes (at least
// kFrameHeadBytes of it); false when it breaks the rules (sizes, rows, the
// payload's length against them).
bool parseFramePart(const BlockHeader& header, const uint8_t* payload, FramePart& part);

}  // namespace brevoxa::format
