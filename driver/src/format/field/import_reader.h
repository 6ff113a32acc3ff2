// The shared base of the readers of formats without an index (text/CSV,
// AEDAT 2.0, AEDAT 3.1): one pass at open decodes the whole file, checks
// it, and keeps a compact index (where every run of kImportBlockRecords
// records starts, and its time range), so a window later decodes only the
// blocks it touches.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/byte_source.h"
#include "format/side_streams.h"

namespace brevoxa::format {

inline constexpr uint32_t kImportBlockRecords = 65536;
// No importer accepts a time past this (µs; about 146,000 years): sums of
// times and durations then never overflow.
inline constexpr uint64_t kImportMaxTime = uint64_t(1) << 62;

// Damage that stops decoding; the message names the format and the byte
// offset or line.
struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a decoder can pick up again: a byte offset between records and what
// the format carries across records (line number, time base, packet state).
struct DecoderState {
    uint64_t offset = 0;
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t c = 0;
};

// One record as a file holds it, before the time rule.
struct ImportRecord {
    uint64_t t;
    uint16_t x;
    uint16_t y;
    uint8_t p;  // event polarity, or trigger edge (1 rising, 0 falling)
    bool trigger;
    int16_t id;  // trigger channel
};

// The IMU samples and frames a decoder found in its file (AEDAT 3.1, AEDAT
// 2.0 DAVIS), and how a frame's pixels are read again: readPixels fills a
// frame's width x height samples (rows from the top) from its locator, or
// throws std::runtime_error when the bytes no longer hold it.
struct ImportStreams {
    std::vector<ImuSample> imu;  // time ordered
    std::vector<FrameInfo> frames;
    std::function<void(const FrameInfo&, std::vector<uint8_t>&)> readPixels;
};

// What a scan counts of the records it meets, the time rule applied from
// runningMax on (a record stepping back takes the largest time so far).
struct ScanCounts {
    uint64_t runningMax = 0;
    uint64_t events = 0, triggers = 0, steppedBack = 0;
    uint64_t firstEventT = 0, lastEventT = 0;  // after the rule
    uint16_t maxX = 0, maxY = 0;               // of the events
};

// A format's decoder: yields the records of the file in file order from a
// saved state. The sequence from a state never depends on how it is asked
// for, so a block decoded again is the block the scan saw.
class ImportDecoder {
public:
    virtual ~ImportDecoder() = default;
    virtual void restart(const DecoderState& state) = 0;
    virtual DecoderState state() const = 0;
    // Up to max records into out; 0 only at the end of the data. Throws
    // ImportError on damage.
    virtual size_t decode(ImportRecord* out, size_t max) = 0;
    // Optional, for a scan that needs only the figures: what decode(out,
    // max) would give, counted into counts instead of handed out, leaving
    // the same state; returns how many records (0 only at the end of the
    // data) and, when there is one, the first one's time (before the rule)
    // in firstT. countsRecords says whether the decoder has it. maxX and
    // maxY may be left where sensorSize does not take them.
    virtual bool countsRecords() const { return false; }
    virtual size_t countRecords(size_t max, ScanCounts& counts, uint64_t& firstT) {
        (void)max;
        (void)counts;
        (void)firstT;
        return 0;
    }
    // After the scan: the sensor size, given the largest coordinates met
    // (any: whether there was an event at all). False with a reason when
    // the file cannot be shown.
    virtual bool sensorSize(bool any, uint16_t maxX, uint16_t maxY, uint16_t& width, uint16_t& height,
                            std::string& error) = 0;
    // What the scan skipped or dropped, for the index state ("" if nothing).
    virtual std::string notes() const { return ""; }
    // Whether a scan kept from an earlier open of the same file can stand for
    // this decoder's own: true only where everything the decoder learns in a
    // scan is in the blocks' states, the totals and notes() (not so where it
    // chooses a source or counts side records as it goes).
    virtual bool scanReusable() const { return false; }

    // Scanning on several threads (optional). Offsets after the start
    // state's where a slice of the records may start, cutting the data
    // into about `pieces` slices of at least minBytes, in order; none when
    // the decoder cannot be cut or the data is smaller.
    virtual std::vector<uint64_t> sliceStarts(size_t pieces, uint64_t minBytes) {
        (void)pieces;
        (void)minBytes;
        return {};
    }
    // An independent decoder (its own buffer; the source is shared) of the
    // records starting in [begin, end): begin the start state's offset or
    // one of sliceStarts, end the next or UINT64_MAX (the data's end). Its states are
    // relative: a state's `a` at begin is unknown while the slices before
    // are not scanned, so a slice's `a` (and, with sliceTimesFollowState,
    // its record times) are shifted by (absolute a - relative a) at begin.
    virtual std::unique_ptr<ImportDecoder> slice(uint64_t begin, uint64_t end) {
        (void)begin;
        (void)end;
        return nullptr;
    }
    virtual bool sliceTimesFollowState() const { return false; }
    // Whether this slice's records, once shifted, are those a decode from
    // the absolute state at its start gives; when one does not, the scan
    // runs again on one thread.
    virtual bool sliceHolds(const DecoderState& absoluteStart) const {
        (void)absoluteStart;
        return true;
    }
    // Takes over what a slice counted for notes().
    virtual void absorb(const ImportDecoder& slice) { (void)slice; }

    // After the scan: the file's IMU samples and frames, in a pass of their
    // own over the bytes (null when the format or the file holds none);
    // what it skipped goes to notes, one sentence each. Throws ImportError
    // only when the source cannot be read.
    virtual std::unique_ptr<ImportStreams> scanStreams(std::vector<std::string>& notes) {
        (void)notes;
        return nullptr;
    }
};

// Sequential reading of a byte source through a buffer.
class SourceWindow {
public:
    explicit SourceWindow(const ByteSource& source) : source_(source) {}
    uint64_t size() const { return source_.size(); }
    const ByteSource& source() const { return source_; }
    // The bytes from offset on, at least min(n, size - offset) of them
    // (avail says how many are at hand, up to the buffer's end). Throws
    // ImportError when the source cannot be read.
    const uint8_t* at(uint64_t offset, size_t n, size_t& avail);

private:
    const ByteSource& source_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    uint64_t start_ = 0;
    size_t filled_ = 0;
};

struct ImportOpened {
    std::unique_ptr<EvFileReader> reader;
    std::string indexState;
    std::vector<std::string> notes;  // what the scan skipped or dropped, one sentence each
    bool anyRecord = false;          // and the smallest and largest record time (after the time rule)
    uint64_t minTime = 0, maxTime = 0;
};

// What a scan at open found (its block index, counts and notes) is kept in
// memory for the files opened last, so a file opened again while it stands
// as it did (same file, size, modification and change times, open
// settings) costs its index only. A scope on the calling thread names the
// file of the opens made inside it; without one nothing is kept.
class ImportScanScope {
public:
    // settings: what else shapes the scan (the format and open options).
    ImportScanScope(const ByteSource& source, std::string path, std::string settings);
    ~ImportScanScope();
    ImportScanScope(const ImportScanScope&) = delete;
    ImportScanScope& operator=(const ImportScanScope&) = delete;

    bool known = false;  // the source is a file
    FileIdentity identity;
    std::string path, settings;

private:
    const ImportScanScope* outer_;
};
inline constexpr size_t kKeptImportScans = 16;
// The scans kept: entries of files deleted or changed since go at the next
// scan kept.
size_t importScansKept();
void forgetImportScans();
// Whole scans made at open in this process (opens that took a kept scan
// not counted).
uint64_t importScansRun();

// Scans the decoder's whole file once from its start state. writer is what
// getWriter reports; its part before the first comma names the format in
// refusals. Null reader with a reason when the file is refused, also when
// the sensor is larger than kMaxSensorSide either way.
ImportOpened openImportReader(std::unique_ptr<ImportDecoder> decoder, const std::string& writer, std::string& error);

// The sensor size of a file that gives none: its largest x and y plus one.
// False with a reason that starts with the format's name when the file holds
// no event (the size must then be given) or its events reach past
// kMaxSensorSide.
bool sensorFromLargest(const std::string& format, bool any, uint16_t maxX, uint16_t maxY, uint16_t& width,
                       uint16_t& height, std::string& error);

// One column of native-order integers of type T, one every `stride` bytes
// from p, into n records: column 0 the time (plus offset), 1 x, 2 y, 3 the
// polarity (above 0: on). False when a value is negative or past its limit
// (the time's, or the sensor's width or height less one, 65535 where it is
// 0): the caller's general path then reads the column and says why.
template <typename T>
bool storeIntColumn(ImportRecord* r, size_t n, const uint8_t* p, size_t stride, int column, uint64_t offset,
                    uint32_t width, uint32_t height) {
    const uint64_t limit = column == 0   ? kImportMaxTime - offset
                           : column == 1 ? (width ? width - 1u : 65535u)
                                         : (height ? height - 1u : 65535u);
    for (size_t j = 0; j < n; ++j, p += stride) {
        T v;
        std::memcpy(&v, p, sizeof v);
        if (column == 3) {
            r[j].p = v > 0 ? 1 : 0;
            continue;
        }
        if (v < 0 || uint64_t(v) > limit) return false;
        if (column == 0)
            r[j].t = uint64_t(v) + offset;
        else
            (column == 1 ? r[j].x : r[j].y) = uint16_t(v);
    }
    return true;
}

}  // namespace brevoxa::format
