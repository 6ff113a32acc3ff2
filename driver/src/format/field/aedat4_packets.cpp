// Packet (de)compression for AEDAT 4.0: one LZ4 or zstd frame per packet.
#include "format/field/aedat4_packets.h"

#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brevoxa::format::aedat4 {

bool codecOf(int32_t compression, Codec& codec) {
    switch (compression) {
        case 0: codec = Codec::None; return true;
        case 1:
        case 2: codec = Codec::Lz4; return true;
        case 3:
        case 4: codec = Codec::Zstd; return true;
        default: return false;
    }
}

const char* compressionName(int32_t compression) {
    switch (compression) {
        case 0: return "none";
        case 1: return "LZ4";
        case 2: return "LZ4 high";
        case 3: return "zstd";
        case 4: return "zstd high";
        default: return "unknown";
    }
}

void ByteBuffer::reserve(size_t n, size_t keep) {
    if (n <= capacity) return;
    size_t grown = std::max(n, capacity + capacity / 2);
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[grown]);
    if (keep) std::memcpy(fresh.get(), data.get(), std::min(keep, size));
    data = std::move(fresh);
    capacity = grown;
}

PacketCodec::PacketCodec(Codec codec) : codec_(codec) {}

PacketCodec::~PacketCodec() {
    if (lz4_) LZ4F_freeDecompressionContext(lz4_);
    if (zstd_) ZSTD_freeDCtx(zstd_);
    if (zstdCompress_) ZSTD_freeCCtx(zstdCompress_);
}

bool PacketCodec::decompress(const uint8_t* in, size_t n, size_t bound, ByteBuffer& out, std::string& why) {
    switch (codec_) {
        case Codec::None:
            if (n > bound) {
                why = "packet of " + std::to_string(n) + " bytes exceeds the bound of " + std::to_string(bound);
                return false;
            }
            out.reserve(n);
            if (n) std::memcpy(out.data.get(), in, n);
            out.size = n;
            return true;
        case Codec::Lz4: return decompressLz4(in, n, bound, out, why);
        case Codec::Zstd: return decompressZstd(in, n, bound, out, why);
    }
    return false;
}

namespace {

std::string tooLarge(unsigned long long claimed, size_t bound) {
    return "decompressed size " + std::to_string(claimed) + " exceeds the bound of " + std::to_string(bound) + " bytes";
}

// First guess of the output size when the frame does not say.
size_t firstGuess(size_t n, size_t bound) { return std::min(bound, std::max<size_t>(n * 4, 64 << 10)); }

}  // namespace

bool PacketCodec::decompressLz4(const uint8_t* in, size_t n, size_t bound, ByteBuffer& out, std::string& why) {
    if (!lz4_) {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&lz4_, LZ4F_VERSION))) {
            lz4_ = nullptr;
            throw std::runtime_error("cannot create an LZ4 decompression context");
        }
    }
    LZ4F_resetDecompressionContext(lz4_);
    LZ4F_frameInfo_t info{};
    size_t consumed = n;
    size_t ret = LZ4F_getFrameInfo(lz4_, &info, in, &consumed);
    if (LZ4F_isError(ret)) {
        why = std::string("bad LZ4 frame: ") + LZ4F_getErrorName(ret);
        LZ4F_resetDecompressionContext(lz4_);
        return false;
    }
    if (info.contentSize > bound) {
        why = tooLarge(info.contentSize, bound);
        return false;
    }
    size_t want = info.contentSize ? size_t(info.contentSize) : firstGuess(n, bound);
    // Room for a whole block past the content lets LZ4F decode straight into
    // the output instead of through its own buffer.
    size_t block = info.blockSizeID == LZ4F_max4MB     ? 4 << 20
                   : info.blockSizeID == LZ4F_max1MB   ? 1 << 20
                   : info.blockSizeID == LZ4F_max256KB ? 256 << 10
                                                       : 64 << 10;
    out.reserve(want + block);
    size_t inPos = consumed, outPos = 0;
    LZ4F_decompressOptions_t options{};
    while (true) {
        if (outPos == out.capacity) {
            out.size = outPos;
            out.reserve(std::min(bound + block, out.capacity * 2), outPos);
        }
        // Past the bound by at most the slack of one block: checked below.
        size_t dstSize = out.capacity - outPos;
        size_t srcSize = n - inPos;
        ret = LZ4F_decompress(lz4_, out.data.get() + outPos, &dstSize, in + inPos, &srcSize, &options);
        if (LZ4F_isError(ret)) {
            why = std::string("bad LZ4 frame: ") + LZ4F_getErrorName(ret);
            LZ4F_resetDecompressionContext(lz4_);
            return false;
        }
        inPos += srcSize;
        outPos += dstSize;
        if (outPos > bound) {
            why = tooLarge((unsigned long long)outPos, bound);
            LZ4F_resetDecompressionContext(lz4_);
            return false;
        }
        if (ret == 0) break;  // frame complete
        if (inPos >= n && dstSize == 0) {
            why = "LZ4 frame ends early";
            LZ4F_resetDecompressionContext(lz4_);
            return false;
        }
    }
    if (info.contentSize && outPos != info.contentSize) {
        why =
            "LZ4 frame holds " + std::to_string(outPos) + " bytes, its header says " + std::to_string(info.contentSize);
        return false;
    }
    out.size = outPos;
    return true;
}

bool PacketCodec::decompressZstd(const uint8_t* in, size_t n, size_t bound, ByteBuffer& out, std::string& why) {
    if (!zstd_) {
        zstd_ = ZSTD_createDCtx();
        if (!zstd_) throw std::runtime_error("cannot create a zstd decompression context");
        // Caps the window zstd itself allocates for a frame.
        ZSTD_DCtx_setParameter(zstd_, ZSTD_d_windowLogMax, 25);
    }
    unsigned long long claimed = ZSTD_getFrameContentSize(in, n);
    if (claimed == ZSTD_CONTENTSIZE_ERROR) {
        why = "bad zstd frame header";
        return false;
    }
    if (claimed != ZSTD_CONTENTSIZE_UNKNOWN && claimed > bound) {
        why = tooLarge(claimed, bound);
        return false;
    }
    ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
    if (claimed != ZSTD_CONTENTSIZE_UNKNOWN) {
        out.reserve(size_t(claimed));
        size_t ret = ZSTD_decompressDCtx(zstd_, out.data.get(), size_t(claimed), in, n);
        if (ZSTD_isError(ret)) {
            why = std::string("bad zstd frame: ") + ZSTD_getErrorName(ret);
            return false;
        }
        out.size = ret;
        return true;
    }
    out.reserve(firstGuess(n, bound));
    ZSTD_inBuffer src{in, n, 0};
    size_t outPos = 0;
    while (true) {
        if (outPos == out.capacity) {
            if (out.capacity >= bound) {
                why = tooLarge((unsigned long long)out.capacity + 1, bound);
                return false;
            }
            out.size = outPos;
            out.reserve(std::min(bound, out.capacity * 2), outPos);
        }
        ZSTD_outBuffer dst{out.data.get(), std::min(out.capacity, bound), outPos};
        size_t ret = ZSTD_decompressStream(zstd_, &dst, &src);
        if (ZSTD_isError(ret)) {
            why = std::string("bad zstd frame: ") + ZSTD_getErrorName(ret);
            return false;
        }
        bool progressed = dst.pos != outPos;
        outPos = dst.pos;
        if (ret == 0) break;
        if (src.pos >= src.size && !progressed && outPos < dst.size) {
            why = "zstd frame ends early";
            return false;
        }
    }
    out.size = outPos;
    return true;
}

void PacketCodec::compress(const uint8_t* in, size_t n, ByteBuffer& out) {
    switch (codec_) {
        case Codec::None:
            out.reserve(n);
            if (n) std::memcpy(out.data.get(), in, n);
            out.size = n;
            return;
        case Codec::Lz4: {
            LZ4F_preferences_t prefs{};
            prefs.frameInfo.contentSize = n;  // lets readers size the output at once
            prefs.frameInfo.blockSizeID = LZ4F_max256KB;
            // A checksum of the content: a damaged packet is refused on
            // reading instead of decoding into wrong events.
            prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
            size_t cap = LZ4F_compressFrameBound(n, &prefs);
            out.reserve(cap);
            size_t ret = LZ4F_compressFrame(out.data.get(), cap, in, n, &prefs);
            if (LZ4F_isError(ret))
                throw std::runtime_error(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(ret));
            out.size = ret;
            return;
        }
        case Codec::Zstd: {
            if (!zstdCompress_) {
                zstdCompress_ = ZSTD_createCCtx();
                if (!zstdCompress_) throw std::runtime_error("cannot create a zstd compression context");
                // Level 3 with a content checksum, as for LZ4.
                ZSTD_CCtx_setParameter(zstdCompress_, ZSTD_c_compressionLevel, 3);
                ZSTD_CCtx_setParameter(zstdCompress_, ZSTD_c_checksumFlag, 1);
            }
            size_t cap = ZSTD_compressBound(n);
            out.reserve(cap);
            size_t ret = ZSTD_compress2(zstdCompress_, out.data.get(), cap, in, n);
            if (ZSTD_isError(ret))
                throw std::runtime_error(std::string("zstd compression failed: ") + ZSTD_getErrorName(ret));
            out.size = ret;
            return;
        }
    }
}

}  // namespace brevoxa::format::aedat4
