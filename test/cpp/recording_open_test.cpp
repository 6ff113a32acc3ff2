// The reader entry's rules that hold for every format: times past 2^53 - 1
// us are refused at open (times reach JavaScript as numbers, whose safe
// integers end there), and the span it reports holds every
// event and pulse, whatever a recorded range says.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "format/field/aedat4_writer.h"
#include "format/own/format_writer.h"
#include "format/recording_open.h"
#include "format_test_util.h"

namespace {

using namespace format_test;
using brevoxa::format::kMaxRecordingTimeUs;
using brevoxa::format::OpenedRecording;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kLimit = (uint64_t(1) << 53) - 1;
static_assert(kMaxRecordingTimeUs == kLimit);

OpenedRecording openBytes(Bytes bytes, std::string& error) {
    return brevoxa::format::openRecordingSource(brevoxa::format::memorySource(std::move(bytes)), error);
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Our own format: events at 100 and t, or a pulse at t, or a recorded end.
Bytes brec(const TempDir& dir, uint64_t t, bool asPulse, std::optional<uint64_t> rangeEnd = {}) {
    const std::string path = dir.file("t.brec");
    {
        brevoxa::format::FormatFileWriter w(path, 64, 64, "", {}, rangeEnd);
        std::vector<Event2D> events = {{t - 50, 1, 1, 1}};
        if (!asPulse && !rangeEnd) events.push_back({t, 2, 2, 0});
        w.addEvents(events.data(), events.size());
        if (asPulse) w.addTrigger({1, t, 0});
        w.finish(true);
    }
    return readBytes(path);
}

Bytes aedat4(const TempDir& dir, uint64_t t, bool asPulse) {
    const std::string path = dir.file("t.aedat4");
    {
        brevoxa::format::Aedat4Writer w(path, 64, 64, brevoxa::format::aedat4::Codec::Lz4);
        std::vector<Event2D> events = {{t - 50, 1, 1, 1}};
        if (!asPulse) events.push_back({t, 2, 2, 0});
        w.addEvents(events.data(), events.size());
        if (asPulse) w.addTrigger({1, t, 0});
        w.finish(true);
    }
    return readBytes(path);
}

// AEDAT 3.1: one packet of polarity events, time (overflow << 31) | low.
Bytes aedat3(uint64_t t) {
    Bytes b = textBytes("#!AER-DAT3.1\r\n#Format: RAW\r\n#Source 1: DAVIS240C\r\n#!END-HEADER\r\n");
    auto put = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    put(1 | 1u << 16);  // type 1 (polarity), source 1
    put(8);             // event size
    put(4);             // timestamp offset
    put(uint32_t(t >> 31));
    for (int i = 0; i < 3; ++i) put(1);  // capacity, number, valid
    put(3u << 17 | 4u << 2 | 1u << 1 | 1u);
    put(uint32_t(t & 0x7fffffffu));
    return b;
}

TEST(ReaderEntry, TimesPastTheLargestSafeIntegerAreRefusedAtOpenInEveryFormat) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<Bytes(uint64_t)> make;  // a file whose largest time is the argument
    };
    const Case cases[] = {
        {"brevoxa, event", [&](uint64_t t) { return brec(dir, t, false); }},
        {"brevoxa, pulse", [&](uint64_t t) { return brec(dir, t, true); }},
        {"brevoxa, recorded end", [&](uint64_t t) { return brec(dir, t, false, t); }},
        {"AEDAT 4.0, event", [&](uint64_t t) { return aedat4(dir, t, false); }},
        {"AEDAT 4.0, pulse", [&](uint64_t t) { return aedat4(dir, t, true); }},
        {"AEDAT 3.1", [&](uint64_t t) { return aedat3(t); }},
        {"text", [&](uint64_t t) { return textBytes("100 1 1 1\n" + std::to_string(t) + " 2 2 0\n"); }},
        {"CSV", [&](uint64_t t) { return textBytes("t,x,y,p\n100,1,1,1\n" + std::to_string(t) + ",2,2,0\n"); }},
        // AEDAT 2.0 holds 32-bit times that step by at most 2^31: it reaches
        // 2^53 only after 2^22 records, and the rule there is the same.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        OpenedRecording at = openBytes(c.make(kLimit), error);
        ASSERT_TRUE(at.reader) << error;
        EXPECT_TRUE(at.hasSpan);
        EXPECT_EQ(at.spanEndUs, kLimit);
        uint64_t count = 0;
        at.reader->getEventCount(count);
        auto all = at.reader->readWindow(0, std::numeric_limits<uint64_t>::max());
        ASSERT_EQ(all->size(), count);
        EXPECT_LE(all->back().t, kLimit);

        error.clear();
        OpenedRecording past = openBytes(c.make(kLimit + 1), error);
        EXPECT_FALSE(past.reader);
        EXPECT_NE(error.find("holds a time of 9007199254740992 us, past 2^53 - 1 us (9007199254740991)"),
                  std::string::npos)
            << error;
    }
}

// A recorded range in our own format may cut the records short or lie
// beside them; the span covers both, so reading it meets every record.
TEST(ReaderEntry, TheSpanHoldsEveryRecordAndTheRecordedRange) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<uint64_t> startUs, endUs;
        uint64_t spanStart, spanEnd;
    };
    const Case cases[] = {
        {"no range", {}, {}, 1000, 9000},
        {"end cuts the events short", {}, 5000, 1000, 9000},
        {"start after the first event", 4000, {}, 1000, 9000},
        {"range around the records", 500, 9500, 500, 9500},
        {"end before start", 6000, 2000, 1000, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("span.brec");
        {
            brevoxa::format::FormatFileWriter w(path, 64, 64, "", c.startUs, c.endUs);
            std::vector<Event2D> events = {{1000, 1, 1, 1}, {3000, 2, 2, 0}, {8000, 3, 3, 1}};
            w.addEvents(events.data(), events.size());
            w.addTrigger({1, 9000, 0});
            w.finish(true);
        }
        std::string error;
        OpenedRecording opened = openBytes(readBytes(path), error);
        ASSERT_TRUE(opened.reader) << error;
        EXPECT_TRUE(opened.hasSpan);
        EXPECT_EQ(opened.spanStartUs, c.spanStart);
        EXPECT_EQ(opened.spanEndUs, c.spanEnd);
    }
}

}  // namespace
