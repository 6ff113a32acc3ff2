// AEDAT 2.0. Rows are flipped: jAER counts y from the bottom row up, frames
// here count from the top down, so y becomes height - 1 - y and the picture
// stands as jAER shows it. Timestamps are 32-bit microseconds; each record's
// step from the one before is taken as a signed 32-bit difference, so the
// counter wrapping past 2^32 (or past 2^31 into negative values) keeps
// counting up, and a step back of less than 2^31 stays a step back (the
// time rule of the import base then holds it at the largest time so far).
#include "format/aedat2_reader.h"

#include <algorithm>
#include <cstring>

namespace brevoxa::format {

namespace {

constexpr size_t kMaxHeaderLine = 1 << 20;
constexpr char kVersionLine[] = "#!AER-DAT2.0";

std::string lowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

class Aedat2Decoder final : public ImportDecoder {
public:
    explicit Aedat2Decoder(std::unique_ptr<ByteSource> source) : source_(std::move(source)), window_(*source_) {}

    // Reads the header lines; throws ImportError when the file is refused.
    void prepare() {
        uint64_t offset = 0;
        std::string chipClass;
        bool first = true;
        for (;;) {
            size_t avail = 0;
            const uint8_t* p = window_.at(offset, kMaxHeaderLine, avail);
            if (!p || p[0] != '#') break;
            const size_t look = std::min(avail, kMaxHeaderLine);
            const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', look));
            // A '#' that starts binary data: a control byte before the line end.
            const uint8_t* stop = lf ? lf : p + look;
            bool text = std::all_of(p, stop, [](uint8_t c) { return c >= 0x20 || c == '\t' || c == '\r'; });
            if (!text && !first) break;
            if (!lf) {
                if (offset + avail >= window_.size())
                    throw ImportError("AEDAT 2.0: the header is cut short at byte offset " + std::to_string(offset));
                throw ImportError("AEDAT 2.0: header line at byte offset " + std::to_string(offset) +
                                  " is longer than " + std::to_string(kMaxHeaderLine) + " bytes");
            }
            std::string line(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(lf));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (first && line != kVersionLine)
                throw ImportError("AEDAT 2.0: the first line is not " + std::string(kVersionLine));
            first = false;
            const size_t key = line.find("AEChip:");
            if (key != std::string::npos && chipClass.empty()) {
                chipClass = line.substr(key + 7);
                chipClass.erase(0, chipClass.find_first_not_of(" \t"));
                chipClass.erase(chipClass.find_last_not_of(" \t") + 1);
            }
            offset += uint64_t(lf - p) + 1;
        }
        if (chipClass.empty())
            throw ImportError(
                "AEDAT 2.0: the header names no chip class (no \"# AEChip:\" line), so the address layout is unknown");
        chip_ = aedatChipOf(chipClass, width_, height_);
        if (chip_ == AedatChip::Unknown)
            throw ImportError("AEDAT 2.0: chip class \"" + chipClass +
                              "\" has no known address layout (known: DVS128, DAVIS240, DAVIS346, DAVIS640)");
        chipClass_ = chipClass;
        dataStart_ = offset;
        const uint64_t data = window_.size() - dataStart_;
        dataEnd_ = dataStart_ + data / 8 * 8;
        tornBytes_ = data % 8;
        restart(DecoderState{dataStart_, 0, 0, 0});
    }

    const std::string& chipClass() const { return chipClass_; }

    void restart(const DecoderState& s) override {
        offset_ = s.offset;
        time_ = s.a;
        started_ = s.b != 0;
    }
    DecoderState state() const override { return DecoderState{offset_, time_, started_ ? 1u : 0u, 0}; }

    size_t decode(ImportRecord* out, size_t max) override {
        size_t n = 0;
        while (n < max && offset_ < dataEnd_) {
            size_t avail = 0;
            const uint8_t* p = window_.at(offset_, size_t(std::min<uint64_t>(dataEnd_ - offset_, 1 << 16)), avail);
            size_t records = size_t(std::min<uint64_t>(avail, dataEnd_ - offset_) / 8);
            size_t k = 0;
            for (; k < records && n < max; ++k, p += 8) {
                const uint32_t address = be32(p);
                const uint32_t raw = be32(p + 4);
                if (started_) {
                    const int64_t step = int32_t(raw - uint32_t(time_));
                    time_ = step < 0 && uint64_t(-step) > time_ ? 0 : uint64_t(int64_t(time_) + step);
                } else {
                    time_ = raw;
                    started_ = true;
                }
                ImportRecord& r = out[n];
                r.t = time_;
                r.id = 0;
                if (chip_ == AedatChip::Davis) {
                    if (address & 0x80000000u) {
                        ++skippedAps_;
                        continue;
                    }
                    if (address & (1u << 10)) {
                        r.trigger = true;
                        r.p = 1;
                        r.x = r.y = 0;
                        ++n;
                        continue;
                    }
                    r.x = uint16_t((address >> 12) & 0x3ff);
                    r.y = uint16_t((address >> 22) & 0x1ff);
                    r.p = uint8_t((address >> 11) & 1);
                } else {
                    if (address & (1u << 15)) {
                        r.trigger = true;
                        r.p = 1;
                        r.x = r.y = 0;
                        ++n;
                        continue;
                    }
                    r.x = uint16_t((address >> 1) & 0x7f);
                    r.y = uint16_t((address >> 8) & 0x7f);
                    r.p = uint8_t(address & 1);
                }
                if (r.x >= width_ || r.y >= height_) {
                    ++outside_;
                    continue;
                }
                r.y = uint16_t(height_ - 1 - r.y);
                r.trigger = false;
                ++n;
            }
            offset_ += uint64_t(k) * 8;
        }
        return n;
    }

    bool sensorSize(bool, uint16_t, uint16_t, uint16_t& width, uint16_t& height, std::string&) override {
        width = width_;
        height = height_;
        return true;
    }

    std::string notes() const override {
        std::string s;
        auto add = [&s](const std::string& part) { s += (s.empty() ? "" : "; ") + part; };
        if (skippedAps_) add(std::to_string(skippedAps_) + " APS/IMU words skipped");
        if (outside_) add(std::to_string(outside_) + " events outside the sensor skipped");
        if (tornBytes_) add("torn last record dropped (" + std::to_string(tornBytes_) + " bytes)");
        return s;
    }

private:
    std::unique_ptr<ByteSource> source_;
    SourceWindow window_;
    AedatChip chip_ = AedatChip::Unknown;
    std::string chipClass_;
    uint16_t width_ = 0, height_ = 0;
    uint64_t dataStart_ = 0, dataEnd_ = 0, tornBytes_ = 0;
    uint64_t offset_ = 0;
    uint64_t time_ = 0;
    bool started_ = false;
    uint64_t skippedAps_ = 0;
    uint64_t outside_ = 0;
};

}  // namespace

AedatChip aedatChipOf(const std::string& name, uint16_t& width, uint16_t& height) {
    std::string n = lowerCase(name);
    const size_t dot = n.find_last_of('.');
    if (dot != std::string::npos) n = n.substr(dot + 1);
    auto starts = [&n](const char* prefix) { return n.rfind(prefix, 0) == 0; };
    if (starts("dvs128")) {
        width = height = 128;
        return AedatChip::Dvs128;
    }
    if (starts("davis240")) {
        width = 240;
        height = 180;
    } else if (starts("davis346")) {
        width = 346;
        height = 260;
    } else if (starts("davis640")) {
        width = 640;
        height = 480;
    } else {
        return AedatChip::Unknown;
    }
    return AedatChip::Davis;
}

bool looksLikeAedat2(const uint8_t* head, size_t n) {
    const size_t k = sizeof kVersionLine - 1;
    return n >= k && std::memcmp(head, kVersionLine, k) == 0;
}

ImportOpened openAedat2Reader(std::unique_ptr<ByteSource> source, std::string& error) {
    auto decoder = std::make_unique<Aedat2Decoder>(std::move(source));
    try {
        decoder->prepare();
    } catch (const ImportError& e) {
        error = e.what();
        return {};
    }
    const std::string writer = "AEDAT 2.0, chip class " + decoder->chipClass();
    return openImportReader(std::move(decoder), writer, error);
}

}  // namespace brevoxa::format
