// Reading AEDAT 4.0 files through the recording reader interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/byte_source.h"
#include "format/side_streams.h"

namespace brevoxa::format {

// True when the first bytes are AEDAT 4.0's header line ("#!AER-DAT4.0").
bool looksLikeAedat4(const uint8_t* head, size_t n);

// A reader over an AEDAT 4.0 file; null with a reason (naming the format
// and the byte offset) when the bytes are not a usable one.
std::unique_ptr<brevoxa::EvFileReader> openAedat4Reader(std::unique_ptr<ByteSource> source, std::string& error);

// The reader gives the IMU samples and frames through StreamsSource
// (format/side_streams.h).

// What an AEDAT 4.0 reader found besides the events and pulses it delivers.
// Every packet of the event and trigger streams is decoded and checked at
// open, so the counts are those of what reads deliver.
struct Aedat4Summary {
    int32_t compression = 0;     // IOHeader value: 0 none, 1/2 LZ4, 3/4 zstd
    bool tableUsed = false;      // false: the packets were walked at open
    bool tableIgnored = false;   // a data table was found but did not hold (tableNote says why)
    std::string tableNote;       // what the table got wrong, when ignored
    int32_t eventStream = -1;    // stream id read (the lowest EVTS id)
    int32_t triggerStream = -1;  // lowest TRIG id, -1 without one
    uint32_t eventStreams = 0;   // EVTS streams in the info node
    uint64_t eventPackets = 0;   // of the event stream, damaged ones included
    // Packets of the streams not read, by kind, and their elements (from the
    // data table; 0 when the packets were walked, as they are not decoded).
    uint64_t framePackets = 0, frameElements = 0;
    uint64_t imuPackets = 0, imuElements = 0;
    uint64_t otherPackets = 0, otherElements = 0;  // further EVTS/TRIG streams, unknown types
    // Records of the trigger stream: the pulses delivered and the rest.
    uint64_t triggerRecords = 0;
    uint64_t timestampResets = 0, frameMarkers = 0, exposureMarkers = 0, unknownTriggers = 0;
    uint64_t droppedTailBytes = 0;  // a torn last packet (or table) left out
    // The IMU samples and frames read (of the lowest IMUS and FRME streams),
    // and the frames skipped: a colour or unknown pixel format, a size that
    // claims more pixels than the packet holds (firstFrameSkip says why).
    uint64_t imuSamples = 0, frames = 0, skippedFrames = 0;
    std::string firstFrameSkip;
    // Event, trigger, IMU or frame packets that do not decompress or
    // verify: skipped.
    uint64_t damagedPackets = 0;
    std::string firstDamage;         // offset and reason of the first one
    uint16_t width = 0, height = 0;  // the event stream's sensor
    uint64_t outsideSensor = 0;      // events with x or y outside it: skipped
    // Smallest and largest time of the events and pulses delivered.
    bool anyRecord = false;
    uint64_t minTime = 0, maxTime = 0;
};

// The summary of a reader made by openAedat4Reader; null for other readers.
const Aedat4Summary* aedat4Summary(const brevoxa::EvFileReader& reader);

}  // namespace brevoxa::format
