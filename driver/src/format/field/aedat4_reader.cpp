// EvFileReader over AEDAT 4.0. The file data table (or, without one, a walk
// over the packets at open) lists the packets. Every event and trigger
// packet is decoded and checked once at open, as our own format's reader
// checks its blocks: the table is a hint, and it is ignored (the index built
// from the packets instead) when its counts or times disagree with them; a
// packet that does not decompress or verify is skipped and reported; events
// outside the sensor are skipped and counted. Later, only the packets a time
// range touches are read and decoded again.
//
// Time order: each event packet's range is taken as the times of its first
// and last event inside the sensor, raised to the end of the packet before,
// and an event's time is its own raised to the running maximum and capped
// at its packet's end.
// For time-ordered data (all real recordings seen) this is the identity; for
// data that steps back it keeps the stream non-decreasing, so a sequential
// scan meets every event exactly once.
#include "format/field/aedat4_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "events_generated.h"
#include "file_data_table_generated.h"
#include "format/block_reader.h"
#include "format/field/aedat4_packets.h"
#include "frame_generated.h"
#include "imus_generated.h"
#include "ioheader_generated.h"
#include "triggers_generated.h"

namespace brevoxa::format {

bool looksLikeAedat4(const uint8_t* head, size_t n) {
    static const char kPrefix[] = "#!AER-DAT4.0";
    return n >= sizeof(kPrefix) - 1 && std::memcmp(head, kPrefix, sizeof(kPrefix) - 1) == 0;
}

namespace {

using namespace aedat4;
namespace fb = brevoxa::aedat4::fb;

constexpr uint64_t kMaxTime = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMaxHeaderBytes = 16u << 20;
constexpr size_t kEventBytes = 16;  // one Event struct in a packet

constexpr flatbuffers::uoffset_t kVerifierDepth = 64;
constexpr flatbuffers::uoffset_t kVerifierTables = 10000000;

// The generated IOHeader check, except that dataTablePosition may sit at 4
// mod 8: real files place it there. Its value is read bytewise.
bool verifyIOHeader(const uint8_t* buf, size_t size) {
    flatbuffers::Verifier verifier(buf, size, kVerifierDepth, kVerifierTables);
    if (size < 8 || !verifier.VerifyAlignment(0, 4) || !flatbuffers::BufferHasIdentifier(buf, fb::IOHeaderIdentifier()))
        return false;
    uint32_t root;
    std::memcpy(&root, buf, 4);
    if (root > size - 4 || root % 4) return false;
    auto* table = reinterpret_cast<const flatbuffers::Table*>(buf + root);
    if (!table->VerifyTableStart(verifier) || !table->VerifyField<int32_t>(verifier, fb::IOHeader::VT_COMPRESSION, 4) ||
        !table->VerifyField<int64_t>(verifier, fb::IOHeader::VT_DATA_TABLE_POSITION, 4) ||
        !table->VerifyOffset(verifier, fb::IOHeader::VT_INFO_NODE))
        return false;
    if (!verifier.VerifyString(table->GetPointer<const flatbuffers::String*>(fb::IOHeader::VT_INFO_NODE))) return false;
    return verifier.EndTable();
}

std::string failure(uint64_t offset, const std::string& what) {
    return "AEDAT 4.0, byte offset " + std::to_string(offset) + ": " + what;
}

// ---------------------------------------------------------------- info node

struct StreamInfo {
    int32_t id = -1;
    std::string type;
    int64_t sizeX = -1;
    int64_t sizeY = -1;
    std::string source;
};

bool parseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    size_t i = 0;
    bool negative = text[0] == '-';
    if (negative) i = 1;
    if (i >= text.size()) return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value < lo || value > hi) return false;
    out = value;
    return true;
}

std::string attribute(const std::string& tag, const char* name) {
    std::string key = std::string(" ") + name + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    size_t end = tag.find('"', at);
    if (end == std::string::npos) return {};
    return tag.substr(at, end - at);
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The streams described by the info node: <node name="ID"> children of the
// top node, with attributes typeIdentifier and (in their "info" node) sizeX,
// sizeY, source. Tolerant: what it cannot read it leaves out.
std::vector<StreamInfo> parseInfoNode(const std::string& xml) {
    std::vector<StreamInfo> streams;
    std::vector<std::string> path;
    size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string::npos) {
        size_t close = xml.find('>', pos);
        if (close == std::string::npos) break;
        std::string tag = xml.substr(pos, close - pos + 1);
        pos = close + 1;
        if (tag.compare(0, 5, "<node") == 0) {
            if (tag.size() >= 2 && tag[tag.size() - 2] == '/') continue;
            path.push_back(attribute(tag, "name"));
            int64_t id;
            if (path.size() == 2 && parseInt(path[1], 0, std::numeric_limits<int32_t>::max(), id)) {
                streams.emplace_back();
                streams.back().id = int32_t(id);
            }
        } else if (tag.compare(0, 6, "</node") == 0) {
            if (!path.empty()) path.pop_back();
        } else if (tag.compare(0, 5, "<attr") == 0) {
            if (tag.size() >= 2 && tag[tag.size() - 2] == '/') continue;
            size_t end = xml.find("</attr>", pos);
            if (end == std::string::npos) break;
            std::string value = trim(xml.substr(pos, end - pos));
            pos = end + 7;
            int64_t id;
            if (path.size() < 2 || streams.empty() || !parseInt(path[1], 0, std::numeric_limits<int32_t>::max(), id) ||
                streams.back().id != id)
                continue;
            StreamInfo& stream = streams.back();
            std::string key = attribute(tag, "key");
            int64_t number;
            if (key == "typeIdentifier" && path.size() == 2)
                stream.type = value;
            else if (key == "sizeX" && parseInt(value, 1, 32767, number))
                stream.sizeX = number;
            else if (key == "sizeY" && parseInt(value, 1, 32767, number))
                stream.sizeY = number;
            else if (key == "source")
                stream.source = value;
        }
    }
    return streams;
}

// ---------------------------------------------------------------- packets

bool verifiedSizePrefixed(const ByteBuffer& buffer, size_t& length) {
    if (buffer.size < 8) return false;
    uint32_t prefix;
    std::memcpy(&prefix, buffer.data.get(), 4);
    if (prefix > buffer.size - 4) return false;
    length = size_t(prefix) + 4;
    return true;
}

// A verified event packet's elements; null (with the reason) when the bytes
// are not one.
bool eventElements(const ByteBuffer& buffer, const flatbuffers::Vector<const fb::Event*>*& elements, std::string& why) {
    size_t length;
    if (!verifiedSizePrefixed(buffer, length)) {
        why = "event packet is not a size-prefixed FlatBuffer";
        return false;
    }
    flatbuffers::Verifier verifier(buffer.data.get(), length, kVerifierDepth, kVerifierTables);
    if (!fb::VerifySizePrefixedEventPacketBuffer(verifier)) {
        why = "event packet does not verify as an EVTS FlatBuffer";
        return false;
    }
    elements = fb::GetSizePrefixedEventPacket(buffer.data.get())->elements();
    return true;
}

// Field of the verified root table of buf, read without assuming alignment.
int64_t unalignedInt64Field(const uint8_t* buf, flatbuffers::voffset_t field, int64_t fallback) {
    uint32_t root;
    std::memcpy(&root, buf, 4);
    int32_t back;
    std::memcpy(&back, buf + root, 4);
    const uint8_t* vtable = buf + root - back;
    uint16_t vtableSize, at;
    std::memcpy(&vtableSize, vtable, 2);
    if (field + 2u > vtableSize) return fallback;
    std::memcpy(&at, vtable + field, 2);
    if (!at) return fallback;
    int64_t value;
    std::memcpy(&value, buf + root + at, 8);
    return value;
}

// Element i of a verified event vector, copied out: the verifier checks
// the vector's alignment to 4 only.
inline fb::Event eventAt(const flatbuffers::Vector<const fb::Event*>* elements, size_t i) {
    fb::Event e;
    std::memcpy(static_cast<void*>(&e), reinterpret_cast<const uint8_t*>(elements->data()) + i * sizeof(fb::Event),
                sizeof(fb::Event));
    return e;
}

static_assert(sizeof(Event2D) == sizeof(fb::Event) && offsetof(Event2D, x) == 8 && offsetof(Event2D, y) == 10 &&
                  offsetof(Event2D, p) == 12,
              "an AEDAT 4.0 event and an Event2D share their layout");

struct RawEntry {
    uint64_t offset;  // of the packet header
    int32_t stream;
    uint32_t size;
    int64_t elements = -1;  // -1: not known (walked, not decoded)
    int64_t tStart = 0;
    int64_t tEnd = 0;
};

struct EventPacket {
    uint64_t offset;
    uint32_t size;
    uint64_t total;  // elements in the packet
    uint64_t count;  // of them inside the sensor: the ones delivered
    uint64_t lo;     // every event time of the packet lies in [lo, hi]
    uint64_t hi;
};

// What decoding an event packet at open found.
struct PacketFacts {
    uint64_t total = 0, kept = 0;
    int64_t first = 0, last = 0;          // times of its first and last element
    int64_t firstKept = 0, lastKept = 0;  // of its first and last event inside the sensor
};

uint64_t clampTime(int64_t t) { return t < 0 ? 0 : uint64_t(t); }

// What a decoded FRME packet holds: a frame to show, a sound packet whose
// frame is skipped (colour, or a size its pixels do not fill), or bytes
// that are not a frame packet.
enum class FrameCheck { Shown, Skipped, Damaged };

FrameCheck frameOf(const ByteBuffer& buffer, FrameInfo& info, const uint8_t*& pixels, std::string& why) {
    size_t length;
    bool ok = verifiedSizePrefixed(buffer, length);
    if (ok) {
        flatbuffers::Verifier verifier(buffer.data.get(), length, kVerifierDepth, kVerifierTables);
        ok = fb::VerifySizePrefixedFrameBuffer(verifier);
    }
    if (!ok) {
        why = "frame packet does not verify as a FRME FlatBuffer";
        return FrameCheck::Damaged;
    }
    const fb::Frame* f = fb::GetSizePrefixedFrame(buffer.data.get());
    const int format = int(f->format());
    if (format != int(fb::FrameFormat_GRAY_8) && format != int(fb::FrameFormat_GRAY_16)) {
        why = "frame format " + std::to_string(format) + " (colour or unknown) is not read";
        return FrameCheck::Skipped;
    }
    const int width = f->size_x(), height = f->size_y();
    if (width <= 0 || height <= 0) {
        why = "frame of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return FrameCheck::Skipped;
    }
    info.bytesPerPixel = format == int(fb::FrameFormat_GRAY_16) ? 2 : 1;
    const uint64_t needed = uint64_t(width) * uint64_t(height) * info.bytesPerPixel;
    const uint64_t held = f->pixels() ? f->pixels()->size() : 0;
    if (held < needed) {
        why = "frame of " + std::to_string(width) + " x " + std::to_string(height) + " claims " +
              std::to_string(needed) + " bytes of pixels, its packet holds " + std::to_string(held);
        return FrameCheck::Skipped;
    }
    info.t = clampTime(f->timestamp());
    info.exposureStart = clampTime(f->timestamp_start_of_exposure());
    info.exposureEnd = clampTime(f->timestamp_end_of_exposure());
    info.width = uint16_t(width);
    info.height = uint16_t(height);
    pixels = f->pixels()->data();
    return FrameCheck::Shown;
}

// ---------------------------------------------------------------- opening

class Opener {
public:
    Opener(ByteSource& source, Aedat4Summary& summary) : source_(source), summary_(summary) {}

    std::unique_ptr<PacketCodec> codec;
    uint16_t width = 0, height = 0;
    std::string sourceName;
    std::vector<EventPacket> events;
    std::vector<EventTriggerIn> pulses;
    std::vector<ImuSample> imu;
    std::vector<FrameInfo> frames;

    bool open(std::string& error) {
        const uint64_t size = source_.size();
        budget_ = std::max<uint64_t>(uint64_t(32) << 20, size * 64);
        uint8_t head[kHeaderLineSize + 4] = {};
        const size_t got = size_t(std::min<uint64_t>(size, sizeof(head)));
        if (!source_.readAt(0, head, got)) {
            error = failure(0, "cannot read the header");
            return false;
        }
        if (std::memcmp(head, kHeaderLine, std::min(got, kHeaderLineSize)) != 0 || got < kHeaderLineSize) {
            if (got < sizeof(head) && std::memcmp(head, kHeaderLine, std::min(got, kHeaderLineSize)) == 0)
                error = failure(size, "file ends inside the header line and IOHeader length");
            else
                error = failure(0, "not an AEDAT 4.0 file (no \"#!AER-DAT4.0\" CR LF header line)");
            return false;
        }
        if (got < sizeof(head)) {
            error = failure(size, "file ends inside the header line and IOHeader length");
            return false;
        }
        uint32_t headerBytes;
        std::memcpy(&headerBytes, head + kHeaderLineSize, 4);
        const uint64_t headerAt = sizeof(head);
        if (headerBytes > kMaxHeaderBytes) {
            error = failure(kHeaderLineSize, "IOHeader length " + std::to_string(headerBytes) + " exceeds " +
                                                 std::to_string(kMaxHeaderBytes) + " bytes");
            return false;
        }
        if (headerBytes > size - headerAt) {
            error = failure(size, "file ends inside the IOHeader (" + std::to_string(headerBytes) +
                                      " bytes from offset " + std::to_string(headerAt) + ")");
            return false;
        }
        std::vector<uint8_t> header(headerBytes);
        if (headerBytes && !source_.readAt(headerAt, header.data(), headerBytes)) {
            error = failure(headerAt, "cannot read the IOHeader");
            return false;
        }
        if (!verifyIOHeader(header.data(), header.size())) {
            error = failure(headerAt, "IOHeader is not a valid IOHE FlatBuffer");
            return false;
        }
        const fb::IOHeader* io = fb::GetIOHeader(header.data());
        summary_.compression = int32_t(io->compression());
        Codec kind;
        if (!codecOf(summary_.compression, kind)) {
            error = failure(headerAt, "unknown compression " + std::to_string(summary_.compression));
            return false;
        }
        codec = std::make_unique<PacketCodec>(kind);
        if (!readStreams(io->info_node() ? io->info_node()->str() : std::string(), headerAt, error)) return false;

        const uint64_t dataStart = headerAt + headerBytes;
        const int64_t tablePosition = unalignedInt64Field(header.data(), fb::IOHeader::VT_DATA_TABLE_POSITION, -1);
        std::vector<RawEntry> entries;
        uint64_t limit = size;
        if (tablePosition >= 0 && uint64_t(tablePosition) >= dataStart && uint64_t(tablePosition) < size) {
            limit = uint64_t(tablePosition);
            summary_.tableUsed = readTable(limit, dataStart, entries);
        }
        if (!summary_.tableUsed) {
            entries.clear();
            walk(dataStart, limit, entries);
        }
        return collect(entries, error);
    }

private:
    bool readStreams(const std::string& xml, uint64_t headerAt, std::string& error) {
        std::vector<StreamInfo> streams = parseInfoNode(xml);
        std::sort(streams.begin(), streams.end(), [](const StreamInfo& a, const StreamInfo& b) { return a.id < b.id; });
        const StreamInfo* events = nullptr;
        for (const StreamInfo& s : streams) {
            if (s.type == "EVTS") {
                ++summary_.eventStreams;
                if (!events) events = &s;
            } else if (s.type == "TRIG" && summary_.triggerStream < 0) {
                summary_.triggerStream = s.id;
            } else if (s.type == "IMUS" && imuStream_ < 0) {
                imuStream_ = s.id;
            } else if (s.type == "FRME" && frameStream_ < 0) {
                frameStream_ = s.id;
            }
            types_.emplace_back(s.id, s.type);
        }
        if (!events) {
            error = failure(headerAt, "the IOHeader's info node names no event stream (EVTS)");
            return false;
        }
        if (events->sizeX < 0 || events->sizeY < 0) {
            error = failure(headerAt, "event stream " + std::to_string(events->id) +
                                          " has no sizeX/sizeY (1..32767) in the info node");
            return false;
        }
        summary_.eventStream = events->id;
        width = uint16_t(events->sizeX);
        height = uint16_t(events->sizeY);
        summary_.width = width;
        summary_.height = height;
        sourceName = events->source;
        return true;
    }

    const std::string& typeOf(int32_t stream) const {
        static const std::string unknown;
        for (const auto& [id, type] : types_)
            if (id == stream) return type;
        return unknown;
    }

    bool spend(size_t bytes) {
        if (bytes > budget_) return false;
        budget_ -= bytes;
        return true;
    }

    // Reads one packet's payload and decompresses it into buffer_. False
    // with the reason; unreadable_ is set when the reason is not the
    // packet's own damage (the source fails, or all packets together expand
    // past the budget), which refuses the file.
    bool loadPacket(uint64_t offset, uint32_t size, std::string& why) {
        raw_.resize(size);
        if (size && !source_.readAt(offset + 8, raw_.data(), size)) {
            why = "cannot read the packet";
            unreadable_ = true;
            return false;
        }
        if (!codec->decompress(raw_.data(), size, packetBound(size), buffer_, why)) return false;
        if (!spend(buffer_.size)) {
            why = "the packets expand beyond " +
                  std::to_string(std::max<uint64_t>(uint64_t(32) << 20, source_.size() * 64)) + " bytes in all";
            unreadable_ = true;
            return false;
        }
        return true;
    }

    void damaged(uint64_t offset, const std::string& why) {
        if (summary_.damagedPackets++ == 0) summary_.firstDamage = "byte offset " + std::to_string(offset) + ": " + why;
    }

    // Decodes an event packet: its element count, first and last times, and
    // those of the events inside the sensor.
    bool examineEvents(const RawEntry& e, PacketFacts& f, std::string& why) {
        const flatbuffers::Vector<const fb::Event*>* elements = nullptr;
        if (!loadPacket(e.offset, e.size, why) || !eventElements(buffer_, elements, why)) return false;
        const size_t n = elements ? elements->size() : 0;
        f.total = n;
        if (n == 0) return true;
        f.first = eventAt(elements, 0).timestamp();
        f.last = eventAt(elements, n - 1).timestamp();
        for (size_t i = 0; i < n; ++i) {
            const fb::Event ev = eventAt(elements, i);
            if (uint16_t(ev.x()) >= width || uint16_t(ev.y()) >= height) continue;
            if (f.kept++ == 0) f.firstKept = ev.timestamp();
            f.lastKept = ev.timestamp();
        }
        summary_.outsideSensor += f.total - f.kept;
        return true;
    }

    // The file data table, if it parses and frames the packets (offsets,
    // sizes and headers); collect checks what it says of their contents.
    bool readTable(uint64_t position, uint64_t dataStart, std::vector<RawEntry>& entries) {
        const uint64_t bytes = source_.size() - position;
        if (bytes > kMaxPacketBytes) return false;
        std::string why;
        if (!loadPacket(position - 8, uint32_t(bytes), why)) return false;
        size_t length;
        if (!verifiedSizePrefixed(buffer_, length)) return false;
        flatbuffers::Verifier verifier(buffer_.data.get(), length, kVerifierDepth, kVerifierTables);
        if (!fb::VerifySizePrefixedFileDataTableBuffer(verifier)) return false;
        const auto* table = fb::GetSizePrefixedFileDataTable(buffer_.data.get())->table();
        if (!table) return false;
        uint64_t end = dataStart;
        uint64_t claimed = 0;
        const uint64_t claimLimit = std::max<uint64_t>(uint64_t(32) << 20, source_.size() * 64);
        entries.reserve(table->size());
        for (const fb::FileDataDefinition* d : *table) {
            if (!d->packet_info()) return false;
            fb::PacketHeader packet;
            std::memcpy(&packet, d->packet_info(), sizeof(packet));
            const fb::PacketHeader* info = &packet;
            if (info->size() < 0 || d->byte_offset() < 0 || d->num_elements() < 0) return false;
            // byteOffset is where the payload starts, after its 8-byte header.
            if (d->byte_offset() < 8) return false;
            const uint64_t offset = uint64_t(d->byte_offset()) - 8;
            const uint64_t packetSize = uint64_t(info->size());
            // The entries tile the bytes between the IOHeader and the table.
            if (offset != end || position - offset < 8 || position - offset - 8 < packetSize) return false;
            int32_t header[2];
            if (!source_.readAt(offset, header, 8) || header[0] != info->stream_id() || header[1] != info->size())
                return false;
            RawEntry e{offset,
                       info->stream_id(),
                       uint32_t(packetSize),
                       d->num_elements(),
                       d->timestamp_start(),
                       d->timestamp_end()};
            if (e.stream == summary_.eventStream) {
                if (uint64_t(e.elements) > packetBound(e.size) / kEventBytes) return false;
                claimed += uint64_t(e.elements) * kEventBytes;
                if (claimed > claimLimit) return false;
            }
            entries.push_back(e);
            end = offset + 8 + packetSize;
        }
        return end == position;
    }

    // Every packet from dataStart to limit. A torn last one, or a header
    // claiming a negative size (after which no packet can be found), ends
    // the walk: the rest is dropped.
    void walk(uint64_t offset, uint64_t limit, std::vector<RawEntry>& entries) {
        while (offset < limit) {
            int32_t header[2];
            if (limit - offset < 8 || !source_.readAt(offset, header, 8) || header[1] < 0 ||
                uint64_t(header[1]) > limit - offset - 8) {
                summary_.droppedTailBytes = limit - offset;
                break;
            }
            RawEntry e{offset, header[0], uint32_t(header[1])};
            entries.push_back(e);
            offset += 8 + uint64_t(e.size);
        }
    }

    bool readTriggers(const RawEntry& e, std::string& why) {
        if (!loadPacket(e.offset, e.size, why)) return false;
        size_t length;
        bool ok = verifiedSizePrefixed(buffer_, length);
        if (ok) {
            flatbuffers::Verifier verifier(buffer_.data.get(), length, kVerifierDepth, kVerifierTables);
            ok = fb::VerifySizePrefixedTriggerPacketBuffer(verifier);
        }
        if (!ok) {
            why = "trigger packet does not verify as a TRIG FlatBuffer";
            return false;
        }
        const auto* elements = fb::GetSizePrefixedTriggerPacket(buffer_.data.get())->elements();
        if (!elements) return true;
        for (const fb::Trigger* t : *elements) {
            ++summary_.triggerRecords;
            const uint64_t time = clampTime(t->timestamp());
            switch (int(t->type())) {
                case 1: pulses.push_back({1, time, 0}); break;  // external signal rising edge
                case 2: pulses.push_back({0, time, 0}); break;  // falling edge
                case 3: pulses.push_back({1, time, 0}); break;  // pulse
                case 4: pulses.push_back({1, time, 1}); break;  // generator rising edge
                case 5: pulses.push_back({0, time, 1}); break;  // generator falling edge
                case 0: ++summary_.timestampResets; break;
                case 6:
                case 7: ++summary_.frameMarkers; break;
                case 8:
                case 9: ++summary_.exposureMarkers; break;
                default: ++summary_.unknownTriggers; break;
            }
        }
        return true;
    }

    bool readImu(const RawEntry& e, std::string& why) {
        if (!loadPacket(e.offset, e.size, why)) return false;
        size_t length;
        bool ok = verifiedSizePrefixed(buffer_, length);
        if (ok) {
            flatbuffers::Verifier verifier(buffer_.data.get(), length, kVerifierDepth, kVerifierTables);
            ok = fb::VerifySizePrefixedImuPacketBuffer(verifier);
        }
        if (!ok) {
            why = "IMU packet does not verify as an IMUS FlatBuffer";
            return false;
        }
        const auto* elements = fb::GetSizePrefixedImuPacket(buffer_.data.get())->elements();
        if (!elements) return true;
        // Elements may share one table: what is kept is charged too, so
        // 4 bytes of offsets cannot make 36 bytes of samples without bound.
        if (!spend(size_t(elements->size()) * sizeof(ImuSample))) {
            why = "the IMU samples exceed the bytes the packets may expand to";
            unreadable_ = true;
            return false;
        }
        for (const fb::Imu* s : *elements) {
            imu.push_back({clampTime(s->timestamp()), s->accelerometer_x(), s->accelerometer_y(), s->accelerometer_z(),
                           s->gyroscope_x(), s->gyroscope_y(), s->gyroscope_z(), s->temperature()});
        }
        return true;
    }

    bool readFrame(const RawEntry& e, std::string& why) {
        if (!loadPacket(e.offset, e.size, why)) return false;
        FrameInfo info{};
        const uint8_t* pixels = nullptr;
        switch (frameOf(buffer_, info, pixels, why)) {
            case FrameCheck::Damaged: return false;
            case FrameCheck::Skipped:
                if (summary_.skippedFrames++ == 0)
                    summary_.firstFrameSkip = "byte offset " + std::to_string(e.offset) + ": " + why;
                return true;
            case FrameCheck::Shown: break;
        }
        info.offset = e.offset;
        info.size = e.size;
        frames.push_back(info);
        return true;
    }

    bool collect(const std::vector<RawEntry>& entries, std::string& error) {
        uint64_t previousEnd = 0;
        uint64_t checked = 0, disagreeing = 0;  // event entries of the table
        for (const RawEntry& e : entries) {
            std::string why;
            if (e.stream == summary_.eventStream) {
                ++summary_.eventPackets;
                PacketFacts f;
                if (!examineEvents(e, f, why)) {
                    if (unreadable_) {
                        error = failure(e.offset, why);
                        return false;
                    }
                    damaged(e.offset, why);
                    continue;
                }
                if (summary_.tableUsed) {
                    ++checked;
                    if (uint64_t(e.elements) != f.total || (f.total && (e.tStart != f.first || e.tEnd != f.last)))
                        ++disagreeing;
                }
                if (f.kept == 0) continue;
                const uint64_t lo = std::max(clampTime(f.firstKept), previousEnd);
                const uint64_t hi = std::max(clampTime(f.lastKept), lo);
                events.push_back({e.offset, e.size, f.total, f.kept, lo, hi});
                previousEnd = hi;
                continue;
            }
            if (e.stream == summary_.triggerStream) {
                if (!readTriggers(e, why)) {
                    if (unreadable_) {
                        error = failure(e.offset, why);
                        return false;
                    }
                    damaged(e.offset, why);
                }
                continue;
            }
            const std::string& type = typeOf(e.stream);
            const uint64_t elements = e.elements > 0 ? uint64_t(e.elements) : 0;
            if (e.stream == imuStream_ || e.stream == frameStream_) {
                const bool isImu = e.stream == imuStream_;
                if (isImu) {
                    ++summary_.imuPackets;
                    summary_.imuElements += elements;
                } else {
                    ++summary_.framePackets;
                    summary_.frameElements += elements;
                }
                if (!(isImu ? readImu(e, why) : readFrame(e, why))) {
                    if (unreadable_) {
                        error = failure(e.offset, why);
                        return false;
                    }
                    damaged(e.offset, why);
                }
                continue;
            }
            if (type == "FRME") {
                ++summary_.framePackets;
                summary_.frameElements += elements;
            } else if (type == "IMUS") {
                ++summary_.imuPackets;
                summary_.imuElements += elements;
            } else {
                ++summary_.otherPackets;
                summary_.otherElements += elements;
            }
        }
        std::stable_sort(pulses.begin(), pulses.end(),
                         [](const EventTriggerIn& a, const EventTriggerIn& b) { return a.t < b.t; });
        std::stable_sort(imu.begin(), imu.end(), [](const ImuSample& a, const ImuSample& b) { return a.t < b.t; });
        std::stable_sort(frames.begin(), frames.end(),
                         [](const FrameInfo& a, const FrameInfo& b) { return a.t < b.t; });
        summary_.imuSamples = imu.size();
        summary_.frames = frames.size();
        if (disagreeing) {
            // The table's offsets tile the file, so the packets walked are
            // the ones it lists; only what it says of them is wrong, and the
            // element counts of the other streams come from it too.
            summary_.tableUsed = false;
            summary_.tableIgnored = true;
            summary_.tableNote = std::to_string(disagreeing) + " of its " + std::to_string(checked) +
                                 " event entries disagree with their packets' element counts or times";
            summary_.frameElements = summary_.imuElements = summary_.otherElements = 0;
        }
        if (!events.empty()) {
            summary_.anyRecord = true;
            summary_.minTime = events.front().lo;
            summary_.maxTime = events.back().hi;
        }
        if (!pulses.empty()) {
            summary_.minTime = summary_.anyRecord ? std::min(summary_.minTime, pulses.front().t) : pulses.front().t;
            summary_.maxTime = std::max(summary_.maxTime, pulses.back().t);
            summary_.anyRecord = true;
        }
        return true;
    }

    ByteSource& source_;
    Aedat4Summary& summary_;
    std::vector<std::pair<int32_t, std::string>> types_;
    int32_t imuStream_ = -1, frameStream_ = -1;  // the lowest ids of each
    std::vector<uint8_t> raw_;
    ByteBuffer buffer_;
    uint64_t budget_ = 0;
    bool unreadable_ = false;
};

// ---------------------------------------------------------------- reader

// The pulses are kept from open; the front end sees them in runs of this
// many, as blocks of their own.
constexpr size_t kPulseRun = 4096;

class Aedat4Reader final : public BlockReader, public StreamsSource {
public:
    Aedat4Reader(std::unique_ptr<ByteSource> source, Opener& opened, const Aedat4Summary& summary)
        : source_(std::move(source)),
          codec_(std::move(opened.codec)),
          summary_(summary),
          width_(opened.width),
          height_(opened.height),
          packets_(std::move(opened.events)),
          pulses_(std::move(opened.pulses)),
          frameCodec_(std::make_unique<PacketCodec>(codec_->codec())),
          imu_(std::move(opened.imu)),
          frames_(std::move(opened.frames)) {
        ReaderInfo facts;
        facts.width = width_;
        facts.height = height_;
        facts.writer = opened.sourceName.empty() ? "AEDAT 4.0" : "AEDAT 4.0 (" + opened.sourceName + ")";
        facts.triggerCount = pulses_.size();
        BlockTable events, triggers;
        for (size_t i = 0; i < packets_.size(); ++i) {
            const EventPacket& p = packets_[i];
            facts.eventCount += p.count;
            events.add(BlockSpan{p.lo, p.hi, p.count, i});
        }
        for (size_t i = 0; i < pulses_.size(); i += kPulseRun) {
            const size_t n = std::min(kPulseRun, pulses_.size() - i);
            triggers.add(BlockSpan{pulses_[i].t, pulses_[i + n - 1].t, n, i});
        }
        events.finish();
        triggers.finish();
        uint64_t lowest = kMaxTime, highest = 0;
        if (!packets_.empty()) {
            facts.startT = packets_.front().lo;
            facts.endT = packets_.back().hi;
            lowest = facts.startT;
            highest = facts.endT;
        }
        if (!pulses_.empty()) {
            lowest = std::min(lowest, pulses_.front().t);
            highest = std::max(highest, pulses_.back().t);
        }
        facts.hasSpan = !packets_.empty() || !pulses_.empty();
        if (facts.hasSpan) {
            facts.spanLo = lowest;
            facts.spanHi = highest;
        }
        // Packets decode one by one: they share the codec's buffers.
        setUp(std::move(facts), std::move(events), std::move(triggers), nullptr);
    }

    const Aedat4Summary& summary() const { return summary_; }

    const std::vector<ImuSample>& imuSamples() const override { return imu_; }
    const std::vector<FrameInfo>& frameIndex() const override { return frames_; }

    void readFramePixels(size_t i, std::vector<uint8_t>& pixels) const override {
        const FrameInfo& want = frames_.at(i);
        // Its own codec and buffers: frames are read beside event decodes.
        std::lock_guard<std::mutex> lock(frameMutex_);
        std::string why;
        frameRaw_.resize(size_t(want.size));
        if (want.size && !source_->readAt(want.offset + 8, frameRaw_.data(), size_t(want.size)))
            throw std::runtime_error(failure(want.offset, "cannot read the packet"));
        if (!frameCodec_->decompress(frameRaw_.data(), size_t(want.size), packetBound(size_t(want.size)), frameBuffer_,
                                     why))
            throw std::runtime_error(failure(want.offset, why));
        FrameInfo got{};
        const uint8_t* data = nullptr;
        if (frameOf(frameBuffer_, got, data, why) != FrameCheck::Shown || got.t != want.t || got.width != want.width ||
            got.height != want.height || got.bytesPerPixel != want.bytesPerPixel)
            throw std::runtime_error(failure(want.offset, "frame packet changed after the file was opened"));
        pixels.assign(data, data + size_t(want.width) * want.height * want.bytesPerPixel);
    }

private:
    size_t decodeEvents(const BlockSpan& block, Event2D* out, unsigned, bool) override {
        decode(packets_[block.ref], out);
        return block.records;
    }

    void decodeTriggers(const BlockSpan& block, std::vector<EventTriggerIn>& out) override {
        out.assign(pulses_.begin() + ptrdiff_t(block.ref), pulses_.begin() + ptrdiff_t(block.ref + block.records));
    }

    // Decodes one packet's events inside the sensor (count of them) into
    // out, times made non-decreasing within the packet's range.
    void decode(const EventPacket& p, Event2D* out) {
        std::string why;
        raw_.resize(p.size);
        if (p.size && !source_->readAt(p.offset + 8, raw_.data(), p.size))
            throw std::runtime_error(failure(p.offset, "cannot read the packet"));
        const flatbuffers::Vector<const fb::Event*>* elements = nullptr;
        if (!codec_->decompress(raw_.data(), p.size, packetBound(p.size), buffer_, why) ||
            !eventElements(buffer_, elements, why))
            throw std::runtime_error(failure(p.offset, why));
        const size_t n = elements ? elements->size() : 0;
        if (n != p.total)
            throw std::runtime_error(failure(p.offset, "event packet holds " + std::to_string(n) +
                                                           " events where it held " + std::to_string(p.total) +
                                                           " when the file was opened"));
        // An Event struct and an Event2D share their layout: copy whole
        // records, then set the time and normalise the polarity byte.
        const uint8_t* src = n ? reinterpret_cast<const uint8_t*>(elements->data()) : nullptr;
        int64_t running = int64_t(p.lo);  // lo, hi <= 2^63-1: negative times never win
        const int64_t cap = int64_t(p.hi);
        const bool all = p.count == p.total;
        size_t k = 0;
        for (size_t i = 0; i < n; ++i, src += sizeof(fb::Event)) {
            Event2D e;
            std::memcpy(static_cast<void*>(&e), src, sizeof(e));
            // x and y are int16 in the file: a negative one is >= 32768 here.
            if (!all && (e.x >= width_ || e.y >= height_)) continue;
            if (k == p.count)
                throw std::runtime_error(failure(p.offset, "event packet changed after the file was opened"));
            int64_t t;
            std::memcpy(&t, src, sizeof(t));
            running = t > running ? t : running;
            e.t = uint64_t(running < cap ? running : cap);
            e.p = e.p != 0;
            out[k++] = e;
        }
        if (k != p.count) throw std::runtime_error(failure(p.offset, "event packet changed after the file was opened"));
    }

    std::unique_ptr<ByteSource> source_;
    std::unique_ptr<PacketCodec> codec_;
    Aedat4Summary summary_;
    uint16_t width_, height_;
    std::vector<EventPacket> packets_;
    std::vector<EventTriggerIn> pulses_;  // time ordered
    std::vector<uint8_t> raw_;
    ByteBuffer buffer_;
    std::unique_ptr<PacketCodec> frameCodec_;
    std::vector<ImuSample> imu_;
    std::vector<FrameInfo> frames_;
    mutable std::mutex frameMutex_;
    mutable std::vector<uint8_t> frameRaw_;
    mutable ByteBuffer frameBuffer_;
};

}  // namespace

std::unique_ptr<EvFileReader> openAedat4Reader(std::unique_ptr<ByteSource> source, std::string& error) {
    if (!source) {
        error = "AEDAT 4.0: no file";
        return nullptr;
    }
    Aedat4Summary summary;
    Opener opener(*source, summary);
    if (!opener.open(error)) return nullptr;
    return std::make_unique<Aedat4Reader>(std::move(source), opener, summary);
}

const Aedat4Summary* aedat4Summary(const EvFileReader& reader) {
    auto* a = dynamic_cast<const Aedat4Reader*>(&reader);
    return a ? &a->summary() : nullptr;
}

}  // namespace brevoxa::format
