// N-MNIST / N-Caltech101. The fields are the dataset's description
// (garrickorchard.com); what the dataset's own Python loader
// (event-Python, eventvision.py, read_dataset) adds is followed too: a
// record with y = 240 is no event but a time overflow marker, and every
// record after it counts 2^13 us later. Neither dataset's files hold such
// a marker (their samples last about 300 ms, well within the 23-bit
// counter), so this only matters for files written by other tools that
// follow the loader. Times stepping back are left to the import base's
// time rule.
#include "format/field/nmnist_reader.h"

#include <algorithm>

namespace brevoxa::format {

namespace {

constexpr size_t kRecord = 5;
constexpr uint8_t kOverflowY = 240;
constexpr uint64_t kOverflowStep = uint64_t(1) << 13;

uint32_t timeOf(const uint8_t* p) { return uint32_t(p[2] & 0x7f) << 16 | uint32_t(p[3]) << 8 | p[4]; }

class NmnistDecoder final : public ImportDecoder {
public:
    NmnistDecoder(std::unique_ptr<ByteSource> source, uint16_t width, uint16_t height)
        : source_(std::move(source)), window_(*source_), width_(width), height_(height) {
        end_ = window_.size() / kRecord * kRecord;
    }

    void restart(const DecoderState& s) override {
        offset_ = s.offset;
        base_ = s.a;
    }
    DecoderState state() const override { return DecoderState{offset_, base_, 0, 0}; }

    size_t decode(ImportRecord* out, size_t max) override {
        size_t n = 0;
        while (n < max && offset_ < end_) {
            size_t avail = 0;
            const uint8_t* p = window_.at(offset_, size_t(std::min<uint64_t>(end_ - offset_, 1 << 16)), avail);
            const size_t records = size_t(std::min<uint64_t>(avail, end_ - offset_) / kRecord);
            size_t k = 0;
            for (; k < records && n < max; ++k, p += kRecord) {
                if (p[1] == kOverflowY) {
                    base_ += kOverflowStep;
                    if (base_ > kImportMaxTime) throw ImportError("N-MNIST: time overflow markers run past 2^62 us");
                    ++overflows_;
                    continue;
                }
                if (width_ && (p[0] >= width_ || p[1] >= height_)) {
                    ++outside_;
                    continue;
                }
                ImportRecord& r = out[n++];
                r.t = base_ + timeOf(p);
                r.x = p[0];
                r.y = p[1];
                r.p = uint8_t(p[2] >> 7);
                r.trigger = false;
                r.id = 0;
            }
            offset_ += uint64_t(k) * kRecord;
        }
        return n;
    }

    bool sensorSize(bool any, uint16_t maxX, uint16_t maxY, uint16_t& width, uint16_t& height,
                    std::string& error) override {
        if (width_) {
            width = width_;
            height = height_;
            return true;
        }
        return sensorFromLargest("N-MNIST", any, maxX, maxY, width, height, error);
    }

    std::string notes() const override {
        std::string s = width_ ? "sensor size from the open options" : "sensor size from the largest x and y";
        if (overflows_) s += "; " + std::to_string(overflows_) + " time overflow markers (y = 240) read";
        if (outside_) s += "; " + std::to_string(outside_) + " events outside the sensor skipped";
        return s;
    }

private:
    std::unique_ptr<ByteSource> source_;
    SourceWindow window_;
    uint16_t width_, height_;
    uint64_t end_ = 0;
    uint64_t offset_ = 0;
    uint64_t base_ = 0;
    uint64_t overflows_ = 0;
    uint64_t outside_ = 0;
};

}  // namespace

bool isNmnistName(const std::string& name) {
    if (name.size() < 4) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".bin";
}

std::string nmnistMismatch(const uint8_t* head, size_t n, uint64_t size) {
    if (size == 0) return "the file is empty";
    if (size % kRecord) return "its size (" + std::to_string(size) + " bytes) is not a whole number of 5-byte records";
    // Sorted within the samples of both datasets; a few steps back are
    // allowed for files cut or joined by other tools.
    const size_t records = n / kRecord;
    size_t back = 0, markers = 0;
    for (size_t i = 0; i < records; ++i) {
        const uint8_t* p = head + i * kRecord;
        if (p[1] == kOverflowY) ++markers;
        if (i > 0 && head[(i - 1) * kRecord + 1] != kOverflowY && p[1] != kOverflowY && timeOf(p) < timeOf(p - kRecord))
            ++back;
    }
    if (back * 16 > records)
        return "its first records' times go back in " + std::to_string(back) + " of " + std::to_string(records) +
               " steps";
    if (markers * 2 > records && records > 1) return "its first records are mostly y = 240 markers";
    return "";
}

ImportOpened openNmnistReader(std::unique_ptr<ByteSource> source, std::string& error, uint16_t width, uint16_t height) {
    if ((width == 0) != (height == 0)) {
        error = "N-MNIST: the sensor size needs both a width and a height";
        return {};
    }
    auto decoder = std::make_unique<NmnistDecoder>(std::move(source), width, height);
    return openImportReader(std::move(decoder), "N-MNIST / N-Caltech101 event list", error);
}

}  // namespace brevoxa::format
