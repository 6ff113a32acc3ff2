// Hostile and damaged files: a damaged block costs its own records only, the
// rules of FORMAT.md for each malformed case, and bounded cost for any file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "core/playback_logic.h"
#include "format/own/format_codec.h"
#include "format/own/format_index.h"
#include "format/own/format_reader.h"
#include "format/own/format_writer.h"
#include "format/own/recording_writer.h"
#include "format_test_util.h"

using namespace format_test;
using namespace brevoxa::format;
using brevoxa::EvFileReader;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ------------------------------------------------------------ byte surgery

struct BlockAt {
    uint64_t offset;
    BlockHeader header;
};

struct Recording {
    std::vector<uint8_t> bytes;
    std::vector<Event2D> events;
    size_t headerSize = 0;
    std::vector<BlockAt> blocks;  // every block in file order, the index too
    bool footer = false;

    // Offset of the index entry of block i (counting event and trigger
    // blocks only), in bytes.
    uint64_t indexOffset() const { return getU64(bytes.data() + bytes.size() - kTrailerSize); }
    uint64_t entryOffset(size_t i) const { return indexOffset() + kBlockHeaderSize + i * kIndexEntrySize; }
};

std::vector<BlockAt> walk(const std::vector<uint8_t>& bytes, size_t from) {
    std::vector<BlockAt> out;
    for (uint64_t at = from; bytes.size() - at >= kBlockHeaderSize;) {
        BlockAt b{at, {}};
        if (checkBlockHeader(bytes.data() + at, b.header) == BlockCheck::Unframed) break;
        out.push_back(b);
        at += kBlockHeaderSize + b.header.payloadLength;
    }
    return out;
}

// blocks event blocks of perBlock events each (times 1000, 1001, ...), a
// trigger block after the first, with or without footer.
Recording makeRecording(size_t blocks, uint32_t perBlock, bool footer, const std::string& writer = "hostile") {
    TempDir dir;
    const std::string path = dir.file("r.brec");
    Recording r;
    for (size_t i = 0; i < blocks * perBlock; ++i)
        r.events.push_back(Event2D{1000 + i, uint16_t(i % 640), uint16_t(i % 480), uint8_t(i & 1)});
    {
        FormatFileWriter w(path, 640, 480, writer, {}, {}, perBlock);
        w.addEvents(r.events.data(), perBlock);
        w.addTrigger({1, 1000 + perBlock / 2, 7});
        w.addEvents(r.events.data() + perBlock, r.events.size() - perBlock);
        w.finish(footer);
    }
    r.bytes = readBytes(path);
    r.headerSize = kFileHeaderFixedSize + getU32(r.bytes.data() + 20) + 4;
    r.blocks = walk(r.bytes, r.headerSize);
    r.footer = footer;
    return r;
}

// The n-th event block.
const BlockAt& eventBlock(const Recording& r, size_t n) {
    for (const BlockAt& b : r.blocks)
        if (b.header.kind == kEventBlock && n-- == 0) return b;
    throw std::logic_error("no such block");
}
// Its position among the event and trigger blocks (its index entry).
size_t entryNumber(const Recording& r, const BlockAt& block) {
    size_t i = 0;
    for (const BlockAt& b : r.blocks) {
        if (b.offset == block.offset) return i;
        i += b.header.kind != kIndexBlock;
    }
    throw std::logic_error("no such block");
}

void resealHeader(std::vector<uint8_t>& bytes, uint64_t at) {
    putU32(bytes.data() + at + 52, crc32c(bytes.data() + at, 52));
}
void resealPayload(std::vector<uint8_t>& bytes, uint64_t at) {
    putU32(bytes.data() + at + 48, crc32c(bytes.data() + at + kBlockHeaderSize, getU32(bytes.data() + at + 8)));
    resealHeader(bytes, at);
}
// The index payload checksum after entries were edited.
void resealIndex(Recording& r) {
    const uint64_t at = r.indexOffset();
    resealPayload(r.bytes, at);
}
// Copies block header at into its index entry (and reseals the index).
void copyHeaderToIndex(Recording& r, const BlockAt& block) {
    const uint64_t entry = r.entryOffset(entryNumber(r, block));
    std::memcpy(r.bytes.data() + entry + 8, r.bytes.data() + block.offset, kBlockHeaderSize);
    resealIndex(r);
}

RecordingIndex openIndex(const std::vector<uint8_t>& bytes, bool& ok) {
    RecordingIndex index;
    std::string error;
    ok = index.open(memorySource(bytes), error);
    return index;
}
std::unique_ptr<EvFileReader> openReader(const std::vector<uint8_t>& bytes) {
    std::string error;
    return openRecordingReader(memorySource(bytes), error);
}

std::vector<Event2D> without(const std::vector<Event2D>& all, uint64_t tMin, uint64_t tMax) {
    std::vector<Event2D> out;
    for (const Event2D& e : all)
        if (e.t < tMin || e.t > tMax) out.push_back(e);
    return out;
}

// ------------------------------------------------------------ salvage

TEST(FormatSalvage, AFlippedByteCostsOnlyItsBlock) {
    const size_t kBlocks = 6;
    const uint32_t kPer = 500;
    for (bool footer : {true, false}) {
        for (size_t k : {size_t(0), size_t(2), kBlocks - 1}) {
            for (bool inHeader : {false, true}) {
                SCOPED_TRACE(std::string(footer ? "footer" : "no footer") + ", block " + std::to_string(k) +
                             (inHeader ? ", header" : ", payload"));
                Recording r = makeRecording(kBlocks, kPer, footer);
                const BlockAt& b = eventBlock(r, k);
                // A time byte of the header, or a byte in the middle of the payload.
                const uint64_t at = inHeader ? b.offset + 41 : b.offset + kBlockHeaderSize + b.header.payloadLength / 2;
                r.bytes[at] ^= 0x10;
                auto reader = openReader(r.bytes);
                ASSERT_TRUE(reader);
                std::vector<Event2D> expected = without(r.events, b.header.tMin, b.header.tMax);
                // Without a footer a header that fails its checksum hides
                // where the next block starts: the walk ends there.
                if (!footer && inHeader) expected = filterWindow(r.events, 0, b.header.tMin);
                EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), expected));
                // With a footer the block is found damaged when read: the
                // count is right from then on.
                uint64_t count = 0;
                reader->getEventCount(count);
                EXPECT_EQ(count, expected.size());
                // Sequential reading (as the timeline scan does) plays past it.
                uint64_t start = 0;
                reader->getStartTimestamp(start);
                reader->seek(start);
                EXPECT_TRUE(sameEvents(readAllSequential(*reader, 33333), expected));
                // The trigger block follows event block 0.
                EXPECT_EQ(reader->getTriggerCount(), !footer && inHeader && k == 0 ? 0u : 1u);
            }
        }
    }
}

// The bytes of a source that were read.
class WatchedSource final : public ByteSource {
public:
    explicit WatchedSource(const std::vector<uint8_t>& bytes, std::vector<bool>& read)
        : inner_(memorySource(bytes)), read_(read) {
        read_.assign(bytes.size(), false);
    }
    uint64_t size() const override { return inner_->size(); }
    bool readAt(uint64_t offset, void* out, size_t n) const override {
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (size_t i = 0; i < n && offset + i < read_.size(); ++i) read_[offset + i] = true;
        }
        return inner_->readAt(offset, out, n);
    }

private:
    std::unique_ptr<ByteSource> inner_;
    std::vector<bool>& read_;
    mutable std::mutex lock_;
};

// With a footer, open reads the file header and the index, no block; a
// damaged block is found when first read, reported once, and skipped. Without
// one, open walks and checks every block, and reports the damage itself.
TEST(FormatSalvage, WithAFooterOpenReadsNoBlockAndDamageIsFoundWhenRead) {
    for (bool footer : {true, false}) {
        SCOPED_TRACE(footer ? "footer" : "no footer");
        Recording r = makeRecording(16, 400, footer);
        const BlockAt& b = eventBlock(r, 12);
        r.bytes[b.offset + kBlockHeaderSize + 9] ^= 4;
        std::vector<bool> read;
        std::vector<std::string> notes, reports;
        std::string error;
        auto reader = openRecordingReader(std::make_unique<WatchedSource>(r.bytes, read), error, &notes, nullptr, 3,
                                          [&](const std::string& note) { reports.push_back(note); });
        ASSERT_TRUE(reader) << error;
        // Past the first read, which takes the largest header there can be.
        const uint64_t headRead = kFileHeaderFixedSize + kMaxWriterIdentity + 4;
        size_t blockBytesRead = 0;
        for (const BlockAt& block : r.blocks)
            if (block.header.kind != kIndexBlock)
                for (uint64_t i = std::max(headRead, block.offset);
                     i < block.offset + kBlockHeaderSize + block.header.payloadLength; ++i)
                    blockBytesRead += read[i];
        ASSERT_LT(headRead, b.offset);
        const std::string where = "offset " + std::to_string(b.offset);
        if (footer) {
            EXPECT_EQ(blockBytesRead, 0u);
            EXPECT_TRUE(notes.empty());
        } else {
            EXPECT_GT(blockBytesRead, r.bytes.size() / 2);
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find(where), std::string::npos) << notes[0];
        }
        const std::vector<Event2D> expected = without(r.events, b.header.tMin, b.header.tMax);
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), expected));
            uint64_t count = 0;
            reader->getEventCount(count);
            EXPECT_EQ(count, expected.size());
        }
        ASSERT_EQ(reports.size(), footer ? 1u : 0u);
        if (footer) {
            EXPECT_NE(reports[0].find(where), std::string::npos) << reports[0];
            EXPECT_NE(reports[0].find("payload checksum fails"), std::string::npos) << reports[0];
        }
    }
}

TEST(FormatSalvage, DamageIsReportedOnceOnStderrWithOffsetAndTimes) {
    TempDir dir;
    Recording r = makeRecording(4, 300, true);
    const BlockAt& b = eventBlock(r, 1);
    r.bytes[b.offset + kBlockHeaderSize + 5] ^= 1;
    const std::string path = dir.file("damaged.brec");
    writeBytes(path, r.bytes, r.bytes.size());
    testing::internal::CaptureStderr();
    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    reader->readWindow(0, kMax);
    reader->readWindow(0, kMax);
    reader->readNext(kMax);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find("offset " + std::to_string(b.offset)), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(b.header.tMin) + " to " + std::to_string(b.header.tMax)), std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// ------------------------------------------------------------ the malformed cases of FORMAT.md

// With BREVOXA_FORMAT_CORPUS_DIR set, the hand-made inputs below are also
// written there: the fuzz corpus's malformed-* seeds come from them.
void saveForCorpus(const std::string& name, const std::vector<uint8_t>& bytes) {
    const char* dir = std::getenv("BREVOXA_FORMAT_CORPUS_DIR");
    if (dir && bytes.size() <= 4096) writeBytes(std::string(dir) + "/malformed-" + name, bytes, bytes.size());
}

struct MalformedCase {
    const char* name;
    bool footer;
    // Edits the bytes; returns the block whose records are lost (or null).
    std::function<const BlockAt*(Recording&)> damage;
    bool footerUsed;
    size_t damagedBlocks;
};

const MalformedCase kMalformed[] = {
    {"reserved_bytes_without_footer", false,
     [](Recording& r) {
         const BlockAt* b = &eventBlock(r, 1);
         r.bytes[b->offset + 6] = 1;
         resealHeader(r.bytes, b->offset);
         return b;
     },
     false, 1},
    {"reserved_bytes_in_the_index_copy", true,
     [](Recording& r) {
         const BlockAt* b = &eventBlock(r, 1);
         const uint64_t entry = r.entryOffset(entryNumber(r, *b));
         r.bytes[entry + 8 + 7] = 1;
         resealHeader(r.bytes, entry + 8);
         resealIndex(r);
         return b;
     },
     true, 1},
    {"invalid_encoding_with_footer", true,
     [](Recording& r) {
         const BlockAt* b = &eventBlock(r, 0);
         r.bytes[b->offset + 5] = 2;
         resealHeader(r.bytes, b->offset);
         copyHeaderToIndex(r, *b);
         return b;
     },
     true, 1},
    {"invalid_encoding_without_footer", false,
     [](Recording& r) {
         const BlockAt* b = &eventBlock(r, 0);
         r.bytes[b->offset + 5] = 7;
         resealHeader(r.bytes, b->offset);
         return b;
     },
     false, 1},
    {"header_time_range_lies", true,
     [](Recording& r) {
         // tMin and tFirst raised past the block's first records.
         const BlockAt* b = &eventBlock(r, 2);
         putU64(r.bytes.data() + b->offset + 16, b->header.tFirst + 10);
         putU64(r.bytes.data() + b->offset + 32, b->header.tMin + 10);
         resealHeader(r.bytes, b->offset);
         copyHeaderToIndex(r, *b);
         return b;
     },
     true, 1},
    {"last_record_is_not_tLast", false,
     [](Recording& r) {
         const BlockAt* b = &eventBlock(r, 1);
         putU64(r.bytes.data() + b->offset + 24, b->header.tLast - 1);
         resealHeader(r.bytes, b->offset);
         return b;
     },
     false, 1},
    {"disk_header_differs_from_index_copy", true,
     [](Recording& r) {
         // Still a valid header, with a wider time range than its copy.
         const BlockAt* b = &eventBlock(r, 1);
         putU64(r.bytes.data() + b->offset + 40, b->header.tMax + 5);
         resealHeader(r.bytes, b->offset);
         return b;
     },
     true, 1},
    {"index_entry_with_bad_checksum_walks_the_blocks", true,
     [](Recording& r) {
         const uint64_t entry = r.entryOffset(1);
         r.bytes[entry + 8 + 52] ^= 1;
         resealIndex(r);
         return static_cast<const BlockAt*>(nullptr);
     },
     false, 0},
};

TEST(FormatMalformed, EachCaseFollowsTheDocumentedRule) {
    for (const MalformedCase& c : kMalformed) {
        SCOPED_TRACE(c.name);
        Recording r = makeRecording(4, 200, c.footer);
        const BlockAt* lost = c.damage(r);
        saveForCorpus(c.name, r.bytes);
        bool ok = false;
        RecordingIndex index = openIndex(r.bytes, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(index.footerUsed(), c.footerUsed);
        ASSERT_EQ(index.damaged().size(), c.damagedBlocks);
        if (lost) {
            EXPECT_EQ(index.damaged()[0].offset, lost->offset);
        }
        const std::vector<Event2D> expected = lost ? without(r.events, lost->header.tMin, lost->header.tMax) : r.events;
        EXPECT_EQ(index.events().recordCount(), expected.size());
        auto reader = openReader(r.bytes);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), expected));
        // No window returns a record outside it.
        for (uint64_t from = 900; from < 1900; from += 97) {
            auto got = reader->readWindow(from, 50);
            for (const Event2D& e : *got) ASSERT_TRUE(e.t >= from && e.t < from + 50) << e.t;
        }
    }
}

// A record stepping from 2^63 back to 0 needs a ten-byte varint whose last
// byte is 1; a last byte of 3 would hold a 65th bit.
TEST(FormatMalformed, VarintOfMoreThan64BitsIsRefused) {
    const uint8_t ok[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    uint8_t tooWide[10];
    std::memcpy(tooWide, ok, 10);
    tooWide[9] = 0x03;
    uint64_t v = 0;
    const uint8_t* p = ok;
    ASSERT_TRUE(getVarint(p, ok + 10, v));
    EXPECT_EQ(v, kMax);
    EXPECT_EQ(p, ok + 10);
    p = tooWide;
    EXPECT_FALSE(getVarint(p, tooWide + 10, v));

    // In a file: the block holding it is damaged, the others read.
    TempDir dir;
    const std::string path = dir.file("v.brec");
    const uint64_t big = uint64_t(1) << 63;
    std::vector<Event2D> events = {{5, 1, 1, 1}, {6, 1, 1, 0}, {big, 2, 2, 1}, {0, 3, 3, 0}};
    {
        FormatFileWriter w(path, 64, 64, "varint", {}, {}, 2);
        w.addEvents(events.data(), events.size());
        w.finish(false);
    }
    std::vector<uint8_t> bytes = readBytes(path);
    const size_t headerSize = kFileHeaderFixedSize + getU32(bytes.data() + 20) + 4;
    std::vector<BlockAt> blocks = walk(bytes, headerSize);
    ASSERT_EQ(blocks.size(), 2u);
    // Block 1: {big} then {0}: record 2 has step -2^63, zigzag 2^64 - 1.
    const uint64_t payload = blocks[1].offset + kBlockHeaderSize;
    ASSERT_EQ(blocks[1].header.payloadLength, 3u + 3u + 10u);
    ASSERT_EQ(bytes[payload + 15], 0x01);
    std::unique_ptr<EvFileReader> reader = openReader(bytes);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->readWindow(0, kMax)->size(), 4u);
    bytes[payload + 15] = 0x03;
    resealPayload(bytes, blocks[1].offset);
    saveForCorpus("varint_65_bits", bytes);
    bool ok2 = false;
    RecordingIndex index = openIndex(bytes, ok2);
    ASSERT_TRUE(ok2);
    EXPECT_EQ(index.damaged().size(), 1u);
    EXPECT_EQ(index.events().recordCount(), 2u);
}

TEST(FormatMalformed, UnknownKindsAreCheckedThenSkipped) {
    Recording r = makeRecording(3, 100, false);
    // A block of kind 9 after the first event block, payload 4 bytes.
    std::vector<uint8_t> unknown(kBlockHeaderSize + 4, 0xAB);
    BlockHeader h;
    h.kind = 9;
    h.payloadLength = 4;
    h.payloadCrc = crc32c(unknown.data() + kBlockHeaderSize, 4);
    encodeBlockHeader(h, unknown.data());
    const uint64_t at = eventBlock(r, 1).offset;
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "good checksum" : "bad checksum");
        std::vector<uint8_t> bytes = r.bytes;
        std::vector<uint8_t> block = unknown;
        if (!good) block[kBlockHeaderSize] ^= 1;
        bytes.insert(bytes.begin() + int64_t(at), block.begin(), block.end());
        saveForCorpus(good ? "unknown_kind" : "unknown_kind_bad_checksum", bytes);
        bool ok = false;
        RecordingIndex index = openIndex(bytes, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(index.events().recordCount(), r.events.size());  // skipped either way
        ASSERT_EQ(index.damaged().size(), good ? 0u : 1u);
        if (!good) {
            EXPECT_EQ(index.damaged()[0].offset, at);
        }
    }
}

TEST(FormatMalformed, DuplicatedIndexEntryIsNotTrusted) {
    Recording r = makeRecording(3, 100, true);
    // Rebuild the footer with entry 1 listed twice.
    const uint64_t indexAt = r.indexOffset();
    std::vector<uint8_t> entries(r.bytes.begin() + int64_t(indexAt + kBlockHeaderSize),
                                 r.bytes.end() - int64_t(kTrailerSize));
    entries.insert(entries.begin() + 2 * kIndexEntrySize, entries.begin() + kIndexEntrySize,
                   entries.begin() + 2 * kIndexEntrySize);
    std::vector<uint8_t> bytes(r.bytes.begin(), r.bytes.begin() + int64_t(indexAt));
    BlockHeader ih;
    ih.kind = kIndexBlock;
    ih.recordCount = uint32_t(entries.size() / kIndexEntrySize);
    ih.payloadLength = uint32_t(entries.size());
    ih.payloadCrc = crc32c(entries.data(), entries.size());
    bytes.resize(bytes.size() + kBlockHeaderSize);
    encodeBlockHeader(ih, bytes.data() + indexAt);
    bytes.insert(bytes.end(), entries.begin(), entries.end());
    uint8_t trailer[kTrailerSize];
    putU64(trailer, indexAt);
    putU32(trailer + 8, kTrailerMagic);
    putU32(trailer + 12, crc32c(trailer, 12));
    bytes.insert(bytes.end(), trailer, trailer + kTrailerSize);
    saveForCorpus("duplicated_index_entry", bytes);
    bool ok = false;
    RecordingIndex index = openIndex(bytes, ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(index.footerUsed());
    EXPECT_EQ(index.events().recordCount(), r.events.size());
    auto reader = openReader(bytes);
    EXPECT_TRUE(sameEvents(*reader->readWindow(0, kMax), r.events));  // each event once
}

TEST(FormatMalformed, IndexWhoseCountDisagreesWithItsLengthIsNotTrusted) {
    Recording r = makeRecording(3, 100, true);
    const uint64_t indexAt = r.indexOffset();
    for (int64_t delta : {1, -1, 1000000}) {
        SCOPED_TRACE(delta);
        std::vector<uint8_t> bytes = r.bytes;
        putU32(bytes.data() + indexAt + 12, uint32_t(int64_t(getU32(bytes.data() + indexAt + 12)) + delta));
        resealHeader(bytes, indexAt);
        saveForCorpus("index_count_" + std::to_string(delta), bytes);
        BlockHeader h;
        EXPECT_EQ(checkBlockHeader(bytes.data() + indexAt, h), BlockCheck::Broken);
        bool ok = false;
        RecordingIndex index = openIndex(bytes, ok);
        ASSERT_TRUE(ok);
        EXPECT_FALSE(index.footerUsed());
        EXPECT_EQ(index.events().recordCount(), r.events.size());
    }
}

// Every rule a block header obeys, one broken at a time.
TEST(FormatMalformed, BlockHeaderRules) {
    BlockHeader good;
    good.kind = kEventBlock;
    good.encoding = kCompactEvents;
    good.payloadLength = 30;
    good.recordCount = 10;
    good.tFirst = 100;
    good.tLast = 200;
    good.tMin = 50;
    good.tMax = 300;
    struct Case {
        const char* name;
        std::function<void(BlockHeader&)> edit;
        BlockCheck expected;
    };
    const std::vector<Case> cases = {
        {"valid", [](BlockHeader&) {}, BlockCheck::Ok},
        {"tLast_above_tMax", [](BlockHeader& h) { h.tLast = 301; }, BlockCheck::Broken},
        {"tLast_below_tMin", [](BlockHeader& h) { h.tLast = 49; }, BlockCheck::Broken},
        {"tFirst_above_tMax", [](BlockHeader& h) { h.tFirst = 301; }, BlockCheck::Broken},
        {"tFirst_below_tMin", [](BlockHeader& h) { h.tFirst = 49; }, BlockCheck::Broken},
        {"tMin_above_tMax", [](BlockHeader& h) { h.tMin = 301; }, BlockCheck::Broken},
        {"no_records", [](BlockHeader& h) { h.recordCount = 0; }, BlockCheck::Broken},
        {"too_many_records",
         [](BlockHeader& h) {
             h.recordCount = kMaxRecordsPerBlock + 1;
             h.payloadLength = 1u << 20;
         },
         BlockCheck::Broken},
        {"compact_payload_too_short", [](BlockHeader& h) { h.payloadLength = 29; }, BlockCheck::Broken},
        {"wide_payload_too_short",
         [](BlockHeader& h) {
             h.encoding = kWideEvents;
             h.payloadLength = 59;
         },
         BlockCheck::Broken},
        {"payload_above_1_MiB", [](BlockHeader& h) { h.payloadLength = kMaxPayloadBytes + 1; }, BlockCheck::Broken},
        {"encoding_2", [](BlockHeader& h) { h.encoding = 2; }, BlockCheck::Broken},
        {"trigger_encoding_1",
         [](BlockHeader& h) {
             h.kind = kTriggerBlock;
             h.encoding = 1;
         },
         BlockCheck::Broken},
        {"unknown_kind",
         [](BlockHeader& h) {
             h.kind = 200;
             h.encoding = 9;
         },
         BlockCheck::Ok},
        {"unknown_kind_above_1_MiB",
         [](BlockHeader& h) {
             h.kind = 0;
             h.payloadLength = kMaxPayloadBytes + 1;
         },
         BlockCheck::Broken},
        {"index_at_the_limit",
         [](BlockHeader& h) {
             h = BlockHeader{};
             h.kind = kIndexBlock;
             h.recordCount = kMaxIndexPayloadBytes / kIndexEntrySize;
             h.payloadLength = h.recordCount * kIndexEntrySize;
         },
         BlockCheck::Ok},
        {"index_past_the_limit",
         [](BlockHeader& h) {
             h = BlockHeader{};
             h.kind = kIndexBlock;
             h.recordCount = kMaxIndexPayloadBytes / kIndexEntrySize + 1;
             h.payloadLength = h.recordCount * kIndexEntrySize;
         },
         BlockCheck::Broken},
        {"index_with_times",
         [](BlockHeader& h) {
             h = BlockHeader{};
             h.kind = kIndexBlock;
             h.tMax = 1;
         },
         BlockCheck::Broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockHeader h = good;
        c.edit(h);
        uint8_t raw[kBlockHeaderSize];
        encodeBlockHeader(h, raw);
        BlockHeader parsed;
        EXPECT_EQ(checkBlockHeader(raw, parsed), c.expected);
        raw[10] ^= 1;  // any change without a new checksum: not framed
        EXPECT_EQ(checkBlockHeader(raw, parsed), BlockCheck::Unframed);
    }
    uint8_t raw[kBlockHeaderSize];
    encodeBlockHeader(good, raw);
    raw[6] = 1;  // reserved, resealed
    putU32(raw + 52, crc32c(raw, 52));
    BlockHeader parsed;
    EXPECT_EQ(checkBlockHeader(raw, parsed), BlockCheck::Broken);
}

// ------------------------------------------------------------ writer identity, flush period, index limit

TEST(FormatWriterRules, WriterIdentityIsCutAtACharacterBoundary) {
    struct Case {
        std::string text;
        size_t expected;
    };
    const std::string a4095(4095, 'a'), a4094(4094, 'a'), a4093(4093, 'a');
    const std::vector<Case> cases = {
        {std::string(5000, 'a'), 4096},
        {a4095 + "\xC3\xA9", 4095},                                 // two-byte character across the limit
        {a4094 + "\xE2\x82\xAC", 4094},                             // three bytes
        {a4093 + "\xF0\x9F\x98\x80", 4093},                         // four bytes
        {a4093 + "\xF0\x9F\x98\x80" + "x", 4093},                   // cut after its third byte
        {std::string(4092, 'a') + "\xF0\x9F\x98\x80" + "x", 4096},  // ends exactly at the limit
        {"short \xC3\xA9", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        FileHeader h;
        h.writer = c.text;
        std::vector<uint8_t> bytes = encodeFileHeader(h);
        EXPECT_EQ(getU32(bytes.data() + 20), c.expected);
        FileHeader parsed;
        size_t size = 0;
        ASSERT_EQ(parseFileHeader(bytes.data(), bytes.size(), parsed, size), HeaderParse::Ok);
        EXPECT_EQ(parsed.writer, c.text.substr(0, c.expected));
    }
}

// The writer learns of queued events only when it wakes; a partly filled
// block must still reach the file within 200 ms. Before, it took 213 to
// 324 ms, never under 200 (now 115 to 152): the fastest of a few trials
// tells the two apart on a loaded machine.
TEST(FormatWriterRules, PartialBlockReachesTheFileWithin200Ms) {
    TempDir dir;
    brevoxa::driver::RecordingWriter writer(dir.file("slow.brec"), 64, 64, "slow");
    auto fastest = std::chrono::milliseconds(100000);
    for (int trial = 0; trial < 6; ++trial) {
        std::this_thread::sleep_for(std::chrono::milliseconds(17 * trial));  // anywhere in the wake cycle
        const uint64_t before = writer.eventsWritten();
        Event2D e{uint64_t(trial), 1, 1, 1};
        const auto t0 = std::chrono::steady_clock::now();
        writer.addEvents(&e, &e + 1);
        while (writer.eventsWritten() == before) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fastest = std::min(
            fastest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    }
    EXPECT_LT(fastest.count(), 200);
}

TEST(FormatWriterRules, PastTheIndexLimitTheFileHasNoFooterAndReadsWhole) {
    TempDir dir;
    const std::string path = dir.file("many.brec");
    const size_t blocks = kMaxIndexPayloadBytes / kIndexEntrySize + 1;
    {
        FormatFileWriter w(path, 64, 64, "many blocks", {}, {}, 1);
        std::vector<Event2D> events(blocks);
        for (size_t i = 0; i < blocks; ++i) events[i] = Event2D{i, uint16_t(i % 64), 0, 0};
        w.addEvents(events.data(), events.size());
        w.finish(true);
    }
    std::vector<uint8_t> bytes = readBytes(path);
    EXPECT_EQ(bytes.size(), 40 + 11 + 4 + blocks * (kBlockHeaderSize + 3));  // blocks only
    bool ok = false;
    RecordingIndex index = openIndex(bytes, ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(index.footerUsed());
    EXPECT_EQ(index.events().recordCount(), blocks);
}

// ------------------------------------------------------------ bounded cost

TEST(FormatBounds, SensorSideAbove8192IsRefusedWithAReason) {
    TempDir dir;
    struct Case {
        uint16_t width, height;
        bool opens;
    };
    for (const Case& c :
         {Case{8192, 8192, true}, Case{8193, 480, false}, Case{640, 65535, false}, Case{65535, 65535, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::string path = dir.file("s" + std::to_string(c.width) + "x" + std::to_string(c.height));
        {
            FormatFileWriter w(path, c.width, c.height, "big");
            Event2D e{1, 0, 0, 1};
            w.addEvents(&e, 1);
            w.finish(true);
        }
        saveForCorpus("sensor_" + std::to_string(c.width) + "x" + std::to_string(c.height), readBytes(path));
        testing::internal::CaptureStderr();
        auto reader = EvFileReader::createFileReader(path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bool(reader), c.opens);
        if (!c.opens) {
            EXPECT_NE(err.find("larger than the largest supported, 8192 x 8192"), std::string::npos) << err;
        }
    }
}

TEST(FormatBounds, RecordedRangeFarFromTheRecordsIsNotTrusted) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<uint64_t> startUs, endUs;
        uint64_t start, end;
    };
    const uint64_t slack = kRangeSlackUs;
    const std::vector<Case> cases = {
        {"whole_time_axis", 0, kMax, 0, 1002},  // 0 lies within the slack of 1000
        {"end_far_after", {}, 1002 + slack + 1, 1000, 1002},
        {"end_far_before", {}, uint64_t(1000) - 1001, 1000, 1002},  // wraps to 2^64 - 1
        {"start_before_within_slack", 0, {}, 0, 1002},
        {"end_within_slack", {}, 1002 + slack, 1000, 1002 + slack},
        {"end_before_start", 5000, 1000, 5000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        {
            FormatFileWriter w(path, 64, 64, "", c.startUs, c.endUs);
            std::vector<Event2D> events = {{1000, 1, 1, 1}, {1001, 2, 2, 0}, {1002, 3, 3, 1}};
            w.addEvents(events.data(), events.size());
            w.finish(true);
        }
        saveForCorpus(std::string("range_") + c.name, readBytes(path));
        auto reader = EvFileReader::createFileReader(path);
        ASSERT_TRUE(reader);
        uint64_t start = 1, end = 1;
        reader->getStartTimestamp(start);
        reader->getEndTimestamp(end);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

// A file of a few hundred bytes whose records span 2^53 - 1 us (the largest
// time read): the module's timeline widens its bins instead of growing to
// millions of entries.
TEST(FormatBounds, TinyFileWithAHugeSpanHasABoundedTimeline) {
    TempDir dir;
    const std::string path = dir.file("span.brec");
    {
        FormatFileWriter w(path, 64, 64, "");
        std::vector<Event2D> events = {{0, 1, 1, 1}, {(uint64_t(1) << 53) - 1, 2, 2, 0}};
        w.addEvents(events.data(), events.size());
        w.finish(true);
    }
    ASSERT_LT(readBytes(path).size(), 300u);
    saveForCorpus("huge_span", readBytes(path));
    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    uint64_t start = 0, end = 0;
    reader->getStartTimestamp(start);
    reader->getEndTimestamp(end);
    using namespace brevoxa_native;
    std::vector<PlaybackTimelineEntry> timeline;
    scanPlaybackTimeline(*reader, PlaybackRange{start, end}, timeline);
    EXPECT_LE(timeline.size(), 65536u);
    size_t events = 0;
    for (const PlaybackTimelineEntry& e : timeline) events += e.eventCount;
    EXPECT_EQ(events, 2u);
}

}  // namespace
