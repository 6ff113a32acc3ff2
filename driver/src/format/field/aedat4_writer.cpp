// AEDAT 4.0 writer, and its entry in the simulator control API.
#include "format/field/aedat4_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "brevoxa_sim/sim.h"
#include "events_generated.h"
#include "file_data_table_generated.h"
#include "format/own/format_writer.h"
#include "frame_generated.h"
#include "imus_generated.h"
#include "ioheader_generated.h"
#include "triggers_generated.h"

namespace brevoxa::format {

namespace fb = brevoxa::aedat4::fb;
using aedat4::Codec;

namespace {

int32_t compressionCode(Codec codec) {
    switch (codec) {
        case Codec::None: return int32_t(aedat4::Compression::None);
        case Codec::Lz4: return int32_t(aedat4::Compression::Lz4);
        case Codec::Zstd: return int32_t(aedat4::Compression::Zstd);
    }
    return 0;
}

const char* compressionText(Codec codec) {
    switch (codec) {
        case Codec::None: return "NONE";
        case Codec::Lz4: return "LZ4";
        case Codec::Zstd: return "ZSTD";
    }
    return "NONE";
}

std::string streamNode(int id, const char* compression, const char* output, const char* description, const char* type,
                       const std::string& info) {
    const std::string path = "/mainloop/Recorder/outInfo/" + std::to_string(id) + "/";
    return "        <node name=\"" + std::to_string(id) + "\" path=\"" + path + "\">\n" +
           "            <attr key=\"compression\" type=\"string\">" + compression + "</attr>\n" +
           "            <attr key=\"originalModuleName\" type=\"string\">brevoxa</attr>\n" +
           "            <attr key=\"originalOutputName\" type=\"string\">" + output + "</attr>\n" +
           "            <attr key=\"typeDescription\" type=\"string\">" + description + "</attr>\n" +
           "            <attr key=\"typeIdentifier\" type=\"string\">" + type + "</attr>\n" +
           "            <node name=\"info\" path=\"" + path + "info/\">\n" + info +
           "                <attr key=\"source\" type=\"string\">brevoxa</attr>\n" +
           "                <attr key=\"tsOffset\" type=\"long\">0</attr>\n" + "            </node>\n" +
           "        </node>\n";
}

}  // namespace

Aedat4Writer::Aedat4Writer(const std::string& path, uint16_t width, uint16_t height, Codec codec,
                           size_t eventsPerPacket)
    : path_(path),
      width_(width),
      height_(height),
      codec_(codec),
      eventsPerPacket_(std::max<size_t>(1, eventsPerPacket)) {
    if (width == 0 || height == 0 || width > 32767 || height > 32767)
        throw std::runtime_error("AEDAT 4.0 sensor size must be 1..32767 by 1..32767, not " + std::to_string(width) +
                                 " x " + std::to_string(height));
    // Refused like the brevoxa writer: a NUL byte (fopen would create the
    // name cut there), a FIFO (it would block) or a device.
    std::string error;
    const int fd = openRegularForWriting(path, error);
    if (fd < 0) throw std::runtime_error("cannot create " + printablePath(path) + ": " + error);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot create " + printablePath(path) + ": " + error);
    }
    std::vector<uint8_t> header = headerBytes(-1);
    headerSize_ = header.size();
    writeAll(aedat4::kHeaderLine, aedat4::kHeaderLineSize);
    uint32_t length = uint32_t(header.size());
    writeAll(&length, 4);
    writeAll(header.data(), header.size());
}

Aedat4Writer::~Aedat4Writer() {
    if (file_) std::fclose(file_);
}

std::vector<uint8_t> Aedat4Writer::headerBytes(int64_t tablePosition) const {
    const char* compression = compressionText(codec_.codec());
    const std::string size = "                <attr key=\"sizeX\" type=\"int\">" + std::to_string(width_) +
                             "</attr>\n                <attr key=\"sizeY\" type=\"int\">" + std::to_string(height_) +
                             "</attr>\n";
    const std::string xml =
        "<dv version=\"2.0\">\n    <node name=\"outInfo\" path=\"/mainloop/Recorder/outInfo/\">\n" +
        streamNode(0, compression, "events", "Array of events (polarity ON/OFF).", "EVTS", size) +
        streamNode(1, compression, "triggers", "External triggers and special signals.", "TRIG", "") +
        streamNode(2, compression, "imu", "Inertial Measurement Unit data samples.", "IMUS", "") +
        streamNode(3, compression, "frames", "Standard frame (8-bit image).", "FRME", size) + "    </node>\n</dv>\n";
    flatbuffers::FlatBufferBuilder builder(xml.size() + 128);
    builder.ForceDefaults(true);  // the same layout whatever the table position
    auto info = builder.CreateString(xml);
    builder.Finish(
        fb::CreateIOHeader(builder, fb::CompressionType(compressionCode(codec_.codec())), tablePosition, info),
        fb::IOHeaderIdentifier());
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

void Aedat4Writer::fail(const std::string& what) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    throw std::runtime_error(what);
}

void Aedat4Writer::writeAll(const void* data, size_t size) {
    if (!file_) throw std::runtime_error("AEDAT 4.0 writer of " + path_ + " is closed");
    if (size && std::fwrite(data, 1, size, file_) != size) fail("cannot write " + path_ + ": " + std::strerror(errno));
    offset_ += size;
}

void Aedat4Writer::addEvents(const Event2D* events, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Event2D& e = events[i];
        if (e.x > 32767 || e.y > 32767)
            throw std::runtime_error("AEDAT 4.0 holds x and y up to 32767, not " + std::to_string(e.x) + ", " +
                                     std::to_string(e.y));
        if (e.t > uint64_t(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error("AEDAT 4.0 holds times up to 2^63-1 us");
        events_.push_back(e);
        if (events_.size() >= eventsPerPacket_) flushEvents();
    }
}

void Aedat4Writer::addTrigger(const EventTriggerIn& trigger) {
    if (trigger.id != 0 && trigger.id != 1)
        throw std::runtime_error("AEDAT 4.0 holds trigger channels 0 (external input) and 1 (generator), not " +
                                 std::to_string(trigger.id));
    if (trigger.t > uint64_t(std::numeric_limits<int64_t>::max()))
        throw std::runtime_error("AEDAT 4.0 holds times up to 2^63-1 us");
    triggers_.push_back(trigger);
}

void Aedat4Writer::addImu(const ImuSample* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (samples[i].t > uint64_t(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error("AEDAT 4.0 holds times up to 2^63-1 us");
        imu_.push_back(samples[i]);
        if (imu_.size() >= kAedat4ImuPerPacket) flushImu();
    }
}

void Aedat4Writer::addFrame(const FrameInfo& frame, const uint8_t* pixels) {
    if (frame.width < 1 || frame.height < 1 || frame.width > kMaxFrameSide || frame.height > kMaxFrameSide ||
        (frame.bytesPerPixel != 1 && frame.bytesPerPixel != 2))
        throw std::runtime_error("AEDAT 4.0 holds grey frames of 8 or 16-bit samples up to 32767 x 32767, not " +
                                 std::to_string(frame.width) + " x " + std::to_string(frame.height) + " of " +
                                 std::to_string(frame.bytesPerPixel) + " bytes");
    for (uint64_t t : {frame.t, frame.exposureStart, frame.exposureEnd})
        if (t > uint64_t(std::numeric_limits<int64_t>::max()))
            throw std::runtime_error("AEDAT 4.0 holds times up to 2^63-1 us");
    const size_t bytes = size_t(frame.width) * frame.height * frame.bytesPerPixel;
    flatbuffers::FlatBufferBuilder builder(bytes + 256);
    // The frame's start and end are not kept apart from its exposure: the
    // exposure stands for both.
    auto data = builder.CreateVector(pixels, bytes);
    builder.FinishSizePrefixed(
        fb::CreateFrame(builder, int64_t(frame.t), int64_t(frame.exposureStart), int64_t(frame.exposureEnd),
                        int64_t(frame.exposureStart), int64_t(frame.exposureEnd),
                        frame.bytesPerPixel == 2 ? fb::FrameFormat_GRAY_16 : fb::FrameFormat_GRAY_8,
                        int16_t(frame.width), int16_t(frame.height), 0, 0, data),
        fb::FrameIdentifier());
    writePacket(3, builder.GetBufferPointer(), builder.GetSize(), 1, int64_t(frame.t), int64_t(frame.t));
}

void Aedat4Writer::flushImu() {
    if (imu_.empty()) return;
    flatbuffers::FlatBufferBuilder builder(imu_.size() * 64 + 64);
    // Every field written, so a -0.0 reads back as -0.0.
    builder.ForceDefaults(true);
    std::vector<flatbuffers::Offset<fb::Imu>> records;
    records.reserve(imu_.size());
    for (const ImuSample& s : imu_)
        records.push_back(fb::CreateImu(builder, int64_t(s.t), s.temperature, s.ax, s.ay, s.az, s.gx, s.gy, s.gz));
    builder.FinishSizePrefixed(fb::CreateImuPacket(builder, builder.CreateVector(records)), fb::ImuPacketIdentifier());
    writePacket(2, builder.GetBufferPointer(), builder.GetSize(), int64_t(imu_.size()), int64_t(imu_.front().t),
                int64_t(imu_.back().t));
    imu_.clear();
}

void Aedat4Writer::writePacket(int32_t stream, const uint8_t* data, size_t size, int64_t elements, int64_t tStart,
                               int64_t tEnd) {
    codec_.compress(data, size, compressed_);
    if (compressed_.size > size_t(std::numeric_limits<int32_t>::max())) fail("AEDAT 4.0 packet too large");
    // The table gives the payload's offset, after the header.
    table_.push_back({int64_t(offset_) + 8, stream, int32_t(compressed_.size), elements, tStart, tEnd});
    int32_t header[2] = {stream, int32_t(compressed_.size)};
    writeAll(header, 8);
    writeAll(compressed_.data.get(), compressed_.size);
}

void Aedat4Writer::flushEvents() {
    if (events_.empty()) return;
    // The pulses up to the packet's last event go before it, so a reader
    // walking the file meets each pulse before the events after it; later
    // ones wait for the packet they precede.
    std::stable_sort(triggers_.begin(), triggers_.end(),
                     [](const EventTriggerIn& a, const EventTriggerIn& b) { return a.t < b.t; });
    const uint64_t last = events_.back().t;
    const auto later = std::partition_point(triggers_.begin(), triggers_.end(),
                                            [last](const EventTriggerIn& t) { return t.t <= last; });
    std::vector<EventTriggerIn> waiting(later, triggers_.end());
    triggers_.erase(later, triggers_.end());
    flushTriggers();
    triggers_ = std::move(waiting);
    flushImu();
    flatbuffers::FlatBufferBuilder builder(events_.size() * 16 + 64);
    fb::Event* out = nullptr;
    auto vector = builder.CreateUninitializedVectorOfStructs(events_.size(), &out);
    for (size_t i = 0; i < events_.size(); ++i) {
        const Event2D& e = events_[i];
        out[i] = fb::Event(int64_t(e.t), int16_t(e.x), int16_t(e.y), e.p != 0);
    }
    builder.FinishSizePrefixed(fb::CreateEventPacket(builder, vector), fb::EventPacketIdentifier());
    writePacket(0, builder.GetBufferPointer(), builder.GetSize(), int64_t(events_.size()), int64_t(events_.front().t),
                int64_t(events_.back().t));
    events_.clear();
}

void Aedat4Writer::flushTriggers() {
    if (triggers_.empty()) return;
    std::stable_sort(triggers_.begin(), triggers_.end(),
                     [](const EventTriggerIn& a, const EventTriggerIn& b) { return a.t < b.t; });
    flatbuffers::FlatBufferBuilder builder(triggers_.size() * 24 + 64);
    std::vector<flatbuffers::Offset<fb::Trigger>> records;
    records.reserve(triggers_.size());
    for (const EventTriggerIn& t : triggers_) {
        fb::TriggerType type = t.id == 0 ? (t.p ? fb::TriggerType_EXTERNAL_SIGNAL_RISING_EDGE
                                                : fb::TriggerType_EXTERNAL_SIGNAL_FALLING_EDGE)
                                         : (t.p ? fb::TriggerType_EXTERNAL_GENERATOR_RISING_EDGE
                                                : fb::TriggerType_EXTERNAL_GENERATOR_FALLING_EDGE);
        records.push_back(fb::CreateTrigger(builder, int64_t(t.t), type));
    }
    builder.FinishSizePrefixed(fb::CreateTriggerPacket(builder, builder.CreateVector(records)),
                               fb::TriggerPacketIdentifier());
    writePacket(1, builder.GetBufferPointer(), builder.GetSize(), int64_t(triggers_.size()),
                int64_t(triggers_.front().t), int64_t(triggers_.back().t));
    triggers_.clear();
}

void Aedat4Writer::finish(bool withTable) {
    if (!file_) return;
    flushEvents();
    flushTriggers();
    flushImu();
    if (withTable) {
        const int64_t tablePosition = int64_t(offset_);
        flatbuffers::FlatBufferBuilder builder(table_.size() * 64 + 64);
        builder.ForceDefaults(true);
        std::vector<flatbuffers::Offset<fb::FileDataDefinition>> entries;
        entries.reserve(table_.size());
        for (const TableEntry& e : table_) {
            fb::PacketHeader info(e.stream, e.size);
            entries.push_back(fb::CreateFileDataDefinition(builder, e.offset, &info, e.elements, e.tStart, e.tEnd));
        }
        builder.FinishSizePrefixed(fb::CreateFileDataTable(builder, builder.CreateVector(entries)),
                                   fb::FileDataTableIdentifier());
        codec_.compress(builder.GetBufferPointer(), builder.GetSize(), compressed_);
        writeAll(compressed_.data.get(), compressed_.size);
        std::vector<uint8_t> header = headerBytes(tablePosition);
        if (header.size() != headerSize_) fail("AEDAT 4.0 header changed size");
        if (std::fseek(file_, long(aedat4::kHeaderLineSize + 4), SEEK_SET) != 0 ||
            std::fwrite(header.data(), 1, header.size(), file_) != header.size())
            fail("cannot write " + path_ + ": " + std::strerror(errno));
    }
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

}  // namespace brevoxa::format

namespace brevoxa_sim {

void writeAedat4Recording(const std::string& path, const FixtureRecording& recording, Aedat4Compression compression) {
    using brevoxa::format::aedat4::Codec;
    Codec codec = compression == Aedat4Compression::Zstd   ? Codec::Zstd
                  : compression == Aedat4Compression::None ? Codec::None
                                                           : Codec::Lz4;
    brevoxa::format::Aedat4Writer writer(path, recording.width, recording.height, codec);
    // Pulses first: each is then written before the event packets after it.
    for (const EventTriggerIn& trigger : recording.triggers) writer.addTrigger(trigger);
    writer.addEvents(recording.events.data(), recording.events.size());
    writer.finish(recording.withFooter);
}

}  // namespace brevoxa_sim
