// Writing events and trigger pulses as an AEDAT 4.0 file: stream 0 events
// (EVTS, with the sensor size), stream 1 triggers (TRIG), stream 2 IMU
// samples (IMUS), stream 3 frames (FRME, one frame a packet, as DV writes
// them), packets compressed with LZ4 or zstd frames (or not), and the file
// data table at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "format/field/aedat4_packets.h"
#include "format/side_streams.h"

namespace brevoxa::format {

constexpr size_t kAedat4EventsPerPacket = 10000;
constexpr size_t kAedat4ImuPerPacket = 1000;

class Aedat4Writer {
public:
    // Creates or truncates the file and writes the header; throws
    // std::runtime_error when it cannot or when the size does not fit.
    Aedat4Writer(const std::string& path, uint16_t width, uint16_t height, aedat4::Codec codec,
                 size_t eventsPerPacket = kAedat4EventsPerPacket);
    ~Aedat4Writer();  // closes without a data table unless finish() ran
    Aedat4Writer(const Aedat4Writer&) = delete;
    Aedat4Writer& operator=(const Aedat4Writer&) = delete;

    // Events in the order given (time order makes them read back unchanged;
    // x and y must fit int16). Throw on I/O errors and values the format
    // cannot hold.
    void addEvents(const Event2D* events, size_t count);
    // Channel 0 becomes external signal edges, channel 1 generator edges;
    // other channels are refused. A pulse goes out before the first event
    // packet that ends after it, so it must be added before the events it
    // precedes are written out.
    void addTrigger(const EventTriggerIn& trigger);
    // IMU samples, written in packets of kAedat4ImuPerPacket (and with each
    // event packet); a grey frame of 8 or 16-bit samples (width x height x
    // bytesPerPixel bytes, rows from the top) as a packet of its own.
    // Throw on values the format cannot hold.
    void addImu(const ImuSample* samples, size_t count);
    void addFrame(const FrameInfo& frame, const uint8_t* pixels);
    // Writes what is staged, the data table when asked, the final header;
    // closes. Idempotent.
    void finish(bool withTable = true);

    uint64_t bytesWritten() const { return offset_; }

private:
    struct TableEntry {
        int64_t offset;
        int32_t stream;
        int32_t size;
        int64_t elements;
        int64_t tStart;
        int64_t tEnd;
    };
    void flushEvents();
    void flushTriggers();
    void flushImu();
    void writePacket(int32_t stream, const uint8_t* data, size_t size, int64_t elements, int64_t tStart, int64_t tEnd);
    std::vector<uint8_t> headerBytes(int64_t tablePosition) const;
    void writeAll(const void* data, size_t size);
    [[noreturn]] void fail(const std::string& what);

    std::string path_;
    std::FILE* file_ = nullptr;
    uint16_t width_, height_;
    aedat4::PacketCodec codec_;
    size_t eventsPerPacket_;
    std::vector<Event2D> events_;
    std::vector<EventTriggerIn> triggers_;
    std::vector<ImuSample> imu_;
    std::vector<TableEntry> table_;
    aedat4::ByteBuffer compressed_;
    uint64_t offset_ = 0;
    size_t headerSize_ = 0;
};

}  // namespace brevoxa::format
