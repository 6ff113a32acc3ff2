// AEDAT 4.0 building blocks shared by its reader and writer: the header
// line, compression codes, and packet (de)compression with bounded output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct LZ4F_dctx_s;
struct ZSTD_DCtx_s;
struct ZSTD_CCtx_s;

namespace brevoxa::format::aedat4 {

constexpr char kHeaderLine[] = "#!AER-DAT4.0\r\n";
constexpr size_t kHeaderLineSize = sizeof(kHeaderLine) - 1;

// IOHeader.compression values.
enum class Compression : int32_t { None = 0, Lz4 = 1, Lz4High = 2, Zstd = 3, ZstdHigh = 4 };
enum class Codec { None, Lz4, Zstd };
// False for a value outside the known ones.
bool codecOf(int32_t compression, Codec& codec);
const char* compressionName(int32_t compression);

// Decompressed bytes one packet may grow to: generous for real data (events
// compress about 2:1), small enough that a hostile 30-byte frame claiming
// gigabytes is refused before anything is allocated.
constexpr size_t kMaxPacketBytes = size_t(256) << 20;
constexpr size_t kPacketFloorBytes = size_t(1) << 20;
constexpr size_t kMaxExpansion = 1024;
inline size_t packetBound(size_t compressedSize) {
    if (compressedSize >= kMaxPacketBytes / kMaxExpansion) return kMaxPacketBytes;
    size_t bound = compressedSize * kMaxExpansion;
    return bound < kPacketFloorBytes ? kPacketFloorBytes : bound;
}

// A growable byte buffer that does not zero what it adds.
struct ByteBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    size_t capacity = 0;
    // Keeps the first keep bytes.
    void reserve(size_t n, size_t keep = 0);
};

// One per reader or writer: holds the (de)compression contexts.
class PacketCodec {
public:
    explicit PacketCodec(Codec codec);
    ~PacketCodec();
    PacketCodec(const PacketCodec&) = delete;
    PacketCodec& operator=(const PacketCodec&) = delete;

    Codec codec() const { return codec_; }
    // Decompresses one payload (one whole frame) into out, refusing output
    // beyond bound. False with the reason.
    bool decompress(const uint8_t* in, size_t n, size_t bound, ByteBuffer& out, std::string& why);
    // Compresses one payload as one frame; throws std::runtime_error.
    void compress(const uint8_t* in, size_t n, ByteBuffer& out);

private:
    bool decompressLz4(const uint8_t* in, size_t n, size_t bound, ByteBuffer& out, std::string& why);
    bool decompressZstd(const uint8_t* in, size_t n, size_t bound, ByteBuffer& out, std::string& why);

    Codec codec_;
    LZ4F_dctx_s* lz4_ = nullptr;
    ZSTD_DCtx_s* zstd_ = nullptr;
    ZSTD_CCtx_s* zstdCompress_ = nullptr;
};

}  // namespace brevoxa::format::aedat4
