// Writer of the recording format (see driver/FORMAT.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brevoxa/events.h"

namespace brevoxa::driver {

// Appends a stream of events and trigger pulses to a recording. Events are
// handed to a writer thread through a bounded queue, so the producer (a
// camera's streaming thread) is never held up by the disk for long. Blocks
// are flushed as they fill; finish() writes the index footer.
class RecordingWriter {
public:
    // Creates or truncates the file; throws std::runtime_error with a
    // readable message when it cannot.
    RecordingWriter(const std::string& path, uint16_t width, uint16_t height, const std::string& writerIdentity);
    ~RecordingWriter();  // finish()
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Copies the batch; events must come in time order across calls.
    void addEvents(const Event2D* begin, const Event2D* end);
    void addTrigger(const EventTriggerIn& trigger);
    // Drains the queue, writes the footer and closes the file. Idempotent.
    void finish();

    // Events and bytes that have reached the file (whole blocks).
    uint64_t eventsWritten() const;
    uint64_t bytesWritten() const;
    // Empty unless writing failed (the message names the path and the
    // reason, and was printed once on stderr); after a failure further
    // records are discarded and the file keeps what was written, without a
    // footer.
    std::string error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brevoxa::driver
