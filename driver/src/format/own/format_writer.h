// Synchronous writer of one recording file: header, blocks appended as they
// fill, index footer on finish. Not thread-safe; RecordingWriter runs one on
// its writer thread, fixtures run one directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brevoxa/events.h"
#include "format/own/format_codec.h"

namespace brevoxa::format {

// The path as it can be shown in a message: a NUL byte as "\\0".
std::string printablePath(const std::string& path);
// Creates or empties a plain file for writing (never blocking on a FIFO or
// a device); -1 and the reason in `error` for anything else or a NUL byte.
int openRegularForWriting(const std::string& path, std::string& error);

class FormatFileWriter {
public:
    // Creates or truncates the file and writes the header; throws
    // std::runtime_error when it cannot, or when the path holds a NUL byte
    // or names something else than a plain file (a FIFO, a device, ...).
    FormatFileWriter(const std::string& path, uint16_t width, uint16_t height, const std::string& writerIdentity,
                     std::optional<uint64_t> rangeStart = {}, std::optional<uint64_t> rangeEnd = {},
                     uint32_t eventsPerBlock = kWriterEventsPerBlock);
    ~FormatFileWriter();  // closes without a footer unless finish() ran
    FormatFileWriter(const FormatFileWriter&) = delete;
    FormatFileWriter& operator=(const FormatFileWriter&) = delete;

    // Stage records; full blocks are written at once. Throw on I/O errors,
    // after which the file is closed as written and further calls do nothing.
    void addEvents(const Event2D* events, size_t count);
    void addTrigger(const EventTriggerIn& trigger);
    // IMU samples in time order across calls (staged into blocks as events
    // are); a frame (width x height samples of bytesPerPixel bytes, rows
    // from the top) goes out at once, in blocks of whole rows.
    void addImu(const ImuSample* samples, size_t count);
    void addFrame(const FrameInfo& frame, const uint8_t* pixels);
    // Writes whatever is staged as (partial) blocks.
    void flush();
    bool hasStaged() const { return !events_.empty() || !triggers_.empty() || !imu_.empty(); }
    // Flushes, writes the index footer when asked (and when the index stays
    // within kMaxIndexPayloadBytes), closes. Idempotent.
    void finish(bool withFooter = true);

    // Records and bytes that have reached the file.
    uint64_t eventsWritten() const { return eventsWritten_.load(std::memory_order_relaxed); }
    uint64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }

private:
    void writeEventBlock(const Event2D* events, size_t count);
    void writeTriggerBlock();
    void writeImuBlock();
    void writeAll(const uint8_t* data, size_t size);
    void recordBlock(const BlockHeader& header, uint64_t offset);

    int fd_ = -1;
    size_t eventsPerBlock_;
    std::string path_;
    std::vector<Event2D> events_;
    std::vector<EventTriggerIn> triggers_;
    std::vector<ImuSample> imu_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> index_;  // index entries of the blocks written
    uint32_t indexEntries_ = 0;
    bool indexTooLarge_ = false;
    uint64_t offset_ = 0;
    std::atomic<uint64_t> eventsWritten_{0};
    std::atomic<uint64_t> bytesWritten_{0};
};

}  // namespace brevoxa::format
