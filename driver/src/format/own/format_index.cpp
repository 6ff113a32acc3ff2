/*
 * Opens a recording by parsing its file header, then filling one block list per kind, either from
 * the index at the end of the file or, when that index fails a test, by walking the blocks from
 * the header on. The kept lists then yield the time range, the IMU samples and the frame table,
 * and what was left out becomes notes. Blocks are checked on a shared thread pool, but the lists
 * are filled by the calling thread in file order. An entry's verified flag links opening and
 * reading: it decides whether a later load repeats the checksum. Frames refer to their blocks by
 * position in the frame block list, so that list must keep its order.
 */
#include "format/own/format_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace brevoxa::format {

// ------------------------------------------------------------ block lists

void BlockList::add(const IndexEntry& entry) {
    entries_.push_back(entry);
    // The total follows the header's count, so it is known without decoding a payload.
    records_ += entry.header.recordCount;
}

// ------------------------------------------------------------ opening

std::string describeDamage(const DamagedBlock& d) {
    const char* kind = d.header.kind == kEventBlock     ? "events"
                       : d.header.kind == kTriggerBlock ? "triggers"
                       : d.header.kind == kIndexBlock   ? "index"
                       : d.header.kind == kImuBlock     ? "IMU samples"
                       : d.header.kind == kFrameBlock   ? "frame"
                                                        : "unknown kind";
    std::string text = "damaged block at offset " + std::to_string(d.offset) + " skipped (" + d.reason;
    // The count and times are printed for the four kinds that hold records. A damaged event block
    // reads, for example, "damaged block at offset 4096 skipped (payload checksum fails; events
    // 500 records, time 100 to 900 us)"; an index or unknown block gets its kind alone.
    if (d.header.kind == kEventBlock || d.header.kind == kTriggerBlock || d.header.kind == kImuBlock ||
        d.header.kind == kFrameBlock)
        text += "; " + std::string(kind) + " " + std::to_string(d.header.recordCount) + " records, time " +
                std::to_string(d.header.tMin) + " to " + std::to_string(d.header.tMax) + " us";
    else
        text += std::string("; ") + kind;
    return text + ")";
}

bool RecordingIndex::open(std::unique_ptr<ByteSource> source, std::string& error, unsigned threads, CheckBlocks check) {
    source_ = std::move(source);
    // The pool has to exist before the footer is read or the blocks are walked, as both run their
    // checks on it.
    pool_ = std::make_shared<DecodePool>(threads ? threads : decodeThreads());
    const uint64_t size = source_->size();
    // Large enough for the longest header, yet cut to the file's size, so a tiny file reaches the
    // parser and gets its precise error instead of a failed read.
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(size, kFileHeaderFixedSize + kMaxWriterIdentity + 4)));
    if (!source_->readAt(0, head.data(), head.size())) {
        error = "cannot read";
        return false;
    }
    size_t headerSize = 0;
    switch (parseFileHeader(head.data(), head.size(), header_, headerSize)) {
        case HeaderParse::Ok: break;
        case HeaderParse::NotRecording: error = "not a recording"; return false;
        case HeaderParse::NeedMore: error = "truncated header"; return false;
        case HeaderParse::Corrupt: error = "corrupt header"; return false;
        case HeaderParse::UnsupportedVersion:
            error = "unsupported format version " + std::to_string(header_.versionMajor);
            return false;
        case HeaderParse::SensorTooLarge:
            error = "sensor size " + std::to_string(header_.width) + " x " + std::to_string(header_.height) +
                    " is larger than the largest supported, " + std::to_string(kMaxSensorSide) + " x " +
                    std::to_string(kMaxSensorSide);
            return false;
    }
    // A footer that fails is not an error of the recording: the walk rebuilds the lists from
    // nothing, starting at the first byte after the file header.
    if (!readFooter(headerSize, check)) {
        events_ = BlockList();
        triggers_ = BlockList();
        imu_ = BlockList();
        frameParts_ = BlockList();
        damaged_.clear();
        scanBlocks(headerSize);
    }
    // The range is settled from the event and trigger lists first. The streams come next and can
    // add to damaged_, so the damage notes are written after both.
    finishBuilding();
    loadStreams();
    // Limits the notes for a badly damaged file: 11 damaged blocks give 8 descriptions and then
    // "and 3 more damaged blocks skipped".
    const size_t kShown = 8;
    for (size_t i = 0; i < damaged_.size() && i < kShown; ++i) notes_.push_back(describeDamage(damaged_[i]));
    if (damaged_.size() > kShown)
        notes_.push_back("and " + std::to_string(damaged_.size() - kShown) + " more damaged blocks skipped");
    if (tornTailBytes_)
        notes_.push_back("torn tail dropped: the last " + std::to_string(tornTailBytes_) +
                         " bytes hold no complete block");
    if (framesBroken_)
        notes_.push_back(std::to_string(framesBroken_) + " frame" + (framesBroken_ == 1 ? "" : "s") +
                         " missing some of their rows' blocks left out");
    return true;
}

// Works backwards from the end of the file: the trailer gives the index block's offset, and the
// index block gives the entries. False sends open to the block walk; no list has been touched by
// then, because entries are collected locally until the whole index has passed.
bool RecordingIndex::readFooter(uint64_t blocksStart, CheckBlocks check) {
    const uint64_t size = source_->size();
    // Besides refusing short files, this keeps the unsigned subtractions from size below from
    // wrapping.
    if (size < blocksStart + kBlockHeaderSize + kTrailerSize) return false;
    uint8_t trailer[kTrailerSize];
    if (!source_->readAt(size - kTrailerSize, trailer, kTrailerSize)) return false;
    // The trailer holds the index offset in bytes 0 to 7, the magic in 8 to 11 and, from 12, a
    // checksum over the 12 bytes before it.
    if (getU32(trailer + 8) != kTrailerMagic || crc32c(trailer, 12) != getU32(trailer + 12)) return false;
    const uint64_t indexOffset = getU64(trailer);
    if (indexOffset < blocksStart || indexOffset > size - kTrailerSize - kBlockHeaderSize) return false;
    uint8_t raw[kBlockHeaderSize];
    BlockHeader ih;
    if (!source_->readAt(indexOffset, raw, kBlockHeaderSize) || !parseBlockHeader(raw, ih) || ih.kind != kIndexBlock)
        return false;
    // The index block must end exactly where the trailer begins. A gap or an overlap means that
    // the offset does not lead to this file's final index.
    if (indexOffset + kBlockHeaderSize + ih.payloadLength + kTrailerSize != size) return false;
    // Bounded by kMaxIndexPayloadBytes and by the file size just checked.
    std::vector<uint8_t> payload(ih.payloadLength);
    if (!source_->readAt(indexOffset + kBlockHeaderSize, payload.data(), payload.size()) ||
        crc32c(payload.data(), payload.size()) != ih.payloadCrc)
        return false;
    // Every entry framed, in order, without overlap, between the file header
    // and the index block: else the index is not the file's and the blocks
    // are walked instead.
    std::vector<IndexEntry> entries(ih.recordCount);
    uint64_t next = blocksStart;
    for (uint32_t i = 0; i < ih.recordCount; ++i) {
        const uint8_t* e = payload.data() + size_t(i) * kIndexEntrySize;
        IndexEntry& entry = entries[i];
        entry.offset = getU64(e);
        // A framed header that breaks a rule does not reject the index: its length still locates
        // the next block, so that one block is reported as damaged later.
        if (checkBlockHeader(e + 8, entry.header) == BlockCheck::Unframed) return false;
        // The offset is compared with indexOffset before the subtraction, which would wrap
        // otherwise. With next at 500, an entry at 480 overlaps its predecessor and is refused,
        // while one at 520 passes this test and leaves a gap of 20 bytes.
        if (entry.offset < next || entry.offset > indexOffset ||
            indexOffset - entry.offset < kBlockHeaderSize + uint64_t(entry.header.payloadLength))
            return false;
        next = entry.offset + kBlockHeaderSize + entry.header.payloadLength;
    }
    // Set once the entries have all passed, so it stays true even if single blocks turn out
    // damaged afterwards.
    footerUsed_ = true;
    if (check == CheckBlocks::AtOpen) {
        verifyBlocks(entries, payload.data());
        return true;
    }
    // What the entry alone shows is judged now; the blocks themselves when
    // first read (the reader's loadPayload and decode).
    for (uint32_t i = 0; i < ih.recordCount; ++i) {
        // Entries added here keep verified false, which makes loadPayload compute the checksum at
        // the first read. A valid entry of an unknown kind goes into no list and is not reported.
        const IndexEntry& entry = entries[i];
        BlockHeader h;
        if (!parseBlockHeader(payload.data() + size_t(i) * kIndexEntrySize + 8, h) || h.kind == kIndexBlock)
            damaged_.push_back(DamagedBlock{entry.offset, entry.header, "its index entry breaks the block rules"});
        else if (entry.header.kind == kEventBlock)
            events_.add(entry);
        else if (entry.header.kind == kTriggerBlock)
            triggers_.add(entry);
        else if (entry.header.kind == kImuBlock)
            imu_.add(entry);
        else if (entry.header.kind == kFrameBlock)
            frameParts_.add(entry);
    }
    return true;
}

void RecordingIndex::checkAll(size_t n, std::vector<const char*>& reasons,
                              const std::function<const char*(size_t, CheckScratch&)>& check) {
    reasons.assign(n, nullptr);
    // Each pool slot has its own scratch, so buffers are reused from block to block without locks.
    // Each check writes its own element of reasons, so the results need no lock either, and their
    // order does not depend on which thread finishes first.
    std::vector<CheckScratch> scratch(pool_->threads());
    pool_->run(n, [&](size_t i, unsigned slot) { reasons[i] = check(i, scratch[slot]); });
}

void RecordingIndex::verifyBlocks(const std::vector<IndexEntry>& entries, const uint8_t* copies) {
    // Each block is read once here, so the counts reported are those of the
    // blocks that read. The blocks are checked in parallel, then kept in
    // file order.
    std::vector<const char*> reasons;
    // The cheap tests come first. Once the header on disk equals the index copy, the entry's
    // length and checksum describe the block really stored there, and the payload can be checked
    // against them.
    checkAll(entries.size(), reasons, [&](size_t i, CheckScratch& scratch) -> const char* {
        const IndexEntry& entry = entries[i];
        const uint8_t* copy = copies + i * kIndexEntrySize + 8;
        uint8_t disk[kBlockHeaderSize];
        BlockHeader h;
        if (!parseBlockHeader(copy, h) || h.kind == kIndexBlock) return "its index entry breaks the block rules";
        if (!source_->readAt(entry.offset, disk, kBlockHeaderSize)) return "cannot be read";
        if (std::memcmp(disk, copy, kBlockHeaderSize) != 0) return "its header differs from its index entry";
        return checkPayload(entry, scratch);
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (reasons[i])
            damaged_.push_back(DamagedBlock{entries[i].offset, entries[i].header, reasons[i]});
        else
            keep(entries[i]);
    }
}

// Returns string literals, so a reason can be stored in a DamagedBlock without owning it. The
// method changes nothing but the caller's scratch, which lets several threads run it at once.
const char* RecordingIndex::checkPayload(const IndexEntry& entry, CheckScratch& scratch) const {
    const BlockHeader& h = entry.header;
    const uint64_t at = entry.offset + kBlockHeaderSize;
    std::vector<uint8_t>& buffer = scratch.buffer;
    if (h.kind != kEventBlock && h.kind != kTriggerBlock && h.kind != kImuBlock && h.kind != kFrameBlock) {
        // Skipped, but checked like any other block; read in pieces, as an
        // index block may be large.
        constexpr size_t kPiece = 1u << 20;
        if (buffer.size() < kPiece) buffer.resize(kPiece);
        // The checksum is carried from piece to piece, giving the same value as one pass over the
        // whole. A payload of 2.5 MiB is read as 1, 1 and 0.5 MiB; an empty one skips the loop and
        // compares 0.
        uint32_t crc = 0;
        for (uint64_t done = 0; done < h.payloadLength;) {
            const size_t n = size_t(std::min<uint64_t>(kPiece, h.payloadLength - done));
            if (!source_->readAt(at + done, buffer.data(), n)) return "cannot be read";
            crc = crc32c(buffer.data(), n, crc);
            done += n;
        }
        return crc == h.payloadCrc ? nullptr : "payload checksum fails";
    }
    // The buffer grows but never shrinks, so it may still hold bytes of a longer block. Zeroing
    // the slack after the payload keeps those from showing to a decoder that looks past the end.
    if (buffer.size() < h.payloadLength + kPayloadSlack) buffer.resize(h.payloadLength + kPayloadSlack);
    std::memset(buffer.data() + h.payloadLength, 0, kPayloadSlack);
    if (!source_->readAt(at, buffer.data(), h.payloadLength)) return "cannot be read";
    if (crc32c(buffer.data(), h.payloadLength) != h.payloadCrc) return "payload checksum fails";
    // The window from 0 to UINT64_MAX excludes no event, so the decoded count must equal the
    // header's. A block stating 500 records that yields 499, or a negative result, is damaged
    // despite its matching checksum.
    if (h.kind == kEventBlock) {
        if (scratch.events.size() < h.recordCount) scratch.events.resize(h.recordCount);
        if (decodeEvents(h, buffer.data(), 0, UINT64_MAX, scratch.events.data()) != int64_t(h.recordCount))
            return "payload does not decode to its header";
    } else if (h.kind == kImuBlock) {
        // Decoded only as a test and thrown away; loadStreams decodes the kept IMU blocks again
        // for the samples it stores.
        std::vector<ImuSample> samples;
        if (!decodeImu(h, buffer.data(), samples)) return "payload does not decode to its header";
    } else if (h.kind == kFrameBlock) {
        FramePart part;
        if (!parseFramePart(h, buffer.data(), part)) return "payload does not decode to its header";
    } else if (!decodeTriggers(h, buffer.data(), scratch.triggers)) {
        return "payload does not decode to its header";
    }
    return nullptr;
}

void RecordingIndex::keep(const IndexEntry& entry) {
    // The mark is set on a copy, as the caller's entry is const. Kinds without a list, such as an
    // index block met on the walk, are dropped here without a note.
    IndexEntry kept = entry;
    kept.verified = true;
    if (kept.header.kind == kEventBlock)
        events_.add(kept);
    else if (kept.header.kind == kTriggerBlock)
        triggers_.add(kept);
    else if (kept.header.kind == kImuBlock)
        imu_.add(kept);
    else if (kept.header.kind == kFrameBlock)
        frameParts_.add(kept);
}

// Runs after the lists are filled, whichever way that happened. Blocks found damaged stay in their
// list with the flag set, because removing one would shift the positions that frames are recorded
// by.
void RecordingIndex::loadStreams() {
    std::vector<uint8_t> buffer;
    std::vector<DamagedBlock> found;
    for (const IndexEntry& entry : imu_.entries()) {
        const char* damage = nullptr;
        const uint8_t* payload = loadPayload(entry, buffer, damage);
        if (payload && !decodeImu(entry.header, payload, imuSamples_)) damage = "payload does not decode to its header";
        if (damage) {
            entry.damaged = true;
            found.push_back(DamagedBlock{entry.offset, entry.header, damage});
            continue;
        }
        entry.verified = true;
    }
    // Stable, so samples with equal times keep their file order.
    std::stable_sort(imuSamples_.begin(), imuSamples_.end(),
                     [](const ImuSample& a, const ImuSample& b) { return a.t < b.t; });
    // A frame is the run of blocks from a first row 0 whose heads agree and
    // whose rows follow on to its height.
    const auto& parts = frameParts_.entries();
    FramePart first, part;
    size_t start = 0, rows = 0, broken = 0;
    bool open = false;
    // Just the block header and the frame head are read, not the pixels. The payload checksum is
    // therefore not tested here, and verified is left as it was.
    uint8_t head[kBlockHeaderSize + kFrameHeadBytes];
    uint8_t expected[kBlockHeaderSize];
    for (size_t i = 0; i < parts.size(); ++i) {
        const IndexEntry& entry = parts[i];
        encodeBlockHeader(entry.header, expected);
        const char* damage = nullptr;
        if (!source_->readAt(entry.offset, head, sizeof head))
            damage = "cannot be read";
        else if (std::memcmp(head, expected, kBlockHeaderSize) != 0)
            damage = "its header differs from its index entry";
        else if (!parseFramePart(entry.header, head + kBlockHeaderSize, part))
            damage = "payload does not decode to its header";
        if (damage) {
            entry.damaged = true;
            found.push_back(DamagedBlock{entry.offset, entry.header, damage});
            // open counts as 1 while a frame is unfinished: a damaged block ends that frame, since
            // its rows can no longer follow on without a gap.
            broken += open;
            open = false;
            continue;
        }
        // Rows must continue exactly where the last part stopped. For a height of 480, parts
        // starting at rows 0, 200 and 400 with 200, 200 and 80 rows take rows to 200, 400 and 480,
        // which completes a frame of three blocks.
        const bool follows = open && part.t == first.t && part.width == first.width && part.height == first.height &&
                             part.bytesPerPixel == first.bytesPerPixel && part.exposureStart == first.exposureStart &&
                             part.exposureEnd == first.exposureEnd && part.firstRow == rows;
        // A part that does not follow may itself begin the next frame, which it does when its
        // first row is 0.
        if (!follows) {
            broken += open;
            open = part.firstRow == 0;
            broken += !open;
            if (!open) continue;
            first = part;
            start = i;
            rows = 0;
        }
        rows += part.rows;
        if (rows < first.height) continue;
        open = false;
        // The offset is the position in frameParts_, not a byte offset. Any damaged or foreign
        // block in between would have ended the frame, so start and count are enough to find its
        // blocks.
        frameIndex_.push_back(FrameInfo{first.t, first.exposureStart, first.exposureEnd, first.width, first.height,
                                        first.bytesPerPixel, uint64_t(start), uint64_t(i + 1 - start)});
    }
    broken += open;
    // Only the frame table is reordered; the positions it holds still point into frameParts_,
    // which stays in file order.
    std::stable_sort(frameIndex_.begin(), frameIndex_.end(),
                     [](const FrameInfo& a, const FrameInfo& b) { return a.t < b.t; });
    damaged_.insert(damaged_.end(), found.begin(), found.end());
    framesBroken_ = broken;
}

// Copies each block's rows to their place in the image. An index out of range throws from at(),
// and when a block fails midway, pixels has already been resized and may be partly filled.
void RecordingIndex::readFramePixels(size_t i, std::vector<uint8_t>& pixels) const {
    const FrameInfo& frame = frameIndex_.at(i);
    const size_t rowBytes = size_t(frame.width) * frame.bytesPerPixel;
    pixels.resize(rowBytes * frame.height);
    std::vector<uint8_t> buffer;
    for (uint64_t k = 0; k < frame.size; ++k) {
        const IndexEntry& entry = frameParts_.entries()[size_t(frame.offset + k)];
        const char* damage = nullptr;
        // A block marked damaged earlier is not read again; with no reason at hand, the message
        // falls back to the decode text.
        const uint8_t* payload = entry.damaged ? nullptr : loadPayload(entry, buffer, damage);
        FramePart part;
        // The head was parsed at open, possibly before the checksum was tested, so the time is
        // compared again to make sure that the block still belongs to this frame.
        if (!payload || !parseFramePart(entry.header, payload, part) || part.t != frame.t) {
            entry.damaged = true;
            throw std::runtime_error("damaged frame block at offset " + std::to_string(entry.offset) + " (" +
                                     (damage ? damage : "payload does not decode to its header") + "): the frame at " +
                                     std::to_string(frame.t) + " us cannot be read");
        }
        entry.verified = true;
        // With 640 pixels of 2 bytes, a row takes 1280 bytes, so a part whose first row is 200
        // lands at byte 256000.
        std::memcpy(pixels.data() + size_t(part.firstRow) * rowBytes, payload + kFrameHeadBytes,
                    size_t(part.rows) * rowBytes);
    }
}

void RecordingIndex::scanBlocks(uint64_t offset) {
    // A block whose header is framed but breaks a rule, or whose payload
    // fails, is skipped: its length is as written. The walk ends at the end
    // of the file, at a torn block (one that extends past the end) or at a
    // header that is not framed: nothing after it can be found.
    // The walk needs the headers alone; the payloads are checked behind it
    // in parallel, a bounded batch at a time, and kept in file order.
    const uint64_t size = source_->size();
    // Bounds the entries held between checks, however many blocks the file has.
    constexpr size_t kBatch = 4096;
    std::vector<IndexEntry> walked;
    std::vector<bool> broken;
    std::vector<const char*> reasons;
    // Checks the batch in parallel, then sorts it into kept and damaged on this thread, and
    // empties it for the next. A block with a broken header is reported without reading its
    // payload.
    auto flush = [&] {
        checkAll(walked.size(), reasons, [&](size_t i, CheckScratch& scratch) {
            return broken[i] ? "its header breaks the block rules" : checkPayload(walked[i], scratch);
        });
        for (size_t i = 0; i < walked.size(); ++i) {
            if (reasons[i])
                damaged_.push_back(DamagedBlock{walked[i].offset, walked[i].header, reasons[i]});
            else
                keep(walked[i]);
        }
        walked.clear();
        broken.clear();
    };
    // offset never passes size, because a block is stepped over only after it is known to fit; the
    // unsigned differences here and below rely on that.
    while (size - offset >= kBlockHeaderSize) {
        uint8_t raw[kBlockHeaderSize];
        IndexEntry entry{offset, {}, false};
        if (!source_->readAt(offset, raw, kBlockHeaderSize)) break;
        const BlockCheck check = checkBlockHeader(raw, entry.header);
        if (check == BlockCheck::Unframed) break;
        const BlockHeader& h = entry.header;
        // Compares with the bytes left rather than adding to offset, which could overflow. A
        // header stating a payload of 150 bytes with 100 left is torn, and offset stays at its
        // start.
        if (size - offset - kBlockHeaderSize < h.payloadLength) break;
        walked.push_back(entry);
        broken.push_back(check == BlockCheck::Broken);
        offset += kBlockHeaderSize + h.payloadLength;
        if (walked.size() == kBatch) flush();
    }
    // The last batch is usually not full and would be lost without this call.
    flush();
    // Counts from the first byte the walk could not step over, so it is 0 when the blocks end
    // exactly at the end of the file.
    tornTailBytes_ = size - offset;
}

// Derives the time range from the headers of event and trigger blocks; IMU samples and frames do
// not widen it.
void RecordingIndex::finishBuilding() {
    hasRecords_ = false;
    for (const BlockList* list : {&events_, &triggers_}) {
        for (const IndexEntry& e : list->entries()) {
            // The first block sets both bounds. Starting from the default of 0 would hold the
            // minimum at 0 for a recording that begins later.
            if (!hasRecords_) {
                minT_ = e.header.tMin;
                maxT_ = e.header.tMax;
                hasRecords_ = true;
            }
            minT_ = std::min(minT_, e.header.tMin);
            maxT_ = std::max(maxT_, e.header.tMax);
        }
    }
    // A recorded bound far outside the records' times is not believed: a
    // range of 2^64 us around a few events would make every player walk an
    // empty span.
    rangeFlags_ = header_.flags & (kHeaderFlagStart | kHeaderFlagEnd);
    // Without records there is nothing to contradict the header, so its flags stand.
    if (!hasRecords_) return;
    // Each side is compared before subtracting, so the difference cannot wrap. With minT_ at
    // 1,000,000,000, a bound of 300,000,000 lies 700,000,000 us before it and is dropped, while
    // 500,000,000 is within the slack and kept.
    auto contradicted = [&](uint64_t t) {
        return (t < minT_ && minT_ - t > kRangeSlackUs) || (t > maxT_ && t - maxT_ > kRangeSlackUs);
    };
    for (auto [flag, t, name] : {std::tuple{kHeaderFlagStart, header_.rangeStart, "rangeStart"},
                                 std::tuple{kHeaderFlagEnd, header_.rangeEnd, "rangeEnd"}}) {
        if (!(rangeFlags_ & flag) || !contradicted(t)) continue;
        // Clears this one flag and leaves the other bound, and the value in header_, as they were.
        rangeFlags_ &= ~flag;
        notes_.push_back(std::string("recorded ") + name + " " + std::to_string(t) +
                         " us ignored: the records lie at " + std::to_string(minT_) + " to " + std::to_string(maxT_) +
                         " us");
    }
}

// Reads header and payload in one go, so the header can be compared on each load. The entry's
// flags are not changed here: the caller sets verified once the payload has also decoded, or
// damaged when it has not.
const uint8_t* RecordingIndex::loadPayload(const IndexEntry& entry, std::vector<uint8_t>& buffer,
                                           const char*& damage) const {
    const BlockHeader& h = entry.header;
    const size_t n = kBlockHeaderSize + h.payloadLength;
    // The buffer holds header, payload and zeroed slack in that order. The returned pointer leads
    // into it and is valid only until the caller resizes or reuses the buffer.
    if (buffer.size() < n + kPayloadSlack) buffer.resize(n + kPayloadSlack);
    std::memset(buffer.data() + n, 0, kPayloadSlack);
    uint8_t expected[kBlockHeaderSize];
    encodeBlockHeader(h, expected);
    damage = nullptr;
    if (!source_->readAt(entry.offset, buffer.data(), n))
        damage = "cannot be read";
    else if (std::memcmp(buffer.data(), expected, kBlockHeaderSize) != 0)
        damage = "its header differs from its index entry";
    else if (!entry.verified && crc32c(buffer.data() + kBlockHeaderSize, h.payloadLength) != h.payloadCrc)
        damage = "payload checksum fails";
    if (!damage) return buffer.data() + kBlockHeaderSize;
    // A verified block skips the checksum, so this is reached when the read fails or the header
    // differs. It throws instead of giving a reason, as the block was already accepted and its
    // records counted.
    if (entry.verified)
        throw std::runtime_error("corrupt recording: block at offset " + std::to_string(entry.offset) +
                                 " changed after the recording was opened");
    return nullptr;
}

}  // namespace brevoxa::format
