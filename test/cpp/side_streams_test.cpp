// IMU samples and frames of AEDAT 2.0 and 3.1 files through StreamsSource.
// What the words mean is decided by the programs that define the formats:
// jAER for AEDAT 2.0 (DavisBaseCamera.DavisEventExtractor, IMUSample,
// ImuControl, ApsFrameExtractor), libcaer's event layouts as the AEDAT 3.1
// description gives them (IMU6 event type 3, frame event type 2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "aedat31_bytes.h"
#include "format/recording_open.h"
#include "format/side_streams.h"

using namespace brevoxa;
using namespace brevoxa::format;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

OpenedRecording openBytes(const Bytes& bytes, std::string& error, const OpenOptions& options = {}) {
    error.clear();
    return openRecordingSource(memorySource(bytes), error, options);
}

bool hasNote(const OpenedRecording& opened, const std::string& text) {
    for (const std::string& n : opened.notes)
        if (n.find(text) != std::string::npos) return true;
    return false;
}

std::string notesOf(const OpenedRecording& opened) {
    std::string s;
    for (const std::string& n : opened.notes) s += n + " | ";
    return s;
}

// ------------------------------------------------------------ AEDAT 2.0

void putBe32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

using Words = std::vector<std::pair<uint32_t, uint32_t>>;  // address, time

Bytes aedat2(const std::string& header, const Words& words) {
    Bytes b = bytesOf("#!AER-DAT2.0\r\n" + header);
    for (auto [address, t] : words) {
        putBe32(b, address);
        putBe32(b, t);
    }
    return b;
}

// The address layouts of DavisChip.java.
uint32_t dvsWord(uint32_t rawX, uint32_t rawY, uint32_t on) { return rawY << 22 | rawX << 12 | on << 11; }
uint32_t apsWord(uint32_t x, uint32_t y, uint32_t readout, uint32_t adc) {
    return 0x80000000u | y << 22 | x << 12 | readout << 10 | adc;
}
uint32_t imuWord(int code, int16_t value) {
    return 0x80000c00u | uint32_t(code) << 28 | uint32_t(uint16_t(value)) << 12;
}
void imuSample(Words& w, uint32_t t, const int16_t (&raw)[7]) {
    for (int code = 0; code < 7; ++code) w.push_back({imuWord(code, raw[code]), t});
}

// IMUSample.getAccelX() .. getTemperature() with ImuControl's scales: the
// header's ImuAccelScaleG2 (16384 LSB/g) and GyroFullScaleDegPerSec250 (131
// LSB per deg/s); jAER's defaults 8 g (4096) and 1000 deg/s (32.8) without.
TEST(SideStreamsAedat2, ImuSamplesAsJaerReadsThem) {
    const int16_t raw[7] = {16384, -8192, 4096, 340, 131, -262, 655};  // ax ay az temp gx gy gz
    Words w;
    imuSample(w, 1000, raw);
    // Three words and an event between: IMUSample.constructFromAEPacketRaw
    // takes consecutive words, so the sample is spoilt; so is one that does
    // not start at code 0.
    w.push_back({imuWord(0, 1), 1100});
    w.push_back({imuWord(1, 1), 1100});
    w.push_back({imuWord(2, 1), 1100});
    w.push_back({dvsWord(5, 5, 1), 1101});
    w.push_back({imuWord(3, 1), 1102});
    imuSample(w, 1200, raw);
    struct Case {
        const char* header;
        float accel, gyro;  // LSB per g, per deg/s
    } cases[] = {
        {"# AEChip: eu.seebetter.ini.chips.davis.DAVIS240C\r\n"
         "#                <entry key=\"ImuGyroScale\" value=\"GyroFullScaleDegPerSec250\"/>\r\n"
         "#                <entry key=\"ImuAccelScale\" value=\"ImuAccelScaleG2\"/>\r\n",
         16384.f, 131.f},
        {"# AEChip: eu.seebetter.ini.chips.davis.DAVIS240C\r\n", 4096.f, 32.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string error;
        OpenedRecording opened = openBytes(aedat2(c.header, w), error);
        ASSERT_TRUE(opened.reader) << error;
        const StreamsSource* side = streamsOf(*opened.reader);
        ASSERT_NE(side, nullptr);
        const auto& imu = side->imuSamples();
        ASSERT_EQ(imu.size(), 2u);
        EXPECT_EQ(imu[0].t, 1000u);
        EXPECT_EQ(imu[1].t, 1200u);
        EXPECT_FLOAT_EQ(imu[0].ax, -16384 / c.accel);
        EXPECT_FLOAT_EQ(imu[0].ay, -8192 / c.accel);
        EXPECT_FLOAT_EQ(imu[0].az, 4096 / c.accel);
        EXPECT_FLOAT_EQ(imu[0].gx, -131 / c.gyro);
        EXPECT_FLOAT_EQ(imu[0].gy, -262 / c.gyro);
        EXPECT_FLOAT_EQ(imu[0].gz, -655 / c.gyro);
        EXPECT_FLOAT_EQ(imu[0].temperature, 36.f);
        EXPECT_TRUE(hasNote(opened, "4 APS/IMU words skipped")) << notesOf(opened);
        uint64_t events = 0;
        opened.reader->getEventCount(events);
        EXPECT_EQ(events, 1u);
    }
}

// A W x H frame read out as jAER's DAVIS cameras send it: reset reads from
// (W-1, H-1) down to (0, 0), then (global shutter) the signal reads, or
// (rolling) each pixel's signal read after its reset read. cds(x, y) is
// the picture in jAER's coordinates (y = 0 at the bottom).
constexpr uint32_t kW = 5, kH = 4;
int cds(uint32_t x, uint32_t y) { return x == 1 && y == 0 ? 900 : int(10 * x + 100 * y) - 20; }
uint32_t resetRead(uint32_t x, uint32_t y) { return 1000 - x - y; }

Words frameWords(bool global, uint32_t t0, uint32_t& t) {
    Words w;
    t = t0;
    auto signal = [&](uint32_t x, uint32_t y) {
        const int s = int(resetRead(x, y)) - cds(x, y);
        w.push_back({apsWord(x, y, 1, uint32_t(std::clamp(s, 0, 1023))), t++});
    };
    for (uint32_t y = kH; y-- > 0;)
        for (uint32_t x = kW; x-- > 0;) {
            w.push_back({apsWord(x, y, 0, resetRead(x, y)), t++});
            if (!global) signal(x, y);
            if (x == 2 && y == 2) w.push_back({dvsWord(0, 0, 1), t});  // events run between the reads
        }
    if (global) {
        t += 500;  // the exposure
        for (uint32_t y = kH; y-- > 0;)
            for (uint32_t x = kW; x-- > 0;) signal(x, y);
    }
    return w;
}

// ApsFrameExtractor's CDS frame: reset read minus signal read, clamped to
// 0..1023 (scaleGrayValue), in 16-bit samples (x 64); rows from the top,
// standing as the events do: the DVS event at raw (W-2, 0), which
// DavisEventExtractor puts at x = 1, y = 0, and the bright APS pixel
// (1, 0) land on the same column and row.
TEST(SideStreamsAedat2, ApsFramesAsApsFrameExtractorMakesThem) {
    for (const bool global : {true, false}) {
        SCOPED_TRACE(global ? "global shutter" : "rolling shutter");
        uint32_t end = 0;
        Words w = frameWords(global, 5000, end);
        w.push_back({dvsWord(kW - 2, 0, 1), end});
        // A frame cut short (its last reads missing) is left out.
        uint32_t cutEnd = 0;
        Words cut = frameWords(global, end + 1000, cutEnd);
        cut.resize(cut.size() - 3);
        w.insert(w.end(), cut.begin(), cut.end());
        OpenOptions options;
        options.sensorWidth = kW;
        options.sensorHeight = kH;
        std::string error;
        OpenedRecording opened = openBytes(aedat2("", w), error, options);
        ASSERT_TRUE(opened.reader) << error;
        const StreamsSource& side = *streamsOf(*opened.reader);
        ASSERT_EQ(side.frameIndex().size(), 1u) << notesOf(opened);
        const FrameInfo& f = side.frameIndex()[0];
        EXPECT_EQ(f.width, kW);
        EXPECT_EQ(f.height, kH);
        EXPECT_EQ(f.bytesPerPixel, 2);
        // Global: exposure from the last reset read to the first signal
        // read; rolling: from the first reset read. t: its middle, as DV.
        EXPECT_EQ(f.exposureStart, global ? 5000u + kW * kH - 1 : 5000u);
        EXPECT_EQ(f.exposureEnd, global ? 5000u + kW * kH + 500 : 5001u);
        EXPECT_EQ(f.t, f.exposureStart + (f.exposureEnd - f.exposureStart) / 2);
        std::vector<uint8_t> pixels;
        side.readFramePixels(0, pixels);
        ASSERT_EQ(pixels.size(), kW * kH * 2);
        for (uint32_t row = 0; row < kH; ++row)
            for (uint32_t col = 0; col < kW; ++col) {
                const size_t i = (row * kW + col) * 2;
                const int want = std::clamp(cds(col, kH - 1 - row), 0, 1023) * 64;
                EXPECT_EQ(pixels[i] | pixels[i + 1] << 8, want) << row << " " << col;
            }
        EXPECT_TRUE(hasNote(opened, "1 APS frames without every pixel's reset and signal read skipped"))
            << notesOf(opened);
        const EventBuffer events = opened.reader->readWindow(0, 1u << 20);
        ASSERT_EQ(events->size(), 3u);
        const Event2D& e = (*events)[1];
        EXPECT_EQ(e.x, 1u);
        EXPECT_EQ(e.y, kH - 1);
        size_t brightest = 0;
        for (size_t i = 0; i < kW * kH; ++i)
            if ((pixels[2 * i] | pixels[2 * i + 1] << 8) > (pixels[2 * brightest] | pixels[2 * brightest + 1] << 8))
                brightest = i;
        EXPECT_EQ(brightest, size_t(e.y) * kW + e.x);
    }
}

// The real DAVIS240C recording holds IMU words only (no APS reads): 4833
// whole samples of 7 words and a last one of 6, at the header's 8 g and
// 1000 deg/s. At rest, as jAER's IMUSample says of a camera held level, the
// accelerometer reads about -1 g along y.
TEST(SideStreamsAedat2, RealDavis240cFile) {
    std::string path = __FILE__;
    path = path.substr(0, path.find_last_of('/')) + "/../fixtures/real/davis240c_IMU_translBoxes.aedat";
    std::string error;
    OpenedRecording opened = openRecordingFile(path, error);
    ASSERT_TRUE(opened.reader) << error;
    const StreamsSource& side = *streamsOf(*opened.reader);
    const auto& imu = side.imuSamples();
    ASSERT_EQ(imu.size(), 4833u);
    EXPECT_TRUE(side.frameIndex().empty());
    EXPECT_TRUE(hasNote(opened, "6 APS/IMU words skipped")) << notesOf(opened);
    EXPECT_EQ(imu.front().t, 294976899u);
    EXPECT_EQ(imu.back().t, 297049015u);
    for (const ImuSample& s : imu) {
        const double g = std::sqrt(double(s.ax) * s.ax + double(s.ay) * s.ay + double(s.az) * s.az);
        ASSERT_NEAR(g, 1.0, 0.05) << s.t;
        ASSERT_NEAR(s.ay, -1.0, 0.05) << s.t;
        ASSERT_LT(std::max({std::fabs(s.gx), std::fabs(s.gy), std::fabs(s.gz)}), 10.f) << s.t;
        ASSERT_NEAR(s.temperature, 29.6, 1.0) << s.t;
    }
    // The first sample's raw words: ax 42, ay -4129, az -111, temperature
    // -1840, gx -117, gy -67, gz -1 (IMUSample: ax, gx and gz change sign).
    EXPECT_FLOAT_EQ(imu[0].ax, -42 / 4096.f);
    EXPECT_FLOAT_EQ(imu[0].ay, -4129 / 4096.f);
    EXPECT_FLOAT_EQ(imu[0].az, -111 / 4096.f);
    EXPECT_FLOAT_EQ(imu[0].gx, 117 / 32.8f);
    EXPECT_FLOAT_EQ(imu[0].gy, -67 / 32.8f);
    EXPECT_FLOAT_EQ(imu[0].gz, 1 / 32.8f);
    EXPECT_FLOAT_EQ(imu[0].temperature, -1840 / 340.f + 35.f);
}

// ------------------------------------------------------------ AEDAT 3.1

using aedat31_bytes::putLe;
void putF32(Bytes& b, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putLe(b, bits, 4);
}

// From source 1.
void packet(Bytes& b, int16_t type, int32_t size, int32_t overflow, const Bytes& events, int32_t count) {
    aedat31_bytes::packet(b, type, 1, size, overflow, events, count);
}

Bytes imu6(uint32_t t, float base, bool valid = true) {
    Bytes b;
    putLe(b, valid ? 1 : 0, 4);
    putLe(b, t, 4);
    for (int i = 0; i < 7; ++i) putF32(b, base + float(i));
    return b;
}

// A frame event of a packet whose events are size bytes: the header, then
// width x height x channels samples, padded to the event size.
Bytes frameEvent(int32_t size, int32_t width, int32_t height, uint32_t channels, uint32_t t) {
    Bytes b;
    putLe(b, channels << 1 | 1, 4);
    for (uint32_t ts : {t, t + 100, t + 10, t + 50}) putLe(b, ts, 4);  // SOF, EOF, SOE, EOE
    for (int32_t v : {width, height, 0, 0}) putLe(b, uint32_t(v), 4);
    for (int64_t i = 0; i < int64_t(width) * height * channels && int64_t(b.size()) < size; ++i)
        putLe(b, uint16_t(1000 * i + 7), 2);
    b.resize(size_t(size), 0);
    return b;
}

const std::string kAedat3Header =
    "#!AER-DAT3.1\r\n#Format: RAW\r\n#Source 1: DAVIS240C\r\n#Start-Time: 2016-04-01 10:00:00 "
    "(TZ+0200)\r\n#!END-HEADER\r\n";

TEST(SideStreamsAedat3, Imu6AndGreyFrames) {
    Bytes b = bytesOf(kAedat3Header);
    Bytes pol;
    putLe(pol, 3u << 17 | 4u << 2 | 1u << 1 | 1u, 4);
    putLe(pol, 90, 4);
    packet(b, 1, 8, 0, pol, 1);
    Bytes imu = imu6(100, 1.5f);
    const Bytes invalid = imu6(110, 0, false);
    imu.insert(imu.end(), invalid.begin(), invalid.end());
    packet(b, 3, 36, 1, imu, 2);              // after one overflow of the 31-bit counter
    const int32_t size = 36 + 4 * 3 * 3 * 2;  // room for a 4 x 3 colour frame
    Bytes frames = frameEvent(size, 3, 2, 1, 200);
    for (const Bytes& e : {frameEvent(size, 4, 3, 3, 300), frameEvent(size, 40, 30, 1, 400)})
        frames.insert(frames.end(), e.begin(), e.end());
    packet(b, 2, size, 0, frames, 3);
    std::string error;
    OpenedRecording opened = openBytes(b, error);
    ASSERT_TRUE(opened.reader) << error;
    const StreamsSource& side = *streamsOf(*opened.reader);
    ASSERT_EQ(side.imuSamples().size(), 1u);
    const ImuSample& s = side.imuSamples()[0];
    EXPECT_EQ(s.t, (uint64_t(1) << 31) + 100);
    EXPECT_EQ(std::vector<float>({s.ax, s.ay, s.az, s.gx, s.gy, s.gz, s.temperature}),
              std::vector<float>({1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f}));
    ASSERT_EQ(side.frameIndex().size(), 1u);
    const FrameInfo& f = side.frameIndex()[0];
    EXPECT_EQ(f.width, 3u);
    EXPECT_EQ(f.height, 2u);
    EXPECT_EQ(f.exposureStart, 210u);
    EXPECT_EQ(f.exposureEnd, 250u);
    EXPECT_EQ(f.t, 230u);
    std::vector<uint8_t> pixels;
    side.readFramePixels(0, pixels);
    ASSERT_EQ(pixels.size(), 12u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(pixels[2 * i] | pixels[2 * i + 1] << 8, 1000 * int(i) + 7);
    EXPECT_TRUE(hasNote(opened, "1 invalid IMU or frame events skipped")) << notesOf(opened);
    EXPECT_TRUE(hasNote(opened, "1 colour frames skipped")) << notesOf(opened);
    EXPECT_TRUE(hasNote(opened, "1 frame events whose size does not fit their event size skipped")) << notesOf(opened);
}

// Hostile packets: an IMU6 packet cut short keeps its whole events; events
// of an IMU6 packet too small for one, and frames whose sizes claim more
// than their events hold (or nothing), are skipped with a note. The events
// read on.
TEST(SideStreamsAedat3, TruncatedAndLyingPacketsGiveNotes) {
    struct Case {
        const char* name;
        Bytes tail;
        size_t imu, frames;
        const char* note;
    };
    auto withPacket = [](int16_t type, int32_t size, const Bytes& events, int32_t count, size_t cut) {
        Bytes b;
        packet(b, type, size, 0, events, count);
        b.resize(b.size() - cut);
        return b;
    };
    Bytes three = imu6(100, 1);
    for (uint32_t t : {101u, 102u}) {
        const Bytes e = imu6(t, 1);
        three.insert(three.end(), e.begin(), e.end());
    }
    const Case cases[] = {
        {"IMU6 packet cut inside its third event", withPacket(3, 36, three, 3, 20), 2, 0, "torn last packet"},
        {"IMU6 events of 20 bytes", withPacket(3, 20, Bytes(40, 1), 2, 0), 0, 0,
         "2 IMU6 events shorter than 36 bytes skipped"},
        {"a frame of 2^31 - 1 x 2", withPacket(2, 48, frameEvent(48, 0x7fffffff, 2, 1, 5), 1, 0), 0, 0,
         "1 frame events whose size does not fit their event size skipped"},
        {"a frame of -4 x 3", withPacket(2, 48, frameEvent(48, -4, 3, 1, 5), 1, 0), 0, 0,
         "1 frame events whose size does not fit their event size skipped"},
        {"a frame of 0 x 0", withPacket(2, 48, frameEvent(48, 0, 0, 1, 5), 1, 0), 0, 0,
         "1 frame events whose size does not fit their event size skipped"},
        {"frame events of 12 bytes", withPacket(2, 12, Bytes(12, 1), 1, 0), 0, 0,
         "1 frame events whose size does not fit their event size skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = bytesOf(kAedat3Header);
        Bytes pol;
        putLe(pol, 3u << 17 | 4u << 2 | 1u << 1 | 1u, 4);
        putLe(pol, 90, 4);
        packet(b, 1, 8, 0, pol, 1);
        b.insert(b.end(), c.tail.begin(), c.tail.end());
        std::string error;
        OpenedRecording opened = openBytes(b, error);
        ASSERT_TRUE(opened.reader) << error;
        const StreamsSource& side = *streamsOf(*opened.reader);
        EXPECT_EQ(side.imuSamples().size(), c.imu);
        EXPECT_EQ(side.frameIndex().size(), c.frames);
        EXPECT_TRUE(hasNote(opened, c.note)) << notesOf(opened);
        uint64_t events = 0;
        opened.reader->getEventCount(events);
        EXPECT_EQ(events, 1u);
    }
}

}  // namespace
