// AEDAT 3.1. Polarity events (type 1) of the first source that has any are
// read, with time (eventTSOverflow << 31) | timestamp; special events
// (type 0) of external inputs become trigger pulses; IMU6 events (type 3)
// and grey frame events (type 2) of that source are read in a pass of their
// own at open; every other packet is skipped and counted. The origin is at
// the top left already: no flip.
#include "format/field/aedat3_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "format/field/aedat2_reader.h"

namespace brevoxa::format {

namespace {

constexpr char kVersionLine[] = "#!AER-DAT3.1";
constexpr size_t kMaxHeaderLine = 1 << 20;
constexpr size_t kPacketHeader = 28;
constexpr int32_t kMaxEventSize = 1 << 26;
constexpr int16_t kSpecialType = 0;
constexpr int16_t kPolarityType = 1;
// The event types of libcaer's caer_default_event_types, as the AEDAT 3.1
// description numbers them.
constexpr int16_t kFrameType = 2;
constexpr int16_t kImu6Type = 3;
// An IMU6 event: info, timestamp, accelerometer x y z (g), gyroscope x y z
// (deg/s), temperature (deg C). A frame event: info (bit 0 valid, bits 1-3
// colour channels), the start and end of frame and of exposure, lengthX,
// lengthY, positionX, positionY, then lengthX x lengthY x channels 16-bit
// samples, row after row from the top.
constexpr int32_t kImu6Bytes = 36;
constexpr int32_t kFrameHeaderBytes = 36;

int32_t le32(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
int16_t le16(const uint8_t* p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }
float lef32(const uint8_t* p) {
    const uint32_t bits = uint32_t(le32(p));
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
uint64_t timeOf(uint32_t overflow, const uint8_t* p) {
    return uint64_t(overflow) << 31 | (uint32_t(le32(p)) & 0x7fffffffu);
}

// A frame event's shape, when its header holds one this reader shows.
enum class FrameShape { Grey, Colour, Lying };
FrameShape frameShape(const uint8_t* e, int32_t eventSize, int32_t& width, int32_t& height) {
    const uint32_t channels = (uint32_t(le32(e)) >> 1) & 7;
    width = le32(e + 20);
    height = le32(e + 24);
    if (width < 1 || height < 1 || width > int32_t(kMaxFrameSide) || height > int32_t(kMaxFrameSide))
        return FrameShape::Lying;
    if (uint64_t(width) * uint64_t(height) * 2 * std::max(channels, 1u) + kFrameHeaderBytes > uint64_t(eventSize))
        return FrameShape::Lying;
    return channels == 1 ? FrameShape::Grey : FrameShape::Colour;
}

// Special event types that are external input edges: rising/falling/pulse
// of input 0, 1, 2 and of the generator. id is the input.
bool specialTrigger(uint32_t type, int16_t& p, int16_t& id) {
    switch (type) {
        case 2: p = 1, id = 0; return true;  // input 0 rising edge
        case 3: p = 0, id = 0; return true;  // falling edge
        case 4: p = 1, id = 0; return true;  // pulse
        case 6: p = 1, id = 1; return true;
        case 7: p = 0, id = 1; return true;
        case 8: p = 1, id = 1; return true;
        case 9: p = 1, id = 2; return true;
        case 10: p = 0, id = 2; return true;
        case 11: p = 1, id = 2; return true;
        case 12: p = 1, id = 3; return true;  // generator rising edge
        case 13: p = 0, id = 3; return true;
        default: return false;
    }
}

class Aedat3Decoder final : public ImportDecoder {
public:
    explicit Aedat3Decoder(std::unique_ptr<ByteSource> source) : source_(std::move(source)), window_(*source_) {}

    void prepare() {
        uint64_t offset = 0;
        bool first = true, ended = false;
        while (!ended) {
            size_t avail = 0;
            const uint8_t* p = window_.at(offset, kMaxHeaderLine, avail);
            if (!p || p[0] != '#')
                throw ImportError("AEDAT 3.1: the header ends at byte offset " + std::to_string(offset) +
                                  " without a #!END-HEADER line");
            const size_t look = std::min(avail, kMaxHeaderLine);
            const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p, '\n', look));
            if (!lf)
                throw ImportError("AEDAT 3.1: header line at byte offset " + std::to_string(offset) +
                                  (offset + avail >= window_.size() ? " is cut short" : " has no line end"));
            std::string line(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(lf));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (first && line != kVersionLine)
                throw ImportError("AEDAT 3.1: the first line is not " + std::string(kVersionLine));
            first = false;
            if (line == "#!END-HEADER") ended = true;
            // "#Source 1: DAVIS240C": the first source names the sensor.
            if (line.rfind("#Source ", 0) == 0 && sourceName_.empty()) {
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    sourceName_ = line.substr(colon + 1);
                    sourceName_.erase(0, sourceName_.find_first_not_of(" \t"));
                }
            }
            offset += uint64_t(lf - p) + 1;
        }
        if (!sourceName_.empty()) knownSize_ = aedatChipOf(sourceName_, width_, height_) != AedatChip::Unknown;
        dataStart_ = offset;
        restart(DecoderState{offset, 0, 0, 0});
    }

    const std::string& sourceName() const { return sourceName_; }

    // The IMU6 and frame packets of the source read (or, without polarity
    // events, the first source that has either), walked from the first
    // packet to where the scan stopped.
    std::unique_ptr<ImportStreams> scanStreams(std::vector<std::string>& notes) override {
        if (!sidePackets_) return nullptr;
        auto streams = std::make_unique<ImportStreams>();
        const uint64_t total = std::min<uint64_t>(window_.size(), stopAt_);
        int32_t source = chosen_;
        uint64_t invalid = 0, colour = 0, lying = 0, tornImu = 0, otherSource = 0;
        for (uint64_t at = dataStart_; at < total && total - at >= kPacketHeader;) {
            size_t avail = 0;
            const uint8_t* h = window_.at(at, kPacketHeader, avail);
            const int16_t type = le16(h), from = le16(h + 2);
            const int32_t size = le32(h + 4), number = le32(h + 20);
            const uint32_t overflow = uint32_t(le32(h + 12));
            // The scan has checked every header up to here.
            if (size <= 0 || number < 0) break;
            const uint64_t start = at + kPacketHeader;
            const uint64_t count = std::min<uint64_t>(uint64_t(number), (total - start) / uint64_t(size));
            at = start + uint64_t(number) * uint64_t(size);
            const bool side = type == kImu6Type || type == kFrameType;
            if (!side) continue;
            if (source < 0) source = from;
            if (from != source) {
                ++otherSource;
                continue;
            }
            if (type == kImu6Type && size < kImu6Bytes) {
                tornImu += count;
                continue;
            }
            if (type == kFrameType && size < kFrameHeaderBytes) {
                lying += count;
                continue;
            }
            for (uint64_t k = 0; k < count; ++k) {
                const uint64_t e = start + k * uint64_t(size);
                const uint8_t* p = window_.at(e, size_t(type == kImu6Type ? kImu6Bytes : kFrameHeaderBytes), avail);
                if (!(le32(p) & 1)) {
                    ++invalid;
                    continue;
                }
                if (type == kImu6Type) {
                    streams->imu.push_back(ImuSample{timeOf(overflow, p + 4), lef32(p + 8), lef32(p + 12),
                                                     lef32(p + 16), lef32(p + 20), lef32(p + 24), lef32(p + 28),
                                                     lef32(p + 32)});
                    continue;
                }
                int32_t width = 0, height = 0;
                switch (frameShape(p, size, width, height)) {
                    case FrameShape::Lying: ++lying; continue;
                    case FrameShape::Colour: ++colour; continue;
                    case FrameShape::Grey: break;
                }
                FrameInfo f{};
                f.exposureStart = timeOf(overflow, p + 12);
                f.exposureEnd = std::max(timeOf(overflow, p + 16), f.exposureStart);
                // As DV stamps a frame: the middle of its exposure.
                f.t = f.exposureStart + (f.exposureEnd - f.exposureStart) / 2;
                f.width = uint16_t(width);
                f.height = uint16_t(height);
                f.bytesPerPixel = 2;
                f.offset = e;
                f.size = uint64_t(size);
                streams->frames.push_back(f);
            }
        }
        auto byTime = [](const auto& a, const auto& b) { return a.t < b.t; };
        std::stable_sort(streams->imu.begin(), streams->imu.end(), byTime);
        std::stable_sort(streams->frames.begin(), streams->frames.end(), byTime);
        if (otherSource)
            notes.push_back(std::to_string(otherSource) + " IMU or frame packets of other sources skipped");
        if (invalid) notes.push_back(std::to_string(invalid) + " invalid IMU or frame events skipped");
        if (tornImu) notes.push_back(std::to_string(tornImu) + " IMU6 events shorter than 36 bytes skipped");
        if (lying)
            notes.push_back(std::to_string(lying) + " frame events whose size does not fit their event size skipped");
        if (colour) notes.push_back(std::to_string(colour) + " colour frames skipped (grey frames are read)");
        const ByteSource& bytes = *source_;
        streams->readPixels = [&bytes](const FrameInfo& frame, std::vector<uint8_t>& pixels) {
            uint8_t head[kFrameHeaderBytes];
            int32_t width = 0, height = 0;
            if (!bytes.readAt(frame.offset, head, sizeof head) ||
                frameShape(head, int32_t(frame.size), width, height) != FrameShape::Grey || width != frame.width ||
                height != frame.height)
                throw std::runtime_error("AEDAT 3.1: the frame event at byte offset " + std::to_string(frame.offset) +
                                         " changed after the file was opened");
            pixels.resize(size_t(width) * size_t(height) * 2);
            if (!bytes.readAt(frame.offset + kFrameHeaderBytes, pixels.data(), pixels.size()))
                throw std::runtime_error("AEDAT 3.1: cannot read the frame at byte offset " +
                                         std::to_string(frame.offset));
        };
        return streams;
    }

    // State: offset; a = events left in the current packet; b = its event
    // size, type and source; c = its overflow, and the chosen source + 1
    // in the high half.
    void restart(const DecoderState& s) override {
        offset_ = s.offset;
        left_ = s.a;
        eventSize_ = uint32_t(s.b);
        type_ = int16_t(uint16_t(s.b >> 32));
        source_id_ = int16_t(uint16_t(s.b >> 48));
        overflow_ = uint32_t(s.c);
        chosen_ = int32_t(s.c >> 32) - 1;
    }
    DecoderState state() const override {
        DecoderState s;
        s.offset = offset_;
        s.a = left_;
        s.b = uint64_t(eventSize_) | uint64_t(uint16_t(type_)) << 32 | uint64_t(uint16_t(source_id_)) << 48;
        s.c = uint64_t(overflow_) | uint64_t(uint32_t(chosen_ + 1)) << 32;
        return s;
    }

    size_t decode(ImportRecord* out, size_t max) override {
        size_t n = 0;
        const uint64_t total = window_.size();
        while (n < max) {
            if (left_ == 0 && !nextPacket(total)) break;
            const bool polarity = type_ == kPolarityType && source_id_ == chosen_;
            const bool special = type_ == kSpecialType && source_id_ == chosen_;
            if (!polarity && !special) {
                // Skipped whole: nothing of it is read.
                offset_ += left_ * eventSize_;
                left_ = 0;
                continue;
            }
            size_t avail = 0;
            const uint8_t* p = window_.at(offset_, size_t(std::min<uint64_t>(left_ * 8, 1 << 16)), avail);
            const size_t events = size_t(std::min<uint64_t>(avail / 8, left_));
            size_t k = 0;
            for (; k < events && n < max; ++k, p += 8) {
                const uint32_t data = uint32_t(le32(p));
                const uint64_t t = uint64_t(overflow_) << 31 | (uint32_t(le32(p + 4)) & 0x7fffffffu);
                if (!(data & 1)) {
                    ++invalid_;
                    continue;
                }
                ImportRecord& r = out[n];
                r.t = t;
                if (special) {
                    int16_t edge = 0, id = 0;
                    if (!specialTrigger((data >> 1) & 0x7f, edge, id)) {
                        ++otherSpecial_;
                        continue;
                    }
                    r.trigger = true;
                    r.p = uint8_t(edge);
                    r.id = id;
                    r.x = r.y = 0;
                    ++n;
                    continue;
                }
                r.trigger = false;
                r.id = 0;
                r.p = uint8_t((data >> 1) & 1);
                r.y = uint16_t((data >> 2) & 0x7fff);
                r.x = uint16_t((data >> 17) & 0x7fff);
                if (knownSize_ && (r.x >= width_ || r.y >= height_)) {
                    ++outside_;
                    continue;
                }
                ++n;
            }
            offset_ += uint64_t(k) * 8;
            left_ -= k;
        }
        return n;
    }

    bool sensorSize(bool any, uint16_t maxX, uint16_t maxY, uint16_t& width, uint16_t& height,
                    std::string& error) override {
        if (knownSize_) {
            width = width_;
            height = height_;
            return true;
        }
        if (!any) {
            error = "AEDAT 3.1: no polarity events, and the source \"" + sourceName_ + "\" names no known sensor size";
            return false;
        }
        width = uint16_t(std::min(65535, maxX + 1));
        height = uint16_t(std::min(65535, maxY + 1));
        return true;
    }

    std::string notes() const override {
        std::string s;
        auto add = [&s](const std::string& part) { s += (s.empty() ? "" : "; ") + part; };
        if (skippedPackets_) add(std::to_string(skippedPackets_) + " packets of other types or sources skipped");
        if (invalid_) add(std::to_string(invalid_) + " invalid events skipped");
        if (otherSpecial_) add(std::to_string(otherSpecial_) + " special events other than external inputs skipped");
        if (outside_) add(std::to_string(outside_) + " events outside the sensor skipped");
        if (!torn_.empty()) add(torn_);
        if (!knownSize_) add("sensor size from the events");
        return s;
    }

private:
    // Reads the packet header at offset_. False at the end of the data (a
    // torn header or packet keeps what is whole); throws on a header that
    // cannot be right.
    bool nextPacket(uint64_t total) {
        if (offset_ >= total || offset_ >= stopAt_) return false;
        if (total - offset_ < kPacketHeader) {
            torn_ = "torn packet header at byte offset " + std::to_string(offset_) + " dropped";
            offset_ = total;
            return false;
        }
        size_t avail = 0;
        const uint8_t* h = window_.at(offset_, kPacketHeader, avail);
        const int16_t type = le16(h);
        const int16_t source = le16(h + 2);
        const int32_t size = le32(h + 4);
        const int32_t overflow = le32(h + 12);
        const int32_t number = le32(h + 20);
        const int32_t valid = le32(h + 24);
        auto bad = [&](const std::string& what) {
            throw ImportError("AEDAT 3.1: packet at byte offset " + std::to_string(offset_) + ": " + what);
        };
        if (type < 0) bad("negative event type " + std::to_string(type));
        if (size <= 0 || size > kMaxEventSize) bad("event size " + std::to_string(size));
        if (number < 0) bad("negative event number " + std::to_string(number));
        if (valid < 0 || valid > number) bad("valid count " + std::to_string(valid) + " of " + std::to_string(number));
        if (overflow < 0) bad("negative timestamp overflow " + std::to_string(overflow));
        if ((type == kPolarityType || type == kSpecialType) && size != 8)
            bad("event size " + std::to_string(size) + " of type " + std::to_string(type) + ", not 8");
        const uint64_t start = offset_ + kPacketHeader;
        uint64_t count = uint64_t(number);
        if (uint64_t(number) * uint64_t(size) > total - start) {
            count = (total - start) / uint64_t(size);
            torn_ = "torn last packet at byte offset " + std::to_string(offset_) + ": " + std::to_string(count) +
                    " of " + std::to_string(number) + " events kept";
        }
        if ((type == kPolarityType || type == kSpecialType) && chosen_ < 0) chosen_ = source;
        if (type == kImu6Type || type == kFrameType) sidePackets_ = true;
        // IMU6 and frame packets are the side pass's to count.
        if (!((type == kPolarityType || type == kSpecialType) && source == chosen_) && type != kImu6Type &&
            type != kFrameType)
            ++skippedPackets_;
        offset_ = start;
        left_ = count;
        eventSize_ = uint32_t(size);
        type_ = type;
        source_id_ = source;
        overflow_ = uint32_t(overflow);
        if (count < uint64_t(number)) stopAt_ = start + count * uint64_t(size);
        return true;
    }

    std::unique_ptr<ByteSource> source_;
    SourceWindow window_;
    uint64_t dataStart_ = 0;
    bool sidePackets_ = false;  // the scan met IMU6 or frame packets
    std::string sourceName_;
    bool knownSize_ = false;
    uint16_t width_ = 0, height_ = 0;
    uint64_t offset_ = 0;
    uint64_t left_ = 0;
    uint32_t eventSize_ = 0;
    int16_t type_ = 0;
    int16_t source_id_ = 0;
    uint32_t overflow_ = 0;
    int32_t chosen_ = -1;
    uint64_t stopAt_ = ~uint64_t(0);  // the end of a torn last packet
    uint64_t skippedPackets_ = 0, invalid_ = 0, otherSpecial_ = 0, outside_ = 0;
    std::string torn_;
};

}  // namespace

bool looksLikeAedat3(const uint8_t* head, size_t n) {
    const size_t k = sizeof kVersionLine - 1;
    return n >= k && std::memcmp(head, kVersionLine, k) == 0;
}

ImportOpened openAedat3Reader(std::unique_ptr<ByteSource> source, std::string& error) {
    auto decoder = std::make_unique<Aedat3Decoder>(std::move(source));
    try {
        decoder->prepare();
    } catch (const ImportError& e) {
        error = e.what();
        return {};
    }
    const std::string writer = "AEDAT 3.1" + (decoder->sourceName().empty() ? "" : ", source " + decoder->sourceName());
    return openImportReader(std::move(decoder), writer, error);
}

}  // namespace brevoxa::format
