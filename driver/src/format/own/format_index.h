// Opening a recording: header, index from the footer or rebuilt by scanning
// the blocks, and verified loading of block payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/byte_source.h"
#include "format/decode_pool.h"
#include "format/own/format_codec.h"

namespace brevoxa::format {

struct IndexEntry {
    uint64_t offset;  // of the block header
    BlockHeader header;
    // Set once the payload has passed its checks (at open, or when the block
    // is first read); later reads of the block skip the checksum
    // (recordings do not change under an open reader).
    mutable bool verified = false;
    // Set when a block the index listed fails its checks at its first read:
    // it is skipped from then on.
    mutable bool damaged = false;
};

// A block left out at open: its records are lost, the rest of the file reads.
struct DamagedBlock {
    uint64_t offset;
    BlockHeader header;  // as its index entry, or the block itself when walked, states it
    const char* reason;
};

// The note telling of a damaged block skipped.
std::string describeDamage(const DamagedBlock& d);

// When the blocks an index footer lists are read and checked: all at open
// (what the index alone cannot tell is then known before the first read),
// or each when first read (open costs the footer only).
enum class CheckBlocks { AtOpen, WhenRead };

// How far (us) a recorded rangeStart or rangeEnd may lie outside the times
// of the file's records before the records are believed instead.
inline constexpr uint64_t kRangeSlackUs = 600'000'000;

// Blocks of one kind in file order (the reader's BlockTable answers time
// queries over them).
class BlockList {
public:
    void add(const IndexEntry& entry);
    const std::vector<IndexEntry>& entries() const { return entries_; }
    uint64_t recordCount() const { return records_; }

private:
    std::vector<IndexEntry> entries_;
    uint64_t records_ = 0;
};

class RecordingIndex {
public:
    // False with a reason when the bytes are not a usable recording.
    // threads: of the pool that checks and decodes blocks, the caller
    // included; 0 for decodeThreads(). check: of the blocks a footer lists;
    // a file without one has its blocks walked and checked at open either
    // way.
    bool open(std::unique_ptr<ByteSource> source, std::string& error, unsigned threads = 0,
              CheckBlocks check = CheckBlocks::AtOpen);

    const FileHeader& header() const { return header_; }
    const BlockList& events() const { return events_; }
    const BlockList& triggers() const { return triggers_; }
    // IMU and frame blocks (minor version 1), in file order.
    const BlockList& imuBlocks() const { return imu_; }
    const BlockList& frameBlocks() const { return frameParts_; }
    // The IMU samples and frames, read at open by loadStreams (IMU blocks
    // whole, frame blocks by their heads): time ordered; a frame's offset
    // is the index of its first block in frameBlocks(), its size the number
    // of its blocks.
    const std::vector<ImuSample>& imuSamples() const { return imuSamples_; }
    const std::vector<FrameInfo>& frames() const { return frameIndex_; }
    // Frame i's pixels; throws std::runtime_error when one of its blocks
    // is damaged (a block the index lists is checked when first read).
    void readFramePixels(size_t i, std::vector<uint8_t>& pixels) const;
    bool footerUsed() const { return footerUsed_; }
    bool hasRecords() const { return hasRecords_; }
    uint64_t minTime() const { return minT_; }  // over all records
    uint64_t maxTime() const { return maxT_; }
    // The header's flags, less those of a recorded range bound that the
    // records contradict (see kRangeSlackUs).
    uint32_t trustedRangeFlags() const { return rangeFlags_; }
    const std::vector<DamagedBlock>& damaged() const { return damaged_; }
    // What open found worth telling: damaged blocks, a torn tail, a range
    // not trusted.
    const std::vector<std::string>& notes() const { return notes_; }

    // Reads one block kept at open; returns its payload (followed by slack
    // bytes) inside buffer. A block not yet verified whose header on disk
    // differs from its entry, or whose checksum fails, gives nullptr and the
    // reason in damage (the caller marks it damaged); a verified one that
    // does throws std::runtime_error: the block on disk changed since.
    // Safe from several threads at once for different entries.
    const uint8_t* loadPayload(const IndexEntry& entry, std::vector<uint8_t>& buffer, const char*& damage) const;

    // The threads that check blocks at open, kept for the reads.
    DecodePool& pool() const { return *pool_; }

private:
    // Scratch of the checks at open, one per pool thread.
    struct CheckScratch {
        std::vector<uint8_t> buffer;
        std::vector<Event2D> events;
        std::vector<EventTriggerIn> triggers;
    };

    bool readFooter(uint64_t blocksStart, CheckBlocks check);
    // Checks the blocks the index lists (copies: the index payload).
    void verifyBlocks(const std::vector<IndexEntry>& entries, const uint8_t* copies);
    void scanBlocks(uint64_t blocksStart);
    // Reads, checks and decodes the payload of a block whose header is
    // valid; nullptr when it is sound, else the reason.
    const char* checkPayload(const IndexEntry& entry, CheckScratch& scratch) const;
    // reasons[i] = check(i, scratch) for every i, on the pool's threads.
    void checkAll(size_t n, std::vector<const char*>& reasons,
                  const std::function<const char*(size_t, CheckScratch&)>& check);
    void keep(const IndexEntry& entry);
    void finishBuilding();
    // Reads IMU blocks and frame heads; a block found damaged is skipped
    // (damaged_), a frame missing a block left out (framesBroken_).
    void loadStreams();

    std::unique_ptr<ByteSource> source_;
    FileHeader header_;
    BlockList events_;
    BlockList triggers_;
    BlockList imu_;
    BlockList frameParts_;
    std::vector<ImuSample> imuSamples_;
    std::vector<FrameInfo> frameIndex_;
    uint64_t framesBroken_ = 0;  // frames left out by loadStreams
    bool footerUsed_ = false;
    bool hasRecords_ = false;
    uint64_t minT_ = 0;
    uint64_t maxT_ = 0;
    uint32_t rangeFlags_ = 0;
    std::vector<DamagedBlock> damaged_;
    uint64_t tornTailBytes_ = 0;  // after the last block a scan found
    std::vector<std::string> notes_;
    std::shared_ptr<DecodePool> pool_;
};

}  // namespace brevoxa::format
