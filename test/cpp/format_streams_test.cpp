// IMU and frame blocks of our own format (driver/FORMAT.md, kinds 4 and 5):
// a reader that does not know a kind skips it and still reads every event
// and pulse; ours reads them back exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "format/own/format_codec.h"
#include "format/own/format_reader.h"
#include "format/own/format_writer.h"
#include "format/side_streams.h"
#include "format_test_util.h"

using namespace brevoxa;
using namespace brevoxa::format;
using format_test::readBytes;
using format_test::TempDir;
using format_test::writeBytes;

namespace {

struct Written {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
    std::vector<ImuSample> imu;
    std::vector<FrameInfo> frames;
    std::vector<std::vector<uint8_t>> pixels;
};

// Events, pulses, IMU samples and frames interleaved as a conversion writes
// them; one frame (700 x 800 16-bit samples, 1.1 MB) takes two blocks.
Written writeSample(const std::string& path, bool footer) {
    Written w;
    std::mt19937 rng(5);
    FormatFileWriter writer(path, 1000, 900, "streams test");
    for (int step = 0; step < 5; ++step) {
        std::vector<Event2D> events;
        for (int i = 0; i < 3000; ++i)
            events.push_back(Event2D{uint64_t(step * 10000 + i * 3), uint16_t(rng() % 1000), uint16_t(rng() % 900),
                                     uint8_t(rng() % 2)});
        writer.addEvents(events.data(), events.size());
        w.events.insert(w.events.end(), events.begin(), events.end());
        const EventTriggerIn pulse{int16_t(step % 2), uint64_t(step * 10000 + 5), int16_t(step)};
        writer.addTrigger(pulse);
        w.triggers.push_back(pulse);
        std::vector<ImuSample> imu;
        for (int i = 0; i < 3; ++i) {
            const float f = float(step * 3 + i);
            imu.push_back(ImuSample{uint64_t(step * 10000 + i * 1000), f, -f, f / 3, 0.5f * f, -1e-7f, 3e9f, 25.25f});
        }
        writer.addImu(imu.data(), imu.size());
        w.imu.insert(w.imu.end(), imu.begin(), imu.end());
        FrameInfo f{};
        f.t = uint64_t(step * 10000 + 7000);
        f.exposureStart = f.t - 300;
        f.exposureEnd = f.t + 300;
        f.width = step == 2 ? 700 : 3;
        f.height = step == 2 ? 800 : 2;
        f.bytesPerPixel = step == 4 ? 1 : 2;
        std::vector<uint8_t> pixels(size_t(f.width) * f.height * f.bytesPerPixel);
        for (uint8_t& b : pixels) b = uint8_t(rng());
        writer.addFrame(f, pixels.data());
        w.frames.push_back(f);
        w.pixels.push_back(pixels);
    }
    writer.finish(footer);
    return w;
}

// Gives the blocks of the given kinds another kind (header checksums and
// index copies made good), as blocks a reader has never heard of.
void relabel(std::vector<uint8_t>& b, const std::set<uint8_t>& kinds, uint8_t to) {
    auto patch = [&](uint8_t* h) {
        if (getU32(h) != kBlockMagic || !kinds.count(h[4])) return;
        h[4] = to;
        putU32(h + 52, crc32c(h, 52));
    };
    size_t headerSize = 40 + getU32(b.data() + 20) + 4;
    for (size_t at = headerSize; at + kBlockHeaderSize <= b.size();) {
        uint8_t* h = b.data() + at;
        if (getU32(h) != kBlockMagic) break;
        const uint32_t length = getU32(h + 8);
        if (h[4] == kIndexBlock) {
            uint8_t* payload = h + kBlockHeaderSize;
            for (uint32_t i = 0; i < getU32(h + 12); ++i) patch(payload + size_t(i) * kIndexEntrySize + 8);
            putU32(h + 48, crc32c(payload, length));
            putU32(h + 52, crc32c(h, 52));
        }
        patch(h);
        at += kBlockHeaderSize + length;
    }
}

std::unique_ptr<EvFileReader> openFile(const std::string& path, std::vector<std::string>& notes, std::string& state) {
    std::string error;
    auto reader = openRecordingReader(openFileSource(path, error), error, &notes, &state);
    EXPECT_TRUE(reader) << error;
    return reader;
}

void expectEventsAndPulses(EvFileReader& reader, const Written& w) {
    std::vector<EventTriggerIn> pulses;
    reader.addTriggerInCallback([&](const EventTriggerIn& t) { pulses.push_back(t); });
    // Pulses come with sequential reads.
    ASSERT_TRUE(reader.seek(0));
    EXPECT_TRUE(format_test::sameEvents(format_test::readAllSequential(reader, 1u << 20), w.events));
    ASSERT_EQ(pulses.size(), w.triggers.size());
    for (size_t i = 0; i < pulses.size(); ++i) {
        EXPECT_EQ(pulses[i].t, w.triggers[i].t);
        EXPECT_EQ(pulses[i].id, w.triggers[i].id);
        EXPECT_EQ(pulses[i].p, w.triggers[i].p);
    }
}

// A reader that knows only events and triggers (kinds 1-3) skips the new
// blocks as unknown kinds: relabelled to kind 200 here, with and without the
// footer (the index entries, the walk). Every event and pulse reads, and no
// block is called damaged.
TEST(FormatStreams, UnknownKindsAreSkippedAndEventsStillRead) {
    TempDir dir;
    for (const bool footer : {true, false}) {
        for (const bool relabelled : {false, true}) {
            SCOPED_TRACE(std::string(footer ? "footer" : "no footer") + (relabelled ? ", kinds 200" : ""));
            const std::string path = dir.file("a.brec");
            const Written w = writeSample(path, footer);
            if (relabelled) {
                std::vector<uint8_t> bytes = readBytes(path);
                relabel(bytes, {kImuBlock, kFrameBlock}, 200);
                writeBytes(path, bytes, bytes.size());
            }
            std::vector<std::string> notes;
            std::string state;
            auto reader = openFile(path, notes, state);
            ASSERT_TRUE(reader);
            EXPECT_TRUE(notes.empty()) << notes.front();
            EXPECT_EQ(state, footer ? "complete" : "rebuilt (no footer)");
            uint64_t count = 0;
            reader->getEventCount(count);
            EXPECT_EQ(count, w.events.size());
            expectEventsAndPulses(*reader, w);
        }
    }
}

bool sameImu(const ImuSample& a, const ImuSample& b) {
    // Every bit of every float (the struct's padding aside).
    const float fa[7] = {a.ax, a.ay, a.az, a.gx, a.gy, a.gz, a.temperature};
    const float fb[7] = {b.ax, b.ay, b.az, b.gx, b.gy, b.gz, b.temperature};
    return a.t == b.t && std::memcmp(fa, fb, sizeof fa) == 0;
}

// Ours reads the blocks back as written: every sample bit for bit, every
// frame's fields and pixels (the 1.1 MB frame from its two blocks), with the
// footer and by the walk.
TEST(FormatStreams, ImuSamplesAndFramesReadBackExactly) {
    TempDir dir;
    for (const bool footer : {true, false}) {
        SCOPED_TRACE(footer ? "footer" : "no footer");
        const std::string path = dir.file("a.brec");
        const Written w = writeSample(path, footer);
        std::vector<std::string> notes;
        std::string state;
        auto reader = openFile(path, notes, state);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(notes.empty()) << notes.front();
        const StreamsSource* side = streamsOf(*reader);
        ASSERT_NE(side, nullptr);
        ASSERT_EQ(side->imuSamples().size(), w.imu.size());
        for (size_t i = 0; i < w.imu.size(); ++i) EXPECT_TRUE(sameImu(side->imuSamples()[i], w.imu[i])) << i;
        ASSERT_EQ(side->frameIndex().size(), w.frames.size());
        for (size_t i = 0; i < w.frames.size(); ++i) {
            const FrameInfo& got = side->frameIndex()[i];
            const FrameInfo& want = w.frames[i];
            EXPECT_EQ(got.t, want.t);
            EXPECT_EQ(got.exposureStart, want.exposureStart);
            EXPECT_EQ(got.exposureEnd, want.exposureEnd);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_EQ(got.bytesPerPixel, want.bytesPerPixel);
            std::vector<uint8_t> pixels;
            side->readFramePixels(i, pixels);
            EXPECT_TRUE(pixels == w.pixels[i]) << i;
        }
        expectEventsAndPulses(*reader, w);
    }
}

// A damaged IMU block is skipped and told at open; a frame one of whose
// blocks is damaged is left out (by the walk, which checks every block) or
// refuses its pixels when first read (with the footer, which checks a block
// when it is read). Events read on in every case.
TEST(FormatStreams, DamagedImuAndFrameBlocks) {
    TempDir dir;
    for (const bool footer : {true, false}) {
        SCOPED_TRACE(footer ? "footer" : "no footer");
        const std::string path = dir.file("a.brec");
        const Written w = writeSample(path, footer);
        std::vector<uint8_t> bytes = readBytes(path);
        // The IMU block (all 15 samples: the writer stages them as it does
        // events) and the second block of the large frame: one payload byte
        // each, past the frame's head.
        size_t at = 40 + getU32(bytes.data() + 20) + 4;
        int frameBlocks = 0;
        bool imuDone = false, frameDone = false;
        while (at + kBlockHeaderSize <= bytes.size() && getU32(bytes.data() + at) == kBlockMagic) {
            const uint8_t kind = bytes[at + 4];
            const uint32_t length = getU32(bytes.data() + at + 8);
            if (kind == kImuBlock && !imuDone) {
                bytes[at + kBlockHeaderSize + 3] ^= 0x40;
                imuDone = true;
            }
            if (kind == kFrameBlock && ++frameBlocks == 4 && !frameDone) {
                bytes[at + kBlockHeaderSize + kFrameHeadBytes + 100] ^= 0x40;
                frameDone = true;
            }
            at += kBlockHeaderSize + length;
        }
        ASSERT_TRUE(imuDone && frameDone);
        writeBytes(path, bytes, bytes.size());
        std::vector<std::string> notes;
        std::string state;
        auto reader = openFile(path, notes, state);
        ASSERT_TRUE(reader);
        const StreamsSource& side = *streamsOf(*reader);
        EXPECT_TRUE(side.imuSamples().empty());
        auto told = [&notes](const char* text) {
            for (const std::string& n : notes)
                if (n.find(text) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(told("payload checksum fails; IMU samples 15 records")) << notes.size();
        std::vector<uint8_t> pixels;
        if (footer) {
            ASSERT_EQ(side.frameIndex().size(), w.frames.size());
            EXPECT_THROW(side.readFramePixels(2, pixels), std::runtime_error);
            side.readFramePixels(3, pixels);
            EXPECT_TRUE(pixels == w.pixels[3]);
        } else {
            ASSERT_EQ(side.frameIndex().size(), w.frames.size() - 1);
            EXPECT_EQ(side.frameIndex()[2].t, w.frames[3].t);
            EXPECT_TRUE(told("payload checksum fails; frame 1 records"));
            EXPECT_TRUE(told("1 frame missing some of their rows' blocks left out"));
        }
        expectEventsAndPulses(*reader, w);
    }
}

// Frame and IMU blocks whose checksums hold but whose contents lie: a
// frame's head claiming another size than its payload holds, rows past its
// height, an IMU block whose record count its payload cannot fill. Each is
// a damaged block, told; the rest reads.
TEST(FormatStreams, LyingBlocksAreDamagedNotRead) {
    struct Case {
        const char* name;
        uint8_t kind;
        void (*lie)(uint8_t* header, uint8_t* payload);
        size_t frames, imu;
    };
    const Case cases[] = {
        {"frame 9999 pixels wide", kFrameBlock, [](uint8_t*, uint8_t* p) { putU16(p + 16, 9999); }, 4, 15},
        {"frame of width 0", kFrameBlock, [](uint8_t*, uint8_t* p) { putU16(p + 16, 0); }, 4, 15},
        {"frame rows past its height", kFrameBlock, [](uint8_t*, uint8_t* p) { putU16(p + 22, 1); }, 4, 15},
        {"frame of 3-byte samples", kFrameBlock, [](uint8_t*, uint8_t* p) { p[20] = 3; }, 4, 15},
        {"IMU block claiming 5000 samples", kImuBlock, [](uint8_t* h, uint8_t*) { putU32(h + 12, 5000); }, 5, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (const bool footer : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (footer ? ", footer" : ", no footer"));
            const std::string path = dir.file("a.brec");
            const Written w = writeSample(path, footer);
            std::vector<uint8_t> b = readBytes(path);
            // The first block of the kind, its checksums made good, and its
            // index copy with it.
            size_t at = 40 + getU32(b.data() + 20) + 4, target = 0;
            std::vector<uint8_t> before;
            while (at + kBlockHeaderSize <= b.size() && getU32(b.data() + at) == kBlockMagic) {
                uint8_t* h = b.data() + at;
                const uint32_t length = getU32(h + 8);
                if (!target && h[4] == c.kind) {
                    target = at;
                    before.assign(h, h + kBlockHeaderSize);
                    c.lie(h, h + kBlockHeaderSize);
                    putU32(h + 48, crc32c(h + kBlockHeaderSize, length));
                    putU32(h + 52, crc32c(h, 52));
                }
                if (h[4] == kIndexBlock) {
                    uint8_t* payload = h + kBlockHeaderSize;
                    for (uint32_t i = 0; i < getU32(h + 12); ++i) {
                        uint8_t* e = payload + size_t(i) * kIndexEntrySize;
                        if (getU64(e) == target) std::memcpy(e + 8, b.data() + target, kBlockHeaderSize);
                    }
                    putU32(h + 48, crc32c(payload, length));
                    putU32(h + 52, crc32c(h, 52));
                }
                at += kBlockHeaderSize + length;
            }
            ASSERT_NE(target, 0u);
            writeBytes(path, b, b.size());
            std::vector<std::string> notes;
            std::string state;
            auto reader = openFile(path, notes, state);
            ASSERT_TRUE(reader);
            const StreamsSource& side = *streamsOf(*reader);
            EXPECT_EQ(side.frameIndex().size(), c.frames);
            EXPECT_EQ(side.imuSamples().size(), c.imu);
            ASSERT_FALSE(notes.empty());
            EXPECT_NE(notes[0].find("damaged block at offset " + std::to_string(target)), std::string::npos)
                << notes[0];
            std::vector<uint8_t> pixels;
            for (size_t i = 0; i < side.frameIndex().size(); ++i) side.readFramePixels(i, pixels);
            expectEventsAndPulses(*reader, w);
        }
    }
}

}  // namespace
