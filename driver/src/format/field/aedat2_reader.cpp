// AEDAT 2.0. What an address means is what jAER's extractor of the file's
// chip class makes of it (DVS128.java, class Extractor; DavisBaseCamera.java,
// class DavisEventExtractor): jAER mirrors x (x = sizeX - 1 - raw x) and
// keeps y with row 0 at the bottom, so here the column is
// sizeX - 1 - raw x and the row from the top sizeY - 1 - raw y, and the
// picture stands as jAER shows it. Timestamps are 32-bit microseconds; each
// record's step from the one before is taken as a signed 32-bit difference,
// so the counter wrapping past 2^32 (or past 2^31 into negative values)
// keeps counting up, and a step back of less than 2^31 stays a step back
// (the time rule of the import base then holds it at the largest time so
// far).
//
// DAVIS files also hold APS and IMU words (bit 31). A pass of their own at
// open reads them as jAER does (DavisBaseCamera.DavisEventExtractor with
// IMUSample and ApsFrameExtractor): seven consecutive IMU words, codes 0 to
// 6, make one sample; APS reset and signal reads from the first pixel
// (sizeX - 1, sizeY - 1) to the last (0, 0) make one frame, whose pixel is
// the reset read minus the signal read.
#include "format/field/aedat2_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

// DavisChip.java: bit 31 marks an APS or IMU word; bits 31, 11 and 10 all
// set an IMU word (ADDRESS_TYPE_IMU), its sample type in bits 28-30 and its
// 16-bit value in bits 12-27 (IMUSample.java). An APS word has its readout
// in bits 10-11 (0 reset read, 1 signal read), x in bits 12-21, y in bits
// 22-30 (not mirrored: the readout runs from (sizeX - 1, sizeY - 1) down to
// (0, 0), DavisBaseCamera.firstFrameAddress / lastFrameAddress) and the
// 10-bit ADC sample in bits 0-9.
constexpr uint32_t kImuWord = 0x80000c00u;
constexpr int kImuWords = 7;  // IMUSample.SIZE_EVENTS: ax, ay, az, temperature, gx, gy, gz

// The IMU samples and frames of a run of words. pixels, when given, takes
// the pixels of the (one) frame the words hold.
class DavisWords {
public:
    DavisWords(uint16_t width, uint16_t height, float accelLsbPerG, float gyroLsbPerDps, std::vector<uint8_t>* pixels)
        : width_(width),
          height_(height),
          accelLsbPerG_(accelLsbPerG),
          gyroLsbPerDps_(gyroLsbPerDps),
          pixels_(pixels),
          // APS x has 10 bits and y 9: a wider or higher sensor's first
          // pixel is never read, and it has no frames to hold.
          framesPossible_(width <= 1024 && height <= 512) {}

    std::vector<ImuSample> imu;
    std::vector<FrameInfo> frames;
    uint64_t unused = 0;         // words in no whole sample or frame
    uint64_t framesDropped = 0;  // ended without every pixel read twice
    uint64_t outside = 0;        // APS reads off the sensor

    void word(uint32_t address, uint64_t t, uint64_t offset) {
        if ((address & kImuWord) == kImuWord) {
            imuWord(address, t);
            return;
        }
        // IMUSample.constructFromAEPacketRaw: the seven words come one after
        // the other; anything between spoils the sample.
        dropImu();
        if (address & 0x80000000u) apsWord(address, t, offset);
    }

    void finish() {
        dropImu();
        if (inFrame_) {
            unused += frameWords_;
            ++framesDropped;
            inFrame_ = false;
        }
    }

private:
    void dropImu() {
        unused += uint64_t(imuHave_);
        imuHave_ = 0;
    }

    void imuWord(uint32_t address, uint64_t t) {
        const int code = int((address >> 28) & 7);
        if (code == 0) {
            dropImu();
            imuT_ = t;
        } else if (code != imuHave_) {
            dropImu();
            ++unused;
            return;
        }
        imuRaw_[code] = int16_t(uint16_t((address >> 12) & 0xffff));
        if (++imuHave_ < kImuWords) return;
        imuHave_ = 0;
        // IMUSample.getAccelX() ... getTemperature(): the signs that turn the
        // chip's axes into the camera's, the scale from the header.
        const float a = 1.f / accelLsbPerG_, g = 1.f / gyroLsbPerDps_;
        imu.push_back(ImuSample{imuT_, -imuRaw_[0] * a, imuRaw_[1] * a, imuRaw_[2] * a, -imuRaw_[4] * g, imuRaw_[5] * g,
                                -imuRaw_[6] * g, imuRaw_[3] / 340.f + 35.f});
    }

    void apsWord(uint32_t address, uint64_t t, uint64_t offset) {
        const unsigned readout = (address >> 10) & 3;
        const uint32_t x = (address >> 12) & 0x3ff, y = (address >> 22) & 0x1ff;
        if (readout > 1) {  // the deprecated third read
            ++unused;
            return;
        }
        if (x >= width_ || y >= height_) {
            ++outside;
            ++unused;
            return;
        }
        if (!framesPossible_) {
            ++unused;
            return;
        }
        if (reset_.empty()) {
            // Held from the first APS read on: at most 1024 x 512 pixels.
            const size_t n = size_t(width_) * height_;
            reset_.resize(n);
            signal_.resize(n);
            resetMark_.resize(n);
            signalMark_.resize(n);
        }
        const bool first = x == width_ - 1u && y == height_ - 1u, last = x == 0 && y == 0;
        const bool reset = readout == 0;
        if (first && reset) {
            if (inFrame_) {
                unused += frameWords_;
                ++framesDropped;
            }
            inFrame_ = true;
            ++mark_;
            frameWords_ = 0;
            resets_ = signals_ = 0;
            frameOffset_ = offset;
            startOfFrame_ = t;
            resetOfLast_ = false;
            endOfExposure_ = t;
        }
        if (!inFrame_) {
            ++unused;
            return;
        }
        ++frameWords_;
        const size_t i = size_t(y) * width_ + x;
        const uint16_t sample = uint16_t(address & 0x3ff);
        if (reset) {
            reset_[i] = sample;
            resets_ += resetMark_[i] != mark_;
            resetMark_[i] = mark_;
            // Global shutter: every reset read comes before the exposure.
            if (last && signals_ == 0) {
                resetOfLast_ = true;
                startOfExposure_ = t;
            }
            return;
        }
        signal_[i] = sample;
        signals_ += signalMark_[i] != mark_;
        signalMark_[i] = mark_;
        if (first) endOfExposure_ = t;
        if (!last) return;
        inFrame_ = false;
        const size_t n = size_t(width_) * height_;
        if (resets_ != n || signals_ != n) {
            unused += frameWords_;
            ++framesDropped;
            return;
        }
        FrameInfo f{};
        f.exposureStart = resetOfLast_ ? startOfExposure_ : startOfFrame_;
        f.exposureEnd = std::max(endOfExposure_, f.exposureStart);
        // As DV stamps a frame: the middle of its exposure.
        f.t = f.exposureStart + (f.exposureEnd - f.exposureStart) / 2;
        f.width = width_;
        f.height = height_;
        f.bytesPerPixel = 2;
        f.offset = frameOffset_;
        f.size = offset + 8 - frameOffset_;
        frames.push_back(f);
        if (!pixels_) return;
        // ApsFrameExtractor (CDSframe): reset read minus signal read, 0 to
        // 1023 (its scaleGrayValue clamps), here in 16-bit samples as AEDAT
        // 3.1 and 4.0 frames hold the 10-bit ADC (x 64); row 0 of jAER is
        // the bottom one.
        pixels_->resize(n * 2);
        uint8_t* out = pixels_->data();
        for (uint32_t row = 0; row < height_; ++row) {
            const size_t from = size_t(height_ - 1 - row) * width_;
            for (uint32_t col = 0; col < width_; ++col, out += 2) {
                const int cds = int(reset_[from + col]) - int(signal_[from + col]);
                const uint16_t v = uint16_t(std::clamp(cds, 0, 1023) << 6);
                out[0] = uint8_t(v);
                out[1] = uint8_t(v >> 8);
            }
        }
    }

    uint16_t width_, height_;
    float accelLsbPerG_, gyroLsbPerDps_;
    std::vector<uint8_t>* pixels_;
    bool framesPossible_;
    int imuHave_ = 0;  // words of the sample so far
    uint64_t imuT_ = 0;
    int16_t imuRaw_[kImuWords] = {};
    std::vector<uint16_t> reset_, signal_;
    std::vector<uint32_t> resetMark_, signalMark_;  // the frame that read each pixel last
    uint32_t mark_ = 0;
    bool inFrame_ = false;
    uint64_t frameWords_ = 0, frameOffset_ = 0;
    size_t resets_ = 0, signals_ = 0;
    uint64_t startOfFrame_ = 0, startOfExposure_ = 0, endOfExposure_ = 0;
    bool resetOfLast_ = false;
};

class Aedat2Decoder final : public ImportDecoder {
public:
    Aedat2Decoder(std::unique_ptr<ByteSource> source, const Aedat2Assumed& assumed)
        : owned_(std::move(source)), window_(*owned_), assumed_(assumed) {}
    Aedat2Decoder(const ByteSource& source, const Aedat2Assumed& assumed) : window_(source), assumed_(assumed) {}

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
            imuScaleOf(line);
            const size_t key = line.find("AEChip:");
            if (key != std::string::npos && chipClass.empty()) {
                chipClass = line.substr(key + 7);
                chipClass.erase(0, chipClass.find_first_not_of(" \t"));
                chipClass.erase(chipClass.find_last_not_of(" \t") + 1);
            }
            offset += uint64_t(lf - p) + 1;
        }
        if (!chipClass.empty()) chip_ = aedatChipOf(chipClass, width_, height_);
        if (chip_ != AedatChip::Unknown) {
            if (!assumed_.chip.empty() || assumed_.width) optionsUnused_ = true;
        } else if (!assumeLayout(chipClass)) {
            throw ImportError(
                chipClass.empty()
                    ? "AEDAT 2.0: the header names no chip class (no \"# AEChip:\" line), so the address layout is "
                      "unknown; give the chip or the sensor size (open option chip or sensor, --chip or --sensor)"
                    : "AEDAT 2.0: chip class \"" + chipClass +
                          "\" has no known address layout (known: DVS128, DAVIS240, DAVIS346, DAVIS640); give the "
                          "chip or the sensor size (open option chip or sensor, --chip or --sensor)");
        }
        if (writer_.empty()) writer_ = "AEDAT 2.0, chip class " + chipClass;
        dataStart_ = offset;
        const uint64_t data = window_.size() - dataStart_;
        dataEnd_ = dataStart_ + data / 8 * 8;
        tornBytes_ = data % 8;
        restart(DecoderState{dataStart_, 0, 0, 0});
    }

    // What getWriter reports.
    const std::string& writer() const { return writer_; }

    void restart(const DecoderState& s) override {
        offset_ = s.offset;
        time_ = s.a;
        started_ = s.b != 0;
    }
    DecoderState state() const override { return DecoderState{offset_, time_, started_ ? 1u : 0u, 0}; }

    size_t decode(ImportRecord* out, size_t max) override {
        switch (chip_) {
            case AedatChip::Dvs128: return decodeAs<AedatChip::Dvs128>(out, max);
            case AedatChip::Davis: return decodeAs<AedatChip::Davis>(out, max);
            case AedatChip::DavisColor: return decodeAs<AedatChip::DavisColor>(out, max);
            default: return decodeAs<AedatChip::DavisNoExternal>(out, max);
        }
    }

    bool countsRecords() const override { return true; }
    size_t countRecords(size_t max, ScanCounts& counts, uint64_t& firstT) override {
        switch (chip_) {
            case AedatChip::Dvs128: return countAs<AedatChip::Dvs128>(max, counts, firstT);
            case AedatChip::Davis: return countAs<AedatChip::Davis>(max, counts, firstT);
            case AedatChip::DavisColor: return countAs<AedatChip::DavisColor>(max, counts, firstT);
            default: return countAs<AedatChip::DavisNoExternal>(max, counts, firstT);
        }
    }

    std::vector<uint64_t> sliceStarts(size_t pieces, uint64_t minBytes) override {
        const uint64_t data = dataEnd_ - offset_;
        if (offset_ != dataStart_ || data < 2 * minBytes || pieces < 2) return {};
        const uint64_t count = std::min<uint64_t>(pieces, data / minBytes);
        const uint64_t step = data / count / 8 * 8;
        std::vector<uint64_t> starts;
        for (uint64_t k = 1; k < count; ++k) starts.push_back(dataStart_ + k * step);
        return starts;
    }

    // A slice after the first starts from a stand-in time: the same low 32
    // bits as the record before it (what the next step is taken from) and
    // far from zero, so no step clamps; its times are then the file's plus
    // a constant, which the scan takes off (sliceHolds checks it).
    std::unique_ptr<ImportDecoder> slice(uint64_t begin, uint64_t end) override {
        auto s = std::make_unique<Aedat2Decoder>(window_.source(), assumed_);
        s->chip_ = chip_;
        s->width_ = width_;
        s->height_ = height_;
        s->dataStart_ = dataStart_;
        s->dataEnd_ = std::min(end, dataEnd_);
        if (begin == dataStart_) {
            s->restart(DecoderState{begin, 0, 0, 0});
        } else {
            uint8_t raw[4];
            if (!window_.source().readAt(begin - 4, raw, 4)) return nullptr;
            s->restart(DecoderState{begin, kSliceTimeBase | be32(raw), 1, 0});
        }
        s->sliceStart_ = s->state();
        s->lowest_ = s->time_;
        return s;
    }
    bool sliceTimesFollowState() const override { return true; }
    bool sliceHolds(const DecoderState& absolute) const override {
        if (sliceStart_.offset == dataStart_) return true;
        // The file's times are these minus (stand-in - absolute): the same
        // steps while the low 32 bits agree and none would go below zero.
        return absolute.b == 1 && uint32_t(absolute.a) == uint32_t(sliceStart_.a) &&
               int64_t(lowest_ - sliceStart_.a) + int64_t(absolute.a) >= 0;
    }
    void absorb(const ImportDecoder& slice) override {
        const auto& s = static_cast<const Aedat2Decoder&>(slice);
        skippedAps_ += s.skippedAps_;
        outside_ += s.outside_;
    }

    bool sensorSize(bool, uint16_t, uint16_t, uint16_t& width, uint16_t& height, std::string&) override {
        width = width_;
        height = height_;
        return true;
    }

    std::string notes() const override {
        std::string s;
        auto add = [&s](const std::string& part) { s += (s.empty() ? "" : "; ") + part; };
        if (outside_) add(std::to_string(outside_) + " events outside the sensor skipped");
        if (tornBytes_) add("torn last record dropped (" + std::to_string(tornBytes_) + " bytes)");
        if (!assumedAs_.empty()) add(assumedAs_);
        if (optionsUnused_) add("the header's chip class holds; the chip and sensor open options were not used");
        return s;
    }

    std::unique_ptr<ImportStreams> scanStreams(std::vector<std::string>& notes) override {
        if (chip_ == AedatChip::Dvs128 || skippedAps_ == 0) return nullptr;
        auto streams = std::make_unique<ImportStreams>();
        DavisWords words(width_, height_, accelLsbPerG_, gyroLsbPerDps_, nullptr);
        walkWords(window_, dataStart_, dataEnd_, words);
        words.finish();
        streams->imu = std::move(words.imu);
        streams->frames = std::move(words.frames);
        auto byTime = [](const auto& a, const auto& b) { return a.t < b.t; };
        std::stable_sort(streams->imu.begin(), streams->imu.end(), byTime);
        std::stable_sort(streams->frames.begin(), streams->frames.end(), byTime);
        if (words.unused)
            notes.push_back(std::to_string(words.unused) + " APS/IMU words skipped (in no whole IMU sample or frame)");
        if (words.framesDropped)
            notes.push_back(std::to_string(words.framesDropped) + " APS frames without every pixel's reset and " +
                            "signal read skipped");
        if (words.outside) notes.push_back(std::to_string(words.outside) + " APS reads outside the sensor skipped");
        const ByteSource& source = window_.source();
        const uint16_t w = width_, h = height_;
        streams->readPixels = [&source, w, h](const FrameInfo& frame, std::vector<uint8_t>& pixels) {
            SourceWindow window(source);
            DavisWords again(w, h, 1, 1, &pixels);
            try {
                walkWords(window, frame.offset, frame.offset + frame.size, again);
            } catch (const ImportError& e) {
                throw std::runtime_error(e.what());
            }
            // Times count from the frame's first word here: only their low
            // 32 bits are the file's.
            if (again.frames.size() != 1 || uint32_t(again.frames[0].t) != uint32_t(frame.t))
                throw std::runtime_error("AEDAT 2.0: the APS words at byte offset " + std::to_string(frame.offset) +
                                         " no longer hold the frame found at open");
        };
        return streams;
    }

private:
    // The APS and IMU words of [begin, end) into words, with the times the
    // event decoder gives them.
    static void walkWords(SourceWindow& window, uint64_t begin, uint64_t end, DavisWords& words) {
        uint64_t time = 0;
        bool started = false;
        for (uint64_t offset = begin; offset < end;) {
            size_t avail = 0;
            const uint8_t* p = window.at(offset, size_t(std::min<uint64_t>(end - offset, 1 << 16)), avail);
            const size_t records = size_t(std::min<uint64_t>(avail, end - offset) / 8);
            if (records == 0) break;
            for (size_t k = 0; k < records; ++k, p += 8) {
                const uint32_t address = be32(p);
                const uint32_t raw = be32(p + 4);
                if (!started) {
                    time = raw;
                    started = true;
                } else {
                    const int64_t step = int32_t(raw - uint32_t(time));
                    time = step < 0 && uint64_t(-step) > time ? 0 : uint64_t(int64_t(time) + step);
                }
                words.word(address, time, offset + uint64_t(k) * 8);
            }
            offset += uint64_t(records) * 8;
        }
    }

    // jAER's IMU scales from the header's preferences (ImuControl: keys
    // ImuAccelScale / IMU.AccelScale and ImuGyroScale / IMU.GyroScale, the
    // enums ImuAccelScale and ImuGyroScale); without them its defaults, 8 g
    // and 1000 deg/s.
    void imuScaleOf(const std::string& line) {
        const size_t key = line.find("key=\"");
        if (key == std::string::npos) return;
        const size_t keyEnd = line.find('"', key + 5);
        const size_t value = line.find("value=\"", keyEnd);
        if (keyEnd == std::string::npos || value == std::string::npos) return;
        const std::string name = line.substr(key + 5, keyEnd - key - 5);
        const std::string v = line.substr(value + 7, line.find('"', value + 7) - value - 7);
        auto endsWith = [&name](const char* tail) {
            const size_t n = std::strlen(tail);
            return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
        };
        if (endsWith("ImuAccelScale") || endsWith("IMU.AccelScale")) {
            static const std::pair<const char*, float> kAccel[] = {{"ImuAccelScaleG2", 16384.f},
                                                                   {"ImuAccelScaleG4", 8192.f},
                                                                   {"ImuAccelScaleG8", 4096.f},
                                                                   {"ImuAccelScaleG16", 2048.f}};
            for (const auto& [n, lsb] : kAccel)
                if (v == n) accelLsbPerG_ = lsb;
        } else if (endsWith("ImuGyroScale") || endsWith("IMU.GyroScale")) {
            static const std::pair<const char*, float> kGyro[] = {{"GyroFullScaleDegPerSec250", 131.f},
                                                                  {"GyroFullScaleDegPerSec500", 63.5f},
                                                                  {"GyroFullScaleDegPerSec1000", 32.8f},
                                                                  {"GyroFullScaleDegPerSec2000", 16.4f}};
            for (const auto& [n, lsb] : kGyro)
                if (v == n) gyroLsbPerDps_ = lsb;
        }
    }

    // The records up to max from the state on, each to take(time, trigger,
    // x, y, p), x and y as shown; what is skipped is counted.
    template <AedatChip kChip, typename Take>
    size_t walkAs(size_t max, Take&& take) {
        size_t n = 0;
        uint64_t time = time_, lowest = lowest_, skippedAps = 0, outside = 0;
        const uint32_t width = width_, height = height_;
        while (n < max && offset_ < dataEnd_) {
            size_t avail = 0;
            const uint8_t* p = window_.at(offset_, size_t(std::min<uint64_t>(dataEnd_ - offset_, 1 << 16)), avail);
            const size_t records = size_t(std::min<uint64_t>(avail, dataEnd_ - offset_) / 8);
            if (records > 0 && !started_) {
                // The first record's time as it stands: a step from it.
                time = be32(p + 4);
                started_ = true;
            }
            const uint8_t* const begin = p;
            const uint8_t* const stop = p + records * 8;
            // Stops at max records taken; the words skipped after the last
            // stay for the next call.
            for (; p < stop; p += 8) {
                const uint32_t address = be32(p);
                const uint32_t raw = be32(p + 4);
                const int64_t step = int32_t(raw - uint32_t(time));
                time = step < 0 && uint64_t(-step) > time ? 0 : uint64_t(int64_t(time) + step);
                lowest = std::min(lowest, time);
                uint32_t x, y;
                uint8_t polarity;
                if constexpr (kChip == AedatChip::Dvs128) {
                    // Bit 15 (sync) or bit 31 marks a special event.
                    if (address & 0x80008000u) {
                        take(time, true, 0, 0, 1);
                        if (++n == max) break;
                        continue;
                    }
                    x = (address >> 1) & 0x7f;
                    y = (address >> 8) & 0x7f;
                    polarity = uint8_t(~address & 1);  // bit 0 set is an OFF event
                } else {
                    if (address & 0x80000000u) {
                        ++skippedAps;
                        continue;
                    }
                    const uint32_t kind = address & 0xc00u;
                    if (kChip == AedatChip::Davis ? (kind & 0x400u) != 0
                                                  : kChip == AedatChip::DavisColor && kind == 0x400u) {
                        take(time, true, 0, 0, 1);
                        if (++n == max) break;
                        continue;
                    }
                    x = (address >> 12) & 0x3ff;
                    y = (address >> 22) & 0x1ff;
                    polarity = uint8_t((address >> 11) & 1);
                }
                if (x >= width || y >= height) {
                    ++outside;
                    continue;
                }
                take(time, false, uint16_t(width - 1 - x), uint16_t(height - 1 - y), polarity);
                if (++n == max) break;
            }
            if (p < stop) p += 8;  // the record that made max
            offset_ += uint64_t(p - begin);
            if (p == begin) break;
        }
        time_ = time;
        lowest_ = lowest;
        skippedAps_ += skippedAps;
        outside_ += outside;
        return n;
    }

    template <AedatChip kChip>
    size_t decodeAs(ImportRecord* out, size_t max) {
        return walkAs<kChip>(max,
                             [out, n = size_t(0)](uint64_t t, bool trigger, uint16_t x, uint16_t y, uint8_t p) mutable {
                                 out[n++] = ImportRecord{t, x, y, p, trigger, 0};
                             });
    }

    // Whether a record's address is an event (not a special event, APS or
    // IMU word) on the sensor.
    template <AedatChip kChip>
    static uint32_t notPlainEvent(uint32_t address, uint32_t width, uint32_t height) {
        uint32_t x, y, special;
        if constexpr (kChip == AedatChip::Dvs128) {
            special = (address & 0x80008000u) != 0;
            x = (address >> 1) & 0x7f;
            y = (address >> 8) & 0x7f;
        } else {
            special = kChip == AedatChip::Davis        ? (address & 0x80000400u) != 0
                      : kChip == AedatChip::DavisColor ? (address >> 31 | ((address & 0xc00u) == 0x400u)) != 0
                                                       : (address >> 31) != 0;
            x = (address >> 12) & 0x3ff;
            y = (address >> 22) & 0x1ff;
        }
        return special | (x >= width) | (y >= height);
    }
    // Records counted together when all are events on the sensor whose time
    // steps none back: no branch between them.
    static constexpr size_t kRun = 64;
    // For the kRun records at p (a record before them read already): false
    // when one is not such an event; else the sum of their steps.
    template <AedatChip kChip>
    static bool plainRun(const uint8_t* p, uint32_t width, uint32_t height, uint64_t& steps) {
        uint32_t bad = 0;
        uint64_t sum = 0;
        if constexpr (kChip == AedatChip::Davis || kChip == AedatChip::DavisNoExternal) {
            // y is the top field of an event's address (bit 31 clear) and x
            // the top of the address shifted left by 10: the largest
            // addresses give the largest y and x.
            const uint32_t special = kChip == AedatChip::Davis ? 0x80000400u : 0x80000000u;
            uint32_t highA = 0, highB = 0;
            for (size_t k = 0; k < kRun; ++k) {
                const uint32_t address = be32(p + 8 * k), step = be32(p + 8 * k + 4) - be32(p + 8 * k - 4);
                bad |= (address & special) | (step & 0x80000000u);
                highA = std::max(highA, address);
                highB = std::max(highB, address << 10);
                sum += step;
            }
            steps = sum;
            return bad == 0 && (highB >> 22) < width && (highA >> 22) < height;
        }
        for (size_t k = 0; k < kRun; ++k) {
            const uint32_t address = be32(p + 8 * k), step = be32(p + 8 * k + 4) - be32(p + 8 * k - 4);
            bad |= step >> 31 | notPlainEvent<kChip>(address, width, height);
            sum += step;
        }
        steps = sum;
        return bad == 0;
    }

    // What the scan counts (ScanCounts, but for maxX and maxY: sensorSize
    // takes the chip's size), without the records: as walkAs with the
    // count for take, but runs of plain events (plainRun) at once.
    template <AedatChip kChip>
    size_t countAs(size_t max, ScanCounts& c, uint64_t& firstT) {
        uint64_t runningMax = c.runningMax, events = c.events, triggers = c.triggers, steppedBack = c.steppedBack;
        uint64_t firstEventT = c.firstEventT, lastEventT = c.lastEventT;
        const uint32_t width = width_, height = height_;
        size_t n = 0;
        auto take = [&](uint64_t t, bool trigger, uint16_t, uint16_t, uint8_t) {
            if (n == 0) firstT = t;
            ++n;
            steppedBack += t < runningMax;
            runningMax = std::max(runningMax, t);
            if (trigger) {
                ++triggers;
                return;
            }
            if (events == 0) firstEventT = runningMax;
            lastEventT = runningMax;
            ++events;
        };
        while (n < max && offset_ < dataEnd_) {
            // A run needs the record before it read (its time as the state
            // holds it, not held at zero), no step back pending and room
            // before max.
            if (n > 0 && events > 0 && runningMax <= time_ && max - n >= kRun && offset_ > dataStart_) {
                const uint64_t from = offset_ - 8;
                size_t avail = 0;
                const uint8_t* p = window_.at(from, size_t(std::min<uint64_t>(dataEnd_ - from, 1 << 16)), avail);
                const uint8_t* const stop = p + size_t(std::min<uint64_t>(avail, dataEnd_ - from) / 8) * 8;
                const uint8_t* q = p + 8;
                while (q + 8 * kRun <= stop && max - n >= kRun && be32(q - 4) == uint32_t(time_)) {
                    uint64_t steps = 0;
                    if (!plainRun<kChip>(q, width, height, steps)) break;
                    time_ += steps;
                    runningMax = lastEventT = time_;
                    events += kRun;
                    n += kRun;
                    q += 8 * kRun;
                }
                if (q > p + 8) {
                    offset_ += uint64_t(q - 8 - p);
                    continue;
                }
            }
            // One record at a time (up to a run's worth) where no run is.
            const size_t one = std::min(max - n, n > 0 && events > 0 ? kRun : size_t(1));
            const size_t before = n;
            walkAs<kChip>(one, take);
            if (n == before && offset_ >= dataEnd_) break;
        }
        c = ScanCounts{runningMax, events, triggers, steppedBack, firstEventT, lastEventT, c.maxX, c.maxY};
        return n;
    }

    // The layout and size from the caller's options. False when none given.
    bool assumeLayout(const std::string& named) {
        if (!assumed_.chip.empty()) {
            uint16_t w = 0, h = 0;
            chip_ = aedatChipOf(assumed_.chip, w, h);
            if (chip_ == AedatChip::Unknown)
                throw ImportError("AEDAT 2.0: the chip option \"" + assumed_.chip +
                                  "\" is not a known chip (DVS128, DAVIS240, DAVIS346, DAVIS640)");
            const bool sized = assumed_.width && assumed_.height;
            width_ = sized ? assumed_.width : w;
            height_ = sized ? assumed_.height : h;
            writer_ = "AEDAT 2.0, chip " + assumed_.chip + " (open option)";
        } else if (assumed_.width && assumed_.height) {
            chip_ = AedatChip::Davis;
            width_ = assumed_.width;
            height_ = assumed_.height;
            writer_ = "AEDAT 2.0, DAVIS addresses (open option)";
        } else {
            return false;
        }
        assumedAs_ =
            std::string(named.empty() ? "no chip class in the header" : "unknown chip class \"" + named + "\"") +
            ": read as " + (chip_ == AedatChip::Dvs128 ? "DVS128" : "DAVIS") + " addresses at " +
            std::to_string(width_) + " x " + std::to_string(height_) + " (open options)";
        return true;
    }

    static constexpr uint64_t kSliceTimeBase = uint64_t(1) << 62;
    std::unique_ptr<ByteSource> owned_;  // null in a slice
    SourceWindow window_;
    Aedat2Assumed assumed_;
    std::string assumedAs_;
    bool optionsUnused_ = false;
    AedatChip chip_ = AedatChip::Unknown;
    std::string writer_;
    uint16_t width_ = 0, height_ = 0;
    uint64_t dataStart_ = 0, dataEnd_ = 0, tornBytes_ = 0;
    uint64_t offset_ = 0;
    uint64_t time_ = 0;
    bool started_ = false;
    DecoderState sliceStart_;
    uint64_t lowest_ = 0;  // the lowest time met, for sliceHolds
    uint64_t skippedAps_ = 0;
    uint64_t outside_ = 0;
    float accelLsbPerG_ = 4096.f, gyroLsbPerDps_ = 32.8f;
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
    // Davis346BColor, Davis346redColor, Davis640Color: the colour extractor.
    const size_t k = sizeof "color" - 1;
    if (n.size() >= k && n.compare(n.size() - k, k, "color") == 0) return AedatChip::DavisColor;
    if (n == "davis346zynq") return AedatChip::DavisNoExternal;
    return AedatChip::Davis;
}

bool looksLikeAedat2(const uint8_t* head, size_t n) {
    const size_t k = sizeof kVersionLine - 1;
    return n >= k && std::memcmp(head, kVersionLine, k) == 0;
}

ImportOpened openAedat2Reader(std::unique_ptr<ByteSource> source, std::string& error, const Aedat2Assumed& assumed) {
    auto decoder = std::make_unique<Aedat2Decoder>(std::move(source), assumed);
    try {
        decoder->prepare();
    } catch (const ImportError& e) {
        error = e.what();
        return {};
    }
    const std::string writer = decoder->writer();
    return openImportReader(std::move(decoder), writer, error);
}

}  // namespace brevoxa::format
