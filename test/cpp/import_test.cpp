// The importers through the reader entry: text/CSV rules, AEDAT 2.0 and
// AEDAT 3.1 files written here byte by byte, truncation at every offset,
// and windows and sequential reads against a brute-force filter. What an
// AEDAT 2.0 address means is what jAER's extractor of its chip class makes
// of it; each case names the extractor.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "aedat31_bytes.h"
#include "format/field/text_reader.h"
#include "format/recording_open.h"
#include "temp_dir.h"

using namespace brevoxa;
using namespace brevoxa::format;

namespace {

using Bytes = std::vector<uint8_t>;

// Goes by the string's length, not by a terminator, and each char becomes its unsigned byte value,
// so the byte order mark's "\xef" arrives as 0xef.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The stream is a temporary: it is flushed and closed at the end of the statement, so the file is
// whole on disk when this returns. An existing file is truncated and written again under the same
// path, which the changed-file test relies on.
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Opens from memory with the default options. The error is cleared first, so a string reused over
// many calls holds nothing left from an earlier refusal.
OpenedRecording openBytes(const Bytes& bytes, std::string& error) {
    error.clear();
    return openRecordingSource(memorySource(bytes), error);
}

// What one pass over a reader delivered. Events and triggers are two lists, each in the order of
// delivery; how they lay between one another is not kept.
struct Read {
    std::vector<Event2D> events;
    std::vector<EventTriggerIn> triggers;
};

// Everything, by a sequential scan from time 0 in steps of step µs.
Read readAll(EvFileReader& reader, uint64_t step) {
    Read out;
    // Triggers do not come back from readNext but through this callback, while a read runs. It
    // writes into the local result by reference, so it must be registered before the first read
    // and removed before the function returns.
    uint32_t id = reader.addTriggerInCallback([&](const EventTriggerIn& t) { out.triggers.push_back(t); });
    reader.seek(0);
    uint64_t start = 0;
    reader.getStartTimestamp(start);
    // One read of start µs covers [0, start) and brings the reader to the first timestamp. Without
    // it a file with epoch times, such as 1645793388095964 µs read in steps of 1000, would need
    // over 10^12 empty reads and run into the guard below.
    if (start > step) {
        auto first = reader.readNext(start);
        out.events.insert(out.events.end(), first->begin(), first->end());
    }
    // The guard ends the loop after ten million reads, so a reader that never reaches its end
    // shows up as a failed comparison and not as a hang. A step must be large enough to cover the
    // file's time span within that number.
    for (int guard = 0; !reader.atEnd() && guard < 10000000; ++guard) {
        auto events = reader.readNext(step);
        out.events.insert(out.events.end(), events->begin(), events->end());
    }
    // The callback refers to a local that is about to go, and callers read the same reader again,
    // so it cannot stay registered.
    reader.removeTriggerInCallback(id);
    return out;
}

bool sameEvent(const Event2D& a, const Event2D& b) { return a.t == b.t && a.x == b.x && a.y == b.y && a.p == b.p; }

// Writes each event as "t x y p; ", the form of the expected strings in the tables. The separator
// follows the last event too, so expected strings end in "; ", and no events give an empty string.
std::string describe(const std::vector<Event2D>& events) {
    std::string s;
    for (const Event2D& e : events)
        s += std::to_string(e.t) + " " + std::to_string(e.x) + " " + std::to_string(e.y) + " " + std::to_string(e.p) +
             "; ";
    return s;
}

// ------------------------------------------------------------ text and CSV

struct TextCase {
    // Shown with a failure through SCOPED_TRACE, so it should tell the row from the others.
    const char* name;
    std::string content;
    const char* format;  // null: refused
    // The expected sensor size; left at 0 and not looked at in rows that are refused.
    uint16_t width, height;
    std::string events;  // describe() of the events, or a part of the error
};

// Each row is a whole file, opened from memory with the default options. A row with a format must
// open with that format, size and event list; a row without one must be refused with an error that
// contains the given text.
TEST(ImportText, RulesTable) {
    // Without a size the sensor is one past the largest coordinates: events up to x 3 and y 4 give
    // 4 x 5. A bare size line may be turned round: "180 240" with an event at x 233 becomes 240 x
    // 180. A "# sensor" comment may not, so "# sensor 3 4" with x 3 is refused. "20 2 2" is a torn
    // line and dropped when it ends the file without a line feed, but malformed when a line feed
    // follows it.
    const std::vector<TextCase> cases = {
        {"integer us, spaces", "10 1 2 1\n20 3 4 0\n", "text", 4, 5, "10 1 2 1; 20 3 4 0; "},
        {"tabs, commas and runs", "10\t1 ,2, 1\n20,3,\t4,0\n", "csv", 4, 5, "10 1 2 1; 20 3 4 0; "},
        {"CRLF", "10 1 2 1\r\n20 3 4 0\r\n", "text", 4, 5, "10 1 2 1; 20 3 4 0; "},
        {"byte order mark", "\xef\xbb\xbft,x,y,p\r\n10,1,2,1\r\n", "csv", 2, 3, "10 1 2 1; "},
        {"seconds to the nearest us", "1.0000005 0 0 1\n2.5 0 0 0\n2.5000004 0 0 1\n.75 0 0 1\n", "text", 1, 1,
         "1000001 0 0 1; 2500000 0 0 0; 2500000 0 0 1; 2500000 0 0 1; "},
        {"epoch us unchanged", "1645793388095964 0 0 1\n1645793388095964 1 0 0\n", "text", 2, 1,
         "1645793388095964 0 0 1; 1645793388095964 1 0 0; "},
        {"polarity 1, 0, -1", "1 0 0 1\n2 0 0 0\n3 0 0 -1\n", "text", 1, 1, "1 0 0 1; 2 0 0 0; 3 0 0 0; "},
        {"blank lines and comments", "# made by hand\n\n10 1 1 1\n   \n# more\n20 2 2 0\n", "text", 3, 3,
         "10 1 1 1; 20 2 2 0; "},
        {"size line, width first when both fit", "5 6\n1 1 1 1\n", "text", 5, 6, "1 1 1 1; "},
        {"size line, the order that fits", "180 240\n1 233 2 1\n2 0 179 0\n", "text", 240, 180,
         "1 233 2 1; 2 0 179 0; "},
        {"size line 3 4, x up to 3: 4 x 3", "3 4\n1 3 0 1\n2 0 2 0\n", "text", 4, 3, "1 3 0 1; 2 0 2 0; "},
        {"size line 8192 8192", "8192 8192\n1 8191 8191 1\n", "text", 8192, 8192, "1 8191 8191 1; "},
        {"size comment, width first", "# sensor 320 240\nt,x,y,p\n1,2,3,1\n", "csv", 320, 240, "1 2 3 1; "},
        // As our CSV writer puts it: the header, then the size.
        {"size comment after the header", "t,x,y,p\n# sensor 320 240\n1,2,3,1\n", "csv", 320, 240, "1 2 3 1; "},
        {"size comment, no events", "t,x,y,p\n# sensor 320 240\n", "csv", 320, 240, ""},
        {"size comment as keys, after a comment", "# by hand\n# width=4 height=3\n1 3 2 1\n", "text", 4, 3,
         "1 3 2 1; "},
        {"size line only", "346 260\n", "text", 346, 260, ""},
        {"header in any order", "p,y,x,t\n1,2,3,100\n0,4,5,200\n", "csv", 6, 5, "100 3 2 1; 200 5 4 0; "},
        {"header names", "Timestamp X Y Polarity\n7 1 1 1\n", "csv", 2, 2, "7 1 1 1; "},
        {"size and header", "8,4\nt,x,y,p\n7,7,3,0\n", "csv", 8, 4, "7 7 3 0; "},
        {"whole last line without LF kept", "10 1 1 1\n20 2 2 0", "text", 3, 3, "10 1 1 1; 20 2 2 0; "},
        {"whole last CSV line without LF kept", "t,x,y,p\r\n10,1,1,1\r\n20,2,2,-1", "csv", 3, 3,
         "10 1 1 1; 20 2 2 0; "},
        {"torn last line dropped", "10 1 1 1\n20 2 2", "text", 2, 2, "10 1 1 1; "},
        {"torn last line in seconds dropped", "0.5 1 1 1\n0.75 2 2 -", "text", 2, 2, "500000 1 1 1; "},
        // Python's repr of small floats (4e-06) and numpy's savetxt (%.18e).
        {"exponents, as Python and numpy print seconds", "4e-06 1 2 1\n1.5E-05 3 4 0\n2.000000000000000000e+00 0 0 1\n",
         "text", 4, 5, "4 1 2 1; 15 3 4 0; 2000000 0 0 1; "},
        // pandas' DataFrame.to_csv() with its default index: a nameless first column.
        {"pandas index column ignored", ",t,x,y,p\n0,123,4,5,1\n1,130,6,7,0\n", "csv", 7, 8, "123 4 5 1; 130 6 7 0; "},
        {"quoted header names", "\"t\",\"x\",\"y\",\"p\"\n1,2,3,1\n", "csv", 3, 4, "1 2 3 1; "},
        {"back in time: held at the largest so far", "30 1 1 1\n10 2 2 0\n40 3 3 1\n", "text", 4, 4,
         "30 1 1 1; 30 2 2 0; 40 3 3 1; "},
        {"malformed line named", "10 1 1 1\n20 2 2\n", nullptr, 0, 0, "text: line 2: has 3 fields, not 4"},
        {"malformed after comments", "# a\n# b\n10 1 1 1\n\n20 two 2 1\n", nullptr, 0, 0, "text: line 5: x is not"},
        {"polarity 2", "10 1 1 2\n", nullptr, 0, 0, "text: line 1: the polarity is not 1, 0 or -1"},
        {"negative time", "-5 1 1 1\n", nullptr, 0, 0, "text: line 1: the time"},
        {"exponent without digits", "1e 1 1 1\n", nullptr, 0, 0, "text: line 1: the time is not"},
        {"x too large", "1 65536 1 1\n", nullptr, 0, 0, "line 1: x is not an integer"},
        {"too many fields", "1 2 3 1 5\n", nullptr, 0, 0, "line 1: has 5 fields"},
        {"empty CSV field", "1,,3,1\n", nullptr, 0, 0, "line 1: fields do not split"},
        {"unknown column", "t,x,y,q\n1,1,1,1\n", nullptr, 0, 0, "CSV: line 1: unknown column \"q\""},
        {"missing column", "t,x,y\n1,1,1\n", nullptr, 0, 0, "must name the columns"},
        {"events outside the size", "4 3\n1 5 5 1\n", nullptr, 0, 0, "outside the size 4 3 of line 1"},
        {"size line 4 3, x at 4", "4 3\n1 4 0 1\n", nullptr, 0, 0,
         "text: events reach x 4 and y 0, outside the size 4 3 of line 1 in either order"},
        {"size comment keeps its order", "# sensor 3 4\n1 3 0 1\n", nullptr, 0, 0,
         "text: events reach x 3 and y 0, outside the sensor 3 4 (width height) of line 1"},
        {"zero size", "0 5\n", nullptr, 0, 0, "zero size"},
        {"size line past 8192", "65535 65535\n0 1 1 1\n", nullptr, 0, 0,
         "text: line 1: the sensor size 65535 65535 is larger than 8192 x 8192"},
        {"size comment past 8192", "# sensor 8193 2\n", nullptr, 0, 0, "line 1: the sensor size 8193 2 is larger"},
        {"events past 8192 without a size", "1 8192 0 1\n", nullptr, 0, 0,
         "text: events reach x 8192 and y 0, beyond the largest sensor read (8192 x 8192)"},
        {"no events, no size", "# nothing\n", nullptr, 0, 0, "no events and no size line"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        OpenedRecording opened = openBytes(bytesOf(c.content), error);
        // For a refused row the events field holds a piece of the error. It is searched for, not
        // compared whole, since several rows give just the part that names their fault.
        if (!c.format) {
            EXPECT_FALSE(opened.reader);
            EXPECT_NE(error.find(c.events), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(opened.reader) << error;
        EXPECT_EQ(opened.format, c.format);
        EXPECT_EQ(opened.reader->getWidth(), c.width);
        EXPECT_EQ(opened.reader->getHeight(), c.height);
        // Any step would do for the result. Rows with epoch times stay quick because readAll jumps
        // to the first timestamp.
        Read r = readAll(*opened.reader, 1000);
        EXPECT_EQ(describe(r.events), c.events);
        uint64_t count = 0;
        opened.reader->getEventCount(count);
        // The count the reader reports must agree with what it delivers, so a dropped line or a
        // comment may not be counted as an event.
        EXPECT_EQ(count, r.events.size());
    }
}

// The form without a unit: plain digits are microseconds, while a decimal point or an exponent
// makes the number seconds, rounded to the nearest microsecond. So "123" is 123 but "1." is
// 1000000, and "1E3" is 1000 s, or 10^9 µs. Halves go up: "0.0000005" gives 1 and "0.0000004999"
// gives 0. The largest time is 2^62 µs, checked after rounding: "4611686018427.3879045" rounds to
// one past it and is refused.
TEST(ImportText, TimeParsing) {
    const struct {
        const char* text;
        bool ok;
        // The expected value; a filler 0 in rows that must fail.
        uint64_t us;
    } cases[] = {
        {"0", true, 0},
        {"123", true, 123},
        {"1.", true, 1000000},
        {"0.0000005", true, 1},
        {"0.0000004999", true, 0},
        {"12.3456789", true, 12345679},
        {"1645793388.095964", true, 1645793388095964},
        {"4611686018427387904", true, uint64_t(1) << 62},
        {"4611686018427387905", false, 0},
        {".", false, 0},
        {"1.2.3", false, 0},
        {"+1", false, 0},
        {"", false, 0},
        // Exponents as Python's repr() and numpy's savetxt print floats.
        {"4e-06", true, 4},
        {"1.5e-05", true, 15},
        {"1.2345678901234567e-05", true, 12},
        {"9.999999e-07", true, 1},
        {"5e-07", true, 1},
        {"4.9999999e-07", true, 0},
        {"1E3", true, 1000000000},
        {"2.5e+2", true, 250000000},
        {"1e-400", true, 0},
        {"0e99999999", true, 0},
        {"4611686018427.387904", true, uint64_t(1) << 62},
        {"4.611686018427387904e12", true, uint64_t(1) << 62},
        {"4611686018427.3879045", false, 0},
        {"1e13", false, 0},
        {"1e", false, 0},
        {"e5", false, 0},
        {"1e+-5", false, 0},
        {"1.5e-5x", false, 0},
        {"1e5.5", false, 0},
        {"nan", false, 0},
        {"inf", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t us = 0;
        // The parser gets the end of the text as a pointer and must use up all of it: "1.5e-5x"
        // fails although its beginning is a number.
        EXPECT_EQ(parseTextTime(c.text, c.text + std::strlen(c.text), us), c.ok) << c.text;
        // The output is compared on success alone, so these rows promise nothing about what a
        // failed parse leaves in it.
        if (c.ok) {
            EXPECT_EQ(us, c.us) << c.text;
        }
    }
}

// The form with a unit scales integers and decimals alike, then rounds to the nearest microsecond:
// 1500 ns is 1.5 µs and gives 2, 1499 ns gives 1, and 4e-06 ms is 0.004 µs and gives 0. With Auto
// the rule of the form without a unit returns: "15" is 15 µs and "1.5" is 1500000.
TEST(ImportText, TimeUnits) {
    const struct {
        const char* text;
        TimeUnit unit;
        uint64_t us;
    } cases[] = {
        {"1.5", TimeUnit::Ms, 1500}, {"2", TimeUnit::Ms, 2000},        {"1.5", TimeUnit::S, 1500000},
        {"7", TimeUnit::S, 7000000}, {"2.5", TimeUnit::Us, 3},         {"2", TimeUnit::Us, 2},
        {"1500", TimeUnit::Ns, 2},   {"1499", TimeUnit::Ns, 1},        {"4e-06", TimeUnit::Ms, 0},
        {"4e-03", TimeUnit::Ms, 4},  {"1.5", TimeUnit::Auto, 1500000}, {"15", TimeUnit::Auto, 15},
    };
    for (const auto& c : cases) {
        uint64_t us = 0;
        // This overload needs a place for the flag; its value is not compared here.
        bool decimal = false;
        EXPECT_TRUE(parseTextTime(c.text, c.text + std::strlen(c.text), c.unit, us, decimal)) << c.text;
        EXPECT_EQ(us, c.us) << c.text << " unit " << int(c.unit);
    }
    // Checks that each name is accepted. Which unit it yields is not compared, so two names
    // swapped in the lookup would pass here.
    for (const char* name : {"auto", "us", "ms", "s", "ns"}) {
        TimeUnit unit;
        EXPECT_TRUE(timeUnitFromName(name, unit)) << name;
    }
    TimeUnit unit;
    // Names must match exactly: there is no unit for minutes, and upper case is not folded.
    EXPECT_FALSE(timeUnitFromName("min", unit));
    EXPECT_FALSE(timeUnitFromName("MS", unit));
}

// The unit a file's times were read in is in the index state; an asked unit
// reads decimals and integers alike.
TEST(ImportText, TimeUnitOptionAndNote) {
    // Mixes decimals with an integer on purpose. With Auto the last line is 3 µs, which lies
    // behind 2.25 s and is therefore held at 2250000. In milliseconds the same line is 3000 and
    // lies in order.
    const Bytes file = bytesOf("1.5 1 1 1\n2.25 2 2 0\n3 0 0 1\n");
    const struct {
        TimeUnit unit;
        const char* events;
        const char* note;
    } cases[] = {
        {TimeUnit::Auto, "1500000 1 1 1; 2250000 2 2 0; 2250000 0 0 1; ",
         "times read as microseconds (integers) and seconds (decimal point)"},
        {TimeUnit::Ms, "1500 1 1 1; 2250 2 2 0; 3000 0 0 1; ", "times read as milliseconds (as asked)"},
        {TimeUnit::S, "1500000 1 1 1; 2250000 2 2 0; 3000000 0 0 1; ", "times read as seconds (as asked)"},
    };
    for (const auto& c : cases) {
        std::string error;
        OpenOptions options;
        options.timeUnit = c.unit;
        OpenedRecording opened = openRecordingSource(memorySource(file), error, options);
        ASSERT_TRUE(opened.reader) << error;
        EXPECT_EQ(describe(readAll(*opened.reader, 1000).events), c.events);
        // The note is one part of the index state, after "built at open", so it is searched for.
        EXPECT_NE(opened.indexState.find(c.note), std::string::npos) << opened.indexState;
    }
    std::string error;
    // A file with one kind of number names just that kind; the line with both, in the table above,
    // needs both kinds in the file.
    EXPECT_NE(openBytes(bytesOf("0.5 1 1 1\n"), error).indexState.find("times read as seconds (decimal point)"),
              std::string::npos);
    EXPECT_NE(openBytes(bytesOf("5 1 1 1\n"), error).indexState.find("times read as microseconds (integers)"),
              std::string::npos);
    OpenOptions ms;
    ms.timeUnit = TimeUnit::Ms;
    // The returned recording is dropped, since the error is what counts. The message names the
    // asked unit and quotes the whole line, so a wrong unit choice can be told from a damaged
    // file.
    openRecordingSource(memorySource(bytesOf("1.5 1 1 1\n1.5x 1 1 1\n")), error, ms);
    EXPECT_EQ(error, "text: line 2: the time is not a number of milliseconds: \"1.5x 1 1 1\"");
}

TEST(ImportText, IndexStateSaysWhatWasDropped) {
    std::string error;
    // Two faults in one file: 10 after 30 is moved forward to 30, and "50 3" lacks two fields and
    // has no line feed. The file still opens, and the index state reports both.
    OpenedRecording opened = openBytes(bytesOf("30 1 1 1\n10 2 2 0\n40 3 3 1\n50 3"), error);
    ASSERT_TRUE(opened.reader) << error;
    EXPECT_NE(opened.indexState.find("1 records stepping back"), std::string::npos) << opened.indexState;
    EXPECT_NE(opened.indexState.find("torn last line dropped"), std::string::npos) << opened.indexState;
    // Equal times do not step back.
    opened = openBytes(bytesOf("10 1 1 1\n10 2 2 0\n10 3 3 1\n"), error);
    ASSERT_TRUE(opened.reader) << error;
    // Compared whole: when nothing was moved or dropped, no further note may appear.
    EXPECT_EQ(opened.indexState, "built at open; times read as microseconds (integers)");
}

// A record stepping back as the first of the second index block takes the
// largest time of the first block, in the scan and in a window that decodes
// that block again.
TEST(ImportText, SteppingBackAcrossTheFirstBlockEdge) {
    std::string text;
    // Fills the first index block exactly, one microsecond per record, so that the next line
    // written is the first record of the second block.
    for (uint32_t i = 0; i < kImportBlockRecords; ++i) text += std::to_string(1000 + i) + " 1 1 1\n";
    const uint64_t last = 1000 + kImportBlockRecords - 1;
    // The record at time 5 lies far behind the first block and must take the time of that block's
    // last record. The one after it, at last + 10, is in order again and keeps its own time.
    text += "5 2 2 0\n" + std::to_string(last + 10) + " 3 3 1\n";
    std::string error;
    OpenedRecording opened = openBytes(bytesOf(text), error);
    ASSERT_TRUE(opened.reader) << error;
    // The separators around the note are part of the search, so that a count such as 11 would not
    // match.
    EXPECT_NE(opened.indexState.find("; 1 records stepping back in time moved forward;"), std::string::npos)
        << opened.indexState;
    uint64_t count = 0;
    opened.reader->getEventCount(count);
    EXPECT_EQ(count, kImportBlockRecords + 2u);
    // The window [last, last + 1) takes the last event of the first block and the moved one of the
    // second. Decoding the second block by itself would give time 5 for the latter, so the largest
    // time before a block has to be carried into it.
    auto window = opened.reader->readWindow(last, 1);
    EXPECT_EQ(describe(*window), std::to_string(last) + " 1 1 1; " + std::to_string(last) + " 2 2 0; ");
    // The half-open window [0, last) ends just before the last record of the first block, so it
    // holds one event fewer than the block. A moved record that had kept time 5 would be counted
    // here as well.
    EXPECT_EQ(opened.reader->readWindow(0, last)->size(), kImportBlockRecords - 1u);
}

// A line reads the same whether bytes follow it in the buffer (the quickest
// path looks ahead) or it ends the file (the paths that look only at the
// line): each case alone, then followed by a long comment line.
TEST(ImportText, LinesReadTheSameWithBytesAfterThem) {
    // A null result means the line must be refused. The first row holds 2^53 - 1, the largest time
    // an opened file takes here. That is less than the 2^62 that the time parser accepts, so the
    // larger times in the next rows are refused at open and not by the parser's own limit.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"9007199254740991 1 2 1", "9007199254740991 1 2 1; "},
        {"123456789012345678 1 2 1", nullptr},   // past 2^53 - 1, refused at open
        {"1234567890123456789 1 2 1", nullptr},  // 19 digits
        {"4611686018427387904 1 2 1", nullptr},
        {"461168601842738790 1 2 0", nullptr},
        {"12345678 65535 65535 1", nullptr},  // beyond the largest sensor, either way
        {"1 65536 1 1", nullptr},
        {"1 123456 1 1", nullptr},
        {"1 1 65536 0", nullptr},
        {"1 1 1 2", nullptr},
        {"1 1 1 10", nullptr},
        {"1,2,3,0", "1 2 3 0; "},
        {"1 2 3 1\r", "1 2 3 1; "},
        {"1 2 3 1 ", "1 2 3 1; "},
        {"1  2\t3 , 1", "1 2 3 1; "},
        {"1 2 3 -1", "1 2 3 0; "},
        {"01 002 0003 1", "1 2 3 1; "},
        {"1.5 2 3 1", "1500000 2 3 1; "},
        {"1 2 3", nullptr},
        {"1 2 3 1 5", nullptr},
    };
    // Starts with the line feed that ends the tested line. What follows is a comment, so it adds
    // no event and no size, just bytes to look ahead into.
    const std::string after = "\n# " + std::string(80, '-') + "\n";
    // Turns an open into one string, either the events or the refusal with its error text.
    // Comparing two outcomes thus also compares the messages, not just whether both failed.
    auto outcome = [](const std::string& text) {
        std::string error;
        OpenedRecording opened = openBytes(bytesOf(text), error);
        return opened.reader ? describe(readAll(*opened.reader, 1 << 30).events) : "refused: " + error;
    };
    for (const auto& [line, events] : cases) {
        SCOPED_TRACE(line);
        // The line feed is needed: without it "1 2 3" would count as a torn last line and be
        // dropped instead of being refused as malformed.
        const std::string alone = outcome(line + "\n");
        EXPECT_EQ(outcome(line + after), alone);
        if (events)
            EXPECT_EQ(alone, events);
        else
            EXPECT_EQ(alone.rfind("refused: ", 0), 0u) << alone;
    }
}

// Files large enough to be scanned in slices on several threads read as on
// one thread: the time rule across the slices' edges (with records stepping
// back, the scan falls back to one thread where a slice starts behind),
// comments, blank and CRLF lines, an error's line number, a torn last line;
// also under our CSV writer's header.
TEST(ImportText, LargeFilesReadAsOnOneThread) {
    // Three files: times in order, times with steps back, and times in order under the CSV header.
    for (const auto& [stepBacks, csv] : {std::pair{false, false}, {true, false}, {false, true}}) {
        std::mt19937 rng(stepBacks ? 5 : 6);
        std::string text = csv ? "t,x,y,p\n# sensor 640 480\n" : "# made here\n640 480\n";
        // The line count starts at 2 for the two header lines written above. t is the clock,
        // runningMax the largest time written so far and back the number of records behind it.
        uint64_t lines = 2, t = 1000, runningMax = 0, back = 0;
        std::vector<Event2D> expected;
        // 20 MiB of text, so that the scan has enough to share out among threads.
        while (text.size() < (20u << 20)) {
            const uint32_t r = rng();
            ++lines;
            // About one line in 97 is blank or a comment. It was already counted in lines, because
            // error messages number all lines of the file, but it adds no event.
            if (r % 97 == 0) {
                text += r % 2 ? "# a comment\n" : "\n";
                continue;
            }
            // With steps back, about half of the records are stamped 500 µs behind the clock,
            // which then stands still. The others move it on by 0 to 2. Many slices therefore
            // begin with a record that is behind the largest time before it.
            uint64_t lineT = t;
            if (stepBacks && r % 2 == 0)
                lineT = t - 500;
            else
                t += r % 3;
            // Coordinates and polarity come from different bits of the one draw and stay inside
            // the 640 x 480 given by the header.
            const uint16_t x = uint16_t(r % 640), y = uint16_t((r >> 10) % 480);
            const uint8_t pol = uint8_t((r >> 20) & 1);
            // Varies the spelling but not the meaning: a comma or a space after the time, -1 or 0
            // for OFF, and now and then CRLF. Each variant must read like the plain form.
            text += std::to_string(lineT) + (r % 7 == 0 ? "," : " ") + std::to_string(x) + " " + std::to_string(y) +
                    " " + (pol ? "1" : (r % 5 == 0 ? "-1" : "0")) + (r % 89 == 0 ? "\r\n" : "\n");
            // Compared before the maximum is updated and strictly, so equal times do not count as
            // stepping back. The expected event then carries the maximum, not the time written.
            if (lineT < runningMax) ++back;
            runningMax = std::max(runningMax, lineT);
            expected.push_back(Event2D{runningMax, x, y, pol});
        }
        std::string error;
        // The added line has two fields and no line feed, so it is torn. Its large time must not
        // reach the events or the counts.
        OpenedRecording opened = openBytes(bytesOf(text + "99999999 5"), error);
        ASSERT_TRUE(opened.reader) << error;
        // The state is built in the order the reader writes its notes and compared whole. A wrong
        // total from adding up the slices would show in the number of records stepping back.
        std::string state = "built at open; ";
        if (back) state += std::to_string(back) + " records stepping back in time moved forward; ";
        EXPECT_EQ(opened.indexState, state + "times read as microseconds (integers); torn last line dropped");
        uint64_t count = 0;
        opened.reader->getEventCount(count);
        ASSERT_EQ(count, expected.size());
        const Read all = readAll(*opened.reader, 33333);
        ASSERT_EQ(all.events.size(), expected.size());
        // Differences are counted and checked once, so a mistake that touches a million events
        // gives one failure and not a million.
        size_t differ = 0;
        for (size_t i = 0; i < expected.size(); ++i) differ += !sameEvent(all.events[i], expected[i]);
        EXPECT_EQ(differ, 0u);

        // The bad line sits between two copies of the text, about halfway through some 40 MiB. Its
        // number is lines + 2: the first copy, the good line "5 6 7 1", then the bad one. A slice
        // that counted from its own start would report a smaller number.
        EXPECT_FALSE(openBytes(bytesOf(text + "5 6 7 1\n12 x 3 1\n" + text), error).reader);
        // rfind with position 0 asks whether the error starts with this text, which leaves the
        // rest of the message open.
        EXPECT_EQ(error.rfind(std::string(csv ? "CSV" : "text") + ": line " + std::to_string(lines + 2) + ": ", 0), 0u)
            << error;
    }
}

// Lines are held to 64 KiB, a last one without its LF as well.
TEST(ImportText, LongLinesAreRefused) {
    // 7 bytes of a good event and 70000 spaces, 70007 in all. Trailing spaces are allowed on a
    // line, so length is the one reason to refuse it.
    const std::string longLine = "2 2 2 1" + std::string(70000, ' ');
    for (const std::string& text : {"1 1 1 1\n" + longLine, "1 1 1 1\n" + longLine + "\n"}) {
        std::string error;
        EXPECT_FALSE(openBytes(bytesOf(text), error).reader);
        // The same message with and without the line feed: an overlong last line is refused, not
        // dropped as torn.
        EXPECT_EQ(error, "text: line 2 is longer than 65536 bytes");
    }
    std::string error;
    // The edge itself: 7 + 65529 = 65536 bytes is still accepted.
    EXPECT_TRUE(openBytes(bytesOf("1 1 1 1\n2 2 2 1" + std::string(65536 - 7, ' ')), error).reader) << error;
}

// ------------------------------------------------------------ AEDAT 2.0

void putBe32(Bytes& b, uint32_t v) {
    // Highest byte first, the order of both words of an AEDAT 2.0 record. The shift count is
    // signed so that the loop can end below zero.
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// Builds a file from the header text as given and records of 8 bytes, each an address followed by
// a timestamp. The header has to bring its own last line end, since the first address comes right
// after it.
Bytes aedat2(const std::string& header, const std::vector<std::pair<uint32_t, uint32_t>>& records) {
    Bytes b = bytesOf(header);
    for (auto [address, t] : records) {
        putBe32(b, address);
        putBe32(b, t);
    }
    return b;
}

// The raw DAVIS address: y from bit 22, x from bit 12, polarity in bit 11. Nothing is masked, so x
// must stay below 1024 and y below 512 or they run into their neighbours. davis(10, 20, 1) is 20 *
// 2^22 + 10 * 2^12 + 2^11 = 83929088.
uint32_t davis(uint32_t x, uint32_t y, uint32_t p) { return y << 22 | x << 12 | p << 11; }
// The raw DVS128 address: y from bit 8, x from bit 1, and the lowest bit as it stands in the file,
// where 0 means ON. Both coordinates must stay below 128; a y of 128 would set bit 15, the sync
// bit.
uint32_t dvs128(uint32_t x, uint32_t y, uint32_t p) { return y << 8 | x << 1 | p; }

// One record under a chip class, as jAER's extractor of that class reads it.
// jAER mirrors x (x = sizeX - 1 - raw x) and draws y = 0 at the bottom, so
// the column here is sizeX - 1 - raw x and the row from the top
// sizeY - 1 - raw y.
TEST(ImportAedat2, EachAddressAsJaersExtractorReadsIt) {
    // The chip class in the header decides both the sensor size and how an address is taken apart,
    // so the same address can be an event under one class and a trigger under another.
    constexpr const char* kDvs128 = "ch.unizh.ini.jaer.chip.retina.DVS128";
    constexpr const char* kDavis240 = "eu.seebetter.ini.chips.davis.DAVIS240C";
    constexpr const char* kDavis346 = "eu.seebetter.ini.chips.davis.Davis346B";
    constexpr const char* kColor = "eu.seebetter.ini.chips.davis.Davis346BColor";
    constexpr const char* kZynq = "eu.seebetter.ini.chips.davis.Davis346Zynq";
    // Expected coordinates are the mirrored ones. On the DAVIS346, raw (5, 6) becomes 345 - 5 =
    // 340 and 259 - 6 = 253; on the DVS128, raw (3, 4) becomes 124 and 123. The first coordinate
    // past each DAVIS edge is listed as well, to hold the limit exactly.
    const struct {
        const char* source;  // jAER's extractor that decides the case
        const char* chip;
        uint32_t address;
        std::string events;  // describe() of the one record at t = 7
        size_t triggers;
        const char* note;  // in the index state, or ""
    } cases[] = {
        {"DVS128.java Extractor: bit 0 clear is ON, x = 127 - raw x", kDvs128, dvs128(0, 0, 0), "7 127 127 1; ", 0, ""},
        {"DVS128.java Extractor: type = (1 - addr) & 1, bit 0 set is OFF", kDvs128, dvs128(0, 0, 1), "7 127 127 0; ", 0,
         ""},
        {"DVS128.java Extractor: raw (127, 127) is jAER's (0, 127), the top left", kDvs128, dvs128(127, 127, 1),
         "7 0 0 0; ", 0, ""},
        {"DVS128.java Extractor: raw (3, 4)", kDvs128, dvs128(3, 4, 0), "7 124 123 1; ", 0, ""},
        {"DVS128.java Extractor: bits 16-30 are outside its masks", kDvs128, 1u << 20 | dvs128(3, 4, 0),
         "7 124 123 1; ", 0, ""},
        {"DVS128.java Extractor: sync bit 15 is a special event", kDvs128, 0x8000u | dvs128(3, 4, 0), "", 1, ""},
        {"DVS128.java Extractor: BasicEvent.SPECIAL_EVENT_BIT_MASK (bit 31)", kDvs128, 0x80000000u | dvs128(3, 4, 0),
         "", 1, ""},
        {"DavisBaseCamera.java DavisEventExtractor: bit 11 set is ON, x = 239 - raw x", kDavis240, davis(0, 0, 1),
         "7 239 179 1; ", 0, ""},
        {"DavisBaseCamera.java DavisEventExtractor: raw (239, 179) OFF", kDavis240, davis(239, 179, 0), "7 0 0 0; ", 0,
         ""},
        {"DavisBaseCamera.java DavisEventExtractor: raw (10, 20)", kDavis240, davis(10, 20, 1), "7 229 159 1; ", 0, ""},
        {"DavisBaseCamera.java DavisEventExtractor: x 240 is off the DAVIS240", kDavis240, davis(240, 0, 1), "", 0,
         "1 events outside the sensor skipped"},
        {"DavisBaseCamera.java DavisEventExtractor: y 180 is off the DAVIS240", kDavis240, davis(0, 180, 1), "", 0,
         "1 events outside the sensor skipped"},
        {"DavisBaseCamera.java DavisEventExtractor: x 346 is off the DAVIS346", kDavis346, davis(346, 0, 1), "", 0,
         "1 events outside the sensor skipped"},
        {"DavisBaseCamera.java DavisEventExtractor: y 260 is off the DAVIS346", kDavis346, davis(0, 260, 1), "", 0,
         "1 events outside the sensor skipped"},
        {"DavisBaseCamera.java DavisEventExtractor: raw (345, 259) is the DAVIS346's top left", kDavis346,
         davis(345, 259, 0), "7 0 0 0; ", 0, ""},
        {"DavisBaseCamera.java DavisEventExtractor: bit 10 set is an external input", kDavis240, 1u << 10, "", 1, ""},
        {"DavisBaseCamera.java DavisEventExtractor: bit 10 with bit 11 is an external input too", kDavis240,
         davis(5, 6, 1) | 1u << 10, "", 1, ""},
        {"DavisBaseCamera.java DavisEventExtractor: bit 31 is APS", kDavis240, 0x80000000u | davis(5, 6, 0), "", 0,
         "1 APS/IMU words skipped"},
        {"DavisChip.ADDRESS_TYPE_IMU 0x80000C00", kDavis240, 0x80000c00u, "", 0, "1 APS/IMU words skipped"},
        {"DavisColorEventExtractor (Davis346BColor): bits 11-10 = 01 is an external input", kColor, 1u << 10, "", 1,
         ""},
        {"DavisColorEventExtractor (Davis346BColor): bits 11-10 = 11 is an ON event", kColor, davis(5, 6, 1) | 1u << 10,
         "7 340 253 1; ", 0, ""},
        {"Davis346Zynq.java: its extractor has no external inputs", kZynq, davis(5, 6, 0) | 1u << 10, "7 340 253 0; ",
         0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // One record per file, so the lists and counts below can come from that address alone.
        const Bytes file = aedat2("#!AER-DAT2.0\r\n# AEChip: " + std::string(c.chip) + "\r\n", {{c.address, 7}});
        std::string error;
        OpenedRecording opened = openBytes(file, error);
        // The file opens even when its one record is skipped, because the size comes from the chip
        // class and not from the events.
        ASSERT_TRUE(opened.reader) << error;
        const Read r = readAll(*opened.reader, 3);
        EXPECT_EQ(describe(r.events), c.events);
        EXPECT_EQ(r.triggers.size(), c.triggers);
        // The size check above does not stop the test, but rows that expect a trigger read its
        // time and polarity here. A pulse is reported with polarity 1.
        if (c.triggers) {
            EXPECT_EQ(r.triggers[0].t, 7u);
            EXPECT_EQ(r.triggers[0].p, 1);
        }
        if (*c.note) {
            EXPECT_NE(opened.indexState.find(c.note), std::string::npos) << opened.indexState;
        }
    }
}

// Files large enough to be scanned in slices on several threads read as on
// one thread: the counter wrapping past 2^32 inside a slice, APS words and
// triggers, steps back (the time rule across the slices' edges), and a step
// back below zero, held at zero, as a slice's first record (its times are
// not the file's plus a constant: the scan goes back to one thread).
TEST(ImportAedat2, LargeFilesReadAsOnOneThread) {
    // The variants differ in their steps. The first moves forward and passes 2^32, the second
    // steps back so often that its clock sinks over the file, and the third makes one step to
    // below zero.
    enum Variant { kForward, kStepsBack, kBelowZero };
    for (const Variant variant : {kForward, kStepsBack, kBelowZero}) {
        SCOPED_TRACE(int(variant));
        std::mt19937 rng(7 + variant);
        const size_t count = 2500000;  // 20 MB
        std::vector<std::pair<uint32_t, uint32_t>> records;
        records.reserve(count);
        std::vector<Event2D> expected;
        // The start 0xfff00000 lies 2^20 µs before the wrap. With steps of 1 µs on average, the
        // forward variant passes it after about a million of its 2.5 million records. The third
        // variant starts near 0, where a step below zero is within reach.
        uint64_t time = variant == kBelowZero ? 1000 : 0xfff00000u, runningMax = 0, triggers = 0, aps = 0;
        bool started = false;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t r = rng();
            int64_t step = r % 3;
            if (variant == kStepsBack && r % 5 == 0) step = -40;
            // Three quarters into the file, at record 1875000, the step aims at -1000. The 32-bit
            // stamp then holds 2^32 - 1000, yet the signed difference to the record before is
            // still negative, so the time is held at 0 and does not jump ahead.
            if (variant == kBelowZero && i == count * 3 / 4) step = -int64_t(time) - 1000;
            // Adding a negative step wraps in 64 bits, and cutting to 32 bits leaves the stamp a
            // 32-bit counter would show.
            const uint32_t raw = uint32_t(time + uint64_t(step));
            // The rule the reader documents: signed 32-bit steps, held at 0.
            if (!started) {
                // The first stamp has nothing before it to differ from and is taken as it is.
                time = raw;
                started = true;
            } else {
                // The difference is taken modulo 2^32 and read as signed: from 0xffffffff to
                // 0x00000001 is +2, not a step back of almost 2^32. A step below zero is caught
                // before the addition, which would otherwise wrap the unsigned time.
                const int64_t s32 = int32_t(raw - uint32_t(time));
                time = s32 < 0 && uint64_t(-s32) > time ? 0 : uint64_t(int64_t(time) + s32);
            }
            runningMax = std::max(runningMax, time);
            const uint32_t x = r % 346, y = (r >> 9) % 260, pol = (r >> 18) & 1;
            // Tested before the trigger case, so a draw divisible by both numbers counts as an APS
            // word.
            if (r % 1009 == 0) {
                records.push_back({1u << 31 | davis(x, y, 0), raw});
                ++aps;
            } else if (r % 1013 == 0) {
                records.push_back({1u << 10, raw});
                ++triggers;
            } else {
                records.push_back({davis(x, y, pol), raw});
                // Written mirrored, as the reader must deliver it: raw (0, 0) is expected at (345,
                // 259).
                expected.push_back(Event2D{runningMax, uint16_t(345 - x), uint16_t(259 - y), uint8_t(pol)});
            }
        }
        const Bytes file = aedat2("#!AER-DAT2.0\r\n# AEChip: eu.seebetter.ini.chips.davis.DAVIS346B\r\n", records);
        std::string error;
        OpenedRecording opened = openBytes(file, error);
        ASSERT_TRUE(opened.reader) << error;
        // The words skipped in each slice have to add up to the number written.
        EXPECT_NE(opened.indexState.find(std::to_string(aps) + " APS/IMU words skipped"), std::string::npos)
            << opened.indexState;
        uint64_t events = 0;
        opened.reader->getEventCount(events);
        ASSERT_EQ(events, expected.size());
        EXPECT_EQ(opened.reader->getTriggerCount(), triggers);
        uint64_t start = 0;
        opened.reader->getStartTimestamp(start);
        // The start is the time of the first event, whatever other records come before it.
        EXPECT_EQ(start, expected.front().t);
        const Read all = readAll(*opened.reader, 100000);
        ASSERT_EQ(all.events.size(), expected.size());
        size_t differ = 0;
        for (size_t i = 0; i < expected.size(); ++i) differ += !sameEvent(all.events[i], expected[i]);
        EXPECT_EQ(differ, 0u);
    }
}

// Long runs of events on the sensor, broken now and then by the records
// each chip class's extractor treats apart (DVS128.java Extractor,
// DavisBaseCamera.java DavisEventExtractor, DavisColorEventExtractor,
// Davis346Zynq.java): special events, APS words, addresses off the
// sensor, steps back, the largest step forward and the counter wrapping.
// The scan counts them as a record by record reading does.
TEST(ImportAedat2, RunsOfEventsAndWhatBreaksThemUnderEachChipClass) {
    enum Kind { kEvent, kTrigger, kSkipped };
    // The same stream is built for four chip classes. The columns say which special addresses the
    // class has; a 0 switches the matching case off in the loop below.
    const struct {
        const char* chip;
        uint16_t width, height;
        bool dvs128;
        uint32_t trigger;  // an address this class reads as a special event, or 0
        uint32_t event;    // an address with bit 10 that this class reads as an event, or 0
    } classes[] = {
        {"ch.unizh.ini.jaer.chip.retina.DVS128", 128, 128, true, 0x8000u, 0},
        {"eu.seebetter.ini.chips.davis.DAVIS346B", 346, 260, false, davis(7, 8, 1) | 1u << 10, 0},
        {"eu.seebetter.ini.chips.davis.Davis346BColor", 346, 260, false, 1u << 10, davis(7, 8, 1) | 1u << 10},
        {"eu.seebetter.ini.chips.davis.Davis346Zynq", 346, 260, false, 0, davis(7, 8, 0) | 1u << 10},
    };
    for (const auto& c : classes) {
        SCOPED_TRACE(c.chip);
        std::mt19937 rng(3);
        std::vector<std::pair<uint32_t, uint32_t>> records;
        std::vector<Event2D> expected;
        std::vector<uint64_t> triggerTimes;
        // Starts 65536 µs before the counter wraps, which at about 1 µs per record happens well
        // inside the 300000 records, if one of the large steps does not pass it sooner.
        uint64_t time = 0xffff0000u, runningMax = 0, back = 0, outside = 0, skipped = 0;
        for (size_t i = 0; i < 300000; ++i) {
            // The second draw picks the rare cases. Each value comes up about 150 times in 300000
            // records, which leaves long runs of plain events between them.
            const uint32_t r = rng(), rare = rng() % 2000;
            uint64_t next = time + r % 3;
            // Steps back by 1 to 90. The check on the time keeps the result above zero, so the
            // rule for times below zero stays out of this test.
            if (rare == 1 && time > 100) next = time - 1 - r % 90;
            // 2^31 - 1 is the largest difference that still reads as forward in signed 32 bits;
            // one more would count as a step back.
            if (rare == 2) next = time + 0x7fffffffu;
            const uint32_t x = r % c.width, y = (r >> 9) % c.height, pol = (r >> 18) & 1;
            uint32_t address = c.dvs128 ? dvs128(x, y, pol) : davis(x, y, pol);
            // The coordinates and polarity the reader should deliver: mirrored on both axes, and
            // for the DVS128 with the polarity bit turned round, since a clear bit means ON there.
            uint16_t ex = uint16_t(c.width - 1 - x), ey = uint16_t(c.height - 1 - y);
            uint8_t ep = uint8_t(c.dvs128 ? 1 - pol : pol);
            Kind kind = kEvent;
            // For the class without external inputs the trigger address is 0, the test fails here,
            // and the record stays the plain event prepared above.
            if (rare == 3 && c.trigger) {
                address = c.trigger;
                kind = kTrigger;
            } else if (rare == 4) {
                // Bit 31 makes a special event under the DVS128 class but an APS word, which is
                // skipped, under the DAVIS classes. One address pattern thus ends in different
                // lists.
                address = 1u << 31 | address;
                kind = c.dvs128 ? kTrigger : kSkipped;
                skipped += !c.dvs128;
            } else if (rare == 5 && !c.dvs128) {
                // One coordinate is put exactly on the size, the first value outside, while the
                // other stays valid: x for odd draws and y for even ones. Both limits are tried
                // over the run.
                address = davis(r % 2 ? c.width : x, r % 2 ? y : c.height, pol);
                kind = kSkipped;
                ++outside;
            } else if (rare == 6 && c.event) {
                // This address carries raw (7, 8), so the expected event is at (338, 251) on the
                // 346 x 260 sensor. Its polarity is read back from bit 11 of the table's address,
                // as it differs between the two classes that have one.
                address = c.event;
                ex = uint16_t(c.width - 1 - 7);
                ey = uint16_t(c.height - 1 - 8);
                ep = uint8_t((c.event >> 11) & 1);
            }
            // The clock moves on for skipped records as well, because the next stamp is read as a
            // difference to the stamp before it, whatever that record was.
            time = next;
            records.push_back({address, uint32_t(time)});
            // Skipped records leave before the time rule: they raise no maximum and are not
            // counted as stepping back.
            if (kind == kSkipped) continue;
            back += time < runningMax;
            runningMax = std::max(runningMax, time);
            if (kind == kTrigger)
                triggerTimes.push_back(runningMax);
            else
                expected.push_back(Event2D{runningMax, ex, ey, ep});
        }
        const Bytes file = aedat2("#!AER-DAT2.0\r\n# AEChip: " + std::string(c.chip) + "\r\n", records);
        std::string error;
        OpenedRecording opened = openBytes(file, error);
        ASSERT_TRUE(opened.reader) << error;
        // Notes appear in this order, each one just when its count is not zero. Comparing the
        // whole string also shows a count that should have been zero.
        std::string state = "built at open";
        if (back) state += "; " + std::to_string(back) + " records stepping back in time moved forward";
        if (outside) state += "; " + std::to_string(outside) + " events outside the sensor skipped";
        if (skipped)
            state += "; " + std::to_string(skipped) + " APS/IMU words skipped (in no whole IMU sample or frame)";
        EXPECT_EQ(opened.indexState, state);
        uint64_t events = 0, start = 0, end = 0;
        opened.reader->getEventCount(events);
        opened.reader->getStartTimestamp(start);
        opened.reader->getEndTimestamp(end);
        ASSERT_EQ(events, expected.size());
        // Start and end are held to the first and last event, not to the triggers around them.
        EXPECT_EQ(start, expected.front().t);
        EXPECT_EQ(end, expected.back().t);
        EXPECT_EQ(opened.reader->getTriggerCount(), triggerTimes.size());
        // Steps of 2^28 µs: the largest steps forward are 2^31 - 1 µs.
        const Read all = readAll(*opened.reader, uint64_t(1) << 28);
        ASSERT_EQ(all.events.size(), expected.size());
        size_t differ = 0;
        for (size_t i = 0; i < expected.size(); ++i) differ += !sameEvent(all.events[i], expected[i]);
        EXPECT_EQ(differ, 0u);
        ASSERT_EQ(all.triggers.size(), triggerTimes.size());
        // The count goes on from the comparison of the events, so the last check covers both
        // lists.
        for (size_t i = 0; i < triggerTimes.size(); ++i) differ += all.triggers[i].t != triggerTimes[i];
        EXPECT_EQ(differ, 0u);
    }
}

TEST(ImportAedat2, DavisSizeWriterAndSkips) {
    // Six records with one of each kind, so each count in the index state can be told by eye. The
    // HardwareInterface line stands before the chip class and must not be taken for it.
    const Bytes file =
        aedat2("#!AER-DAT2.0\r\n# HardwareInterface: DAVIS FX3\r\n# AEChip: eu.seebetter.ini.chips.davis.Davis346B\r\n",
               {{davis(0, 0, 1), 10},
                {davis(345, 259, 0), 12},
                {0x80000000u | 77, 13},   // APS word
                {1u << 10, 14},           // external input
                {davis(400, 10, 1), 15},  // outside the sensor
                {davis(3, 4, 1), 16}});
    std::string error;
    OpenedRecording opened = openBytes(file, error);
    ASSERT_TRUE(opened.reader) << error;
    EXPECT_EQ(opened.format, "aedat2");
    EXPECT_EQ(opened.reader->getWidth(), 346);
    EXPECT_EQ(opened.reader->getHeight(), 260);
    // The writer text quotes the chip class as it is spelled in the header.
    EXPECT_EQ(opened.reader->getWriter(), "AEDAT 2.0, chip class eu.seebetter.ini.chips.davis.Davis346B");
    Read r = readAll(*opened.reader, 3);
    // DavisBaseCamera.java: x = 345 - raw x; raw row 0 is the bottom row.
    EXPECT_EQ(describe(r.events), "10 345 259 1; 12 0 0 0; 16 342 255 1; ");
    ASSERT_EQ(r.triggers.size(), 1u);
    EXPECT_EQ(r.triggers[0].t, 14u);
    EXPECT_EQ(r.triggers[0].p, 1);
    EXPECT_EQ(opened.reader->getTriggerCount(), 1u);
    EXPECT_NE(opened.indexState.find("1 APS/IMU words skipped"), std::string::npos) << opened.indexState;
    EXPECT_NE(opened.indexState.find("1 events outside the sensor skipped"), std::string::npos) << opened.indexState;
}

TEST(ImportAedat2, Dvs128LfHeaderAndTimestampWrap) {
    // LF-only header; the 32-bit counter runs past 2^31 and past 2^32.
    const Bytes file = aedat2("#!AER-DAT2.0\n# AEChip: ch.unizh.ini.jaer.chip.retina.DVS128\n",
                              {{dvs128(1, 2, 1), 0x7ffffff0u},
                               {dvs128(127, 127, 0), 0x80000010u},
                               {1u << 15, 0xfffffff0u},
                               {dvs128(5, 6, 1), 0x00000010u},
                               {dvs128(7, 8, 0), 0x00000008u}});  // a step back
    std::string error;
    OpenedRecording opened = openBytes(file, error);
    ASSERT_TRUE(opened.reader) << error;
    EXPECT_EQ(opened.reader->getWidth(), 128);
    EXPECT_EQ(opened.reader->getHeight(), 128);
    // The times span a little over 2^32 µs, so steps of 2^30 need just a few reads.
    Read r = readAll(*opened.reader, uint64_t(1) << 30);
    const uint64_t wrap = uint64_t(1) << 32;
    // DVS128.java Extractor: x = 127 - raw x, bit 0 set is OFF.
    EXPECT_EQ(describe(r.events), "2147483632 126 125 0; 2147483664 0 0 1; " + std::to_string(wrap + 16) +
                                      " 122 121 0; " + std::to_string(wrap + 16) + " 120 119 1; ");
    ASSERT_EQ(r.triggers.size(), 1u);
    EXPECT_EQ(r.triggers[0].t, 0xfffffff0u);
}

TEST(ImportAedat2, RefusalsNameWhatIsMissing) {
    // Errors are compared whole here, since they tell the user which open option or command line
    // flag supplies what the header lacks.
    const struct {
        const char* name;
        std::string header;
        const char* error;
    } cases[] = {
        {"no chip class", "#!AER-DAT2.0\r\n# created today\r\n",
         "AEDAT 2.0: the header names no chip class (no \"# AEChip:\" line), so the address layout is unknown; give "
         "the chip or the sensor size (open option chip or sensor, --chip or --sensor)"},
        {"unknown chip", "#!AER-DAT2.0\r\n# AEChip: net.sf.jaer.chip.Tmpdiff64\r\n",
         "AEDAT 2.0: chip class \"net.sf.jaer.chip.Tmpdiff64\" has no known address layout (known: DVS128, DAVIS240, "
         "DAVIS346, DAVIS640); give the chip or the sensor size (open option chip or sensor, --chip or --sensor)"},
        {"other version", "#!AER-DAT1.0\r\n", "AEDAT 1.0 is not read (AEDAT 2.0, 3.1 and 4.0 are)"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The record behind the header is well formed, so the header alone causes the refusal.
        EXPECT_FALSE(openBytes(aedat2(c.header, {{davis(1, 1, 1), 5}}), error).reader) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// A file without a chip class (as jAER's MATLAB tools and simulators write
// them) opens with the chip or the sensor size given by the caller.
TEST(ImportAedat2, OptionsGiveWhatTheHeaderDoesNot) {
    // A header with the version line and a comment but no chip class: without options such a file
    // is refused, as the test before shows.
    const std::string bare = "#!AER-DAT2.0\r\n# written by a simulator\r\n";
    const struct {
        const char* name;
        std::string header;
        // An empty string stands for an option that is not given.
        const char* chip;  // the options
        // Zeros stand for a size that is not given; the size then comes from the chip.
        uint16_t sensorWidth, sensorHeight;
        uint32_t address;
        const char* error;  // null: opens
        uint16_t width, height;
        std::string events;
        // The expected writer text, which tells a chip class found in the header from one given by
        // an option.
        const char* writer;
        const char* note;
    } cases[] = {
        {"chip DVS128", bare, "DVS128", 0, 0, dvs128(3, 4, 1), nullptr, 128, 128, "7 124 123 0; ",
         "AEDAT 2.0, chip DVS128 (open option)",
         "no chip class in the header: read as DVS128 addresses at 128 x 128 (open options)"},
        {"chip DAVIS240C", bare, "DAVIS240C", 0, 0, davis(10, 20, 1), nullptr, 240, 180, "7 229 159 1; ",
         "AEDAT 2.0, chip DAVIS240C (open option)", "read as DAVIS addresses at 240 x 180"},
        {"sensor size alone: the DAVIS layout", bare, "", 346, 260, davis(10, 20, 0), nullptr, 346, 260,
         "7 335 239 0; ", "AEDAT 2.0, DAVIS addresses (open option)", "read as DAVIS addresses at 346 x 260"},
        {"chip and size", bare, "DVS128", 64, 64, dvs128(3, 4, 0), nullptr, 64, 64, "7 60 59 1; ",
         "AEDAT 2.0, chip DVS128 (open option)", "at 64 x 64"},
        {"an unknown class in the header", "#!AER-DAT2.0\r\n# AEChip: net.sf.jaer.chip.Tmpdiff64\r\n", "DAVIS346", 0, 0,
         davis(1, 1, 1), nullptr, 346, 260, "7 344 258 1; ", "AEDAT 2.0, chip DAVIS346 (open option)",
         "unknown chip class \"net.sf.jaer.chip.Tmpdiff64\": read as DAVIS"},
        {"the header's known class holds", "#!AER-DAT2.0\r\n# AEChip: ch.unizh.ini.jaer.chip.retina.DVS128\r\n",
         "DAVIS346", 0, 0, dvs128(3, 4, 1), nullptr, 128, 128, "7 124 123 0; ",
         "AEDAT 2.0, chip class ch.unizh.ini.jaer.chip.retina.DVS128",
         "the chip and sensor open options were not used"},
        {"an unknown chip option", bare, "DVS640", 0, 0, 0, "AEDAT 2.0: the chip option \"DVS640\" is not a known chip",
         0, 0, "", "", ""},
        {"a sensor past the limit", bare, "", 9000, 10, 0,
         "AEDAT 2.0: sensor size 9000 x 10 is larger than the largest supported, 8192 x 8192", 0, 0, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        OpenOptions options;
        // The size given replaces the chip's own and also sets the mirroring: raw (3, 4) read as
        // DVS128 at 64 x 64 becomes (60, 59), not (124, 123). A known class in the header wins
        // over the options, and the index state then says that they were not used.
        options.chip = c.chip;
        options.sensorWidth = c.sensorWidth;
        options.sensorHeight = c.sensorHeight;
        OpenedRecording opened = openRecordingSource(memorySource(aedat2(c.header, {{c.address, 7}})), error, options);
        if (c.error) {
            EXPECT_FALSE(opened.reader);
            // The table gives the beginning of the message, so whatever follows it, such as a list
            // of known chips, may change freely.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            continue;
        }
        ASSERT_TRUE(opened.reader) << error;
        EXPECT_EQ(opened.reader->getWidth(), c.width);
        EXPECT_EQ(opened.reader->getHeight(), c.height);
        EXPECT_EQ(describe(readAll(*opened.reader, 3).events), c.events);
        EXPECT_EQ(opened.reader->getWriter(), c.writer);
        // Read options that replace header facts must leave a trace here, so that a user can see
        // what the file was taken for.
        EXPECT_NE(opened.indexState.find(c.note), std::string::npos) << opened.indexState;
    }
}

// ------------------------------------------------------------ AEDAT 3.1

using aedat31_bytes::packet;
using aedat31_bytes::putLe;

// Packs x from bit 17, y from bit 2, the polarity in bit 1 and the valid mark in bit 0, then the
// time, both words with the lowest byte first. The event {1, 2, 1, 100} has the first word 131072
// + 8 + 2 + 1 = 131083. The valid flag applies to all events of the call.
Bytes polarityEvents(const std::vector<std::array<uint32_t, 4>>& events, bool valid = true) {
    Bytes b;
    for (auto [x, y, p, t] : events) {
        putLe(b, x << 17 | y << 2 | p << 1 | (valid ? 1 : 0), 4);
        putLe(b, t, 4);
    }
    return b;
}

// Each pair is an event type and a time. The type sits above the valid bit, which is set, so type
// 2 is written as 5.
Bytes specialEvents(const std::vector<std::pair<uint32_t, uint32_t>>& events) {
    Bytes b;
    for (auto [type, t] : events) {
        putLe(b, type << 1 | 1, 4);
        putLe(b, t, 4);
    }
    return b;
}

// The first packet begins right behind the END-HEADER line, so the length of this string is also
// the byte offset that the error messages below must name.
const std::string kAedat3Header =
    "#!AER-DAT3.1\r\n#Format: RAW\r\n#Source 1: DAVIS240C\r\n#Start-Time: 2016-04-01 10:00:00 "
    "(TZ+0200)\r\n#!END-HEADER\r\n";

// One packet for each rule: plain events, an invalid event, four kinds of special event, a frame,
// a time after a counter overflow and a second source. The numbers after the buffer are the
// packet's type, source, event size and overflow count; the last one is the number of events.
// Several tests share these bytes, so a change here moves their expected times and counts too.
Bytes aedat3Sample() {
    Bytes b = bytesOf(kAedat3Header);
    packet(b, 1, 1, 8, 0, polarityEvents({{{1, 2, 1, 100}}, {{239, 179, 0, 105}}}), 2);
    packet(b, 1, 1, 8, 0, polarityEvents({{{3, 3, 1, 106}}}, false), 1);                // not valid
    packet(b, 0, 1, 8, 0, specialEvents({{2, 106}, {3, 107}, {1, 108}, {4, 109}}), 4);  // rising, falling, reset, pulse
    packet(b, 2, 1, 36, 0, Bytes(36, 0), 1);                                            // an invalid frame
    packet(b, 1, 1, 8, 1, polarityEvents({{{4, 5, 0, 7}}}), 1);                         // after one overflow
    packet(b, 1, 2, 8, 0, polarityEvents({{{9, 9, 1, 1}}}), 1);                         // another source
    return b;
}

TEST(ImportAedat3, PolarityOverflowTriggersAndSkips) {
    std::string error;
    OpenedRecording opened = openBytes(aedat3Sample(), error);
    ASSERT_TRUE(opened.reader) << error;
    EXPECT_EQ(opened.format, "aedat3");
    EXPECT_EQ(opened.reader->getWidth(), 240);
    EXPECT_EQ(opened.reader->getHeight(), 180);
    Read r = readAll(*opened.reader, uint64_t(1) << 20);
    // The packet times have 31 bits, so each overflow adds 2^31: the event stamped 7 in the packet
    // with overflow 1 is at 2147483655.
    const uint64_t overflow = uint64_t(1) << 31;
    EXPECT_EQ(describe(r.events), "100 1 2 1; 105 239 179 0; " + std::to_string(overflow + 7) + " 4 5 0; ");
    // Three of the four special events arrive: the rising edge at 106 with polarity 1, the falling
    // edge at 107 with 0 and the pulse at 109 with 1. The reset at 108 is no trigger.
    ASSERT_EQ(r.triggers.size(), 3u);
    EXPECT_EQ(r.triggers[0].t, 106u);
    EXPECT_EQ(r.triggers[0].p, 1);
    EXPECT_EQ(r.triggers[1].t, 107u);
    EXPECT_EQ(r.triggers[1].p, 0);
    EXPECT_EQ(r.triggers[2].t, 109u);
    EXPECT_EQ(r.triggers[2].p, 1);
    // The frame packet is the side pass's: its one event is not valid.
    EXPECT_NE(opened.indexState.find("1 packets of other types or sources skipped"), std::string::npos)
        << opened.indexState;
    EXPECT_NE(opened.indexState.find("1 invalid events skipped"), std::string::npos) << opened.indexState;
    EXPECT_NE(opened.indexState.find("1 invalid IMU or frame events skipped"), std::string::npos) << opened.indexState;
}

// Each read of [t, t + d) delivers the pulses of its last microsecond too
// (the imported readers share this path: AEDAT 3.1 stands for them).
TEST(ImportAedat3, APulseOnTheLastMicrosecondOfAReadIsDelivered) {
    std::string error;
    OpenedRecording opened = openBytes(aedat3Sample(), error);
    ASSERT_TRUE(opened.reader) << error;
    EvFileReader& reader = *opened.reader;
    std::vector<uint64_t> seen;
    reader.addTriggerInCallback([&](const EventTriggerIn& t) { seen.push_back(t.t); });
    ASSERT_TRUE(reader.seek(100));
    // From 100 on, the reads are [100, 106), [106, 108) and [108, 110). The pulse at 106 belongs
    // to the second read and not to the first, and the ones at 107 and 109 lie on the last
    // microsecond of their reads.
    const struct {
        uint64_t durationUs;
        std::vector<uint64_t> pulses;
    } reads[] = {{6, {}}, {2, {106, 107}}, {2, {109}}};
    for (const auto& r : reads) {
        // Taken before the read, which moves the position, so that a failure message can name the
        // interval.
        const uint64_t from = reader.currentTimestamp();
        // Emptied before each read, so a pulse that is delivered late or twice is seen in the read
        // where it happens.
        seen.clear();
        reader.readNext(r.durationUs);
        EXPECT_EQ(seen, r.pulses) << "[" << from << ", " << from + r.durationUs << ")";
    }
}

// The special event types of libcaer's special.h that DV and cAER write:
// 2 is input 0's rising edge. Sizes by the "#Source" name, else from the
// events, both held to our format's 8192 x 8192.
TEST(ImportAedat3, EdgesSizesAndTheLimit) {
    // The source name is the one thing that varies: a known camera name brings a size with it,
    // while "Simulated" does not.
    const auto header = [](const char* source) {
        return "#!AER-DAT3.1\r\n#Format: RAW\r\n#Source 1: " + std::string(source) + "\r\n#!END-HEADER\r\n";
    };
    const struct {
        const char* name;
        const char* source;
        std::vector<std::array<uint32_t, 4>> events;  // x, y, p, t
        bool edgeFirst;                               // an input-0 rising edge at t = 5 before them
        const char* error;                            // null: opens
        uint16_t width, height;
        std::string read;
        const char* note;
    } cases[] = {
        {"DAVIS346: x 346 and y 260 are outside",
         "DAVIS346",
         {{{346, 0, 1, 10}}, {{0, 260, 1, 11}}, {{345, 259, 0, 12}}},
         false,
         nullptr,
         346,
         260,
         "12 345 259 0; ",
         "2 events outside the sensor skipped"},
        {"an input-0 rising edge before the first polarity packet",
         "DAVIS240C",
         {{{1, 2, 1, 10}}},
         true,
         nullptr,
         240,
         180,
         "10 1 2 1; ",
         ""},
        {"an edge and no events at all", "DAVIS240C", {}, true, nullptr, 240, 180, "", ""},
        {"size from the events",
         "Simulated",
         {{{99, 49, 1, 10}}},
         false,
         nullptr,
         100,
         50,
         "10 99 49 1; ",
         "sensor size from the events"},
        {"events past the limit",
         "Simulated",
         {{{9000, 3, 1, 10}}},
         false,
         "AEDAT 3.1: sensor size 9001 x 4 is larger than the largest supported, 8192 x 8192",
         0,
         0,
         "",
         ""},
        {"the largest x a 3.1 event holds",
         "Simulated",
         {{{32767, 0, 1, 10}}},
         false,
         "AEDAT 3.1: sensor size 32768 x 1 is larger than the largest supported, 8192 x 8192",
         0,
         0,
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = bytesOf(header(c.source));
        // The edge packet is written before the polarity packet, so a trigger is the first thing
        // the scan meets.
        if (c.edgeFirst) packet(b, 0, 1, 8, 0, specialEvents({{2, 5}}), 1);
        // With no events the packet is left out altogether, and the file then holds at most the
        // edge.
        if (!c.events.empty()) packet(b, 1, 1, 8, 0, polarityEvents(c.events), int32_t(c.events.size()));
        std::string error;
        OpenedRecording opened = openBytes(b, error);
        if (c.error) {
            EXPECT_FALSE(opened.reader);
            // The size in the message is one past the largest coordinates: an event at (9000, 3)
            // asks for 9001 x 4. The same rule gives 100 x 50 for the accepted event at (99, 49).
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(opened.reader) << error;
        EXPECT_EQ(opened.reader->getWidth(), c.width);
        EXPECT_EQ(opened.reader->getHeight(), c.height);
        const Read r = readAll(*opened.reader, 3);
        EXPECT_EQ(describe(r.events), c.read);
        if (c.edgeFirst) {
            ASSERT_EQ(r.triggers.size(), 1u);
            EXPECT_EQ(r.triggers[0].t, 5u);
            EXPECT_EQ(r.triggers[0].p, 1);
            // Type 2 is an edge on input 0, and the trigger carries that input's number.
            EXPECT_EQ(r.triggers[0].id, 0);
            EXPECT_EQ(opened.reader->getTriggerCount(), 1u);
        }
        // An empty note means that the index state is not looked at in this row.
        if (*c.note) {
            EXPECT_NE(opened.indexState.find(c.note), std::string::npos) << opened.indexState;
        }
    }
}

TEST(ImportAedat3, BadPacketHeadersAreRefusedAtTheirOffset) {
    const size_t at = kAedat3Header.size();
    // Each row has one bad field in an otherwise plausible packet header, together with the words
    // the error must use for it.
    const struct {
        int16_t type;
        int32_t size;
        int32_t overflow;
        int32_t count;
        const char* what;
    } cases[] = {
        {1, 4, 0, 1, "event size 4 of type 1, not 8"}, {5, 0, 0, 1, "event size 0"},
        {5, 8, 0, -1, "negative event number -1"},     {1, 8, -3, 1, "negative timestamp overflow -3"},
        {-2, 8, 0, 1, "negative event type -2"},
    };
    for (const auto& c : cases) {
        Bytes b = bytesOf(kAedat3Header);
        // The payload is 8 zero bytes whatever the header claims, so the header is refused before
        // its size or count is used to step through data.
        packet(b, c.type, 1, c.size, c.overflow, Bytes(8, 0), c.count);
        std::string error;
        EXPECT_FALSE(openBytes(b, error).reader) << c.what;
        EXPECT_EQ(error, "AEDAT 3.1: packet at byte offset " + std::to_string(at) + ": " + c.what);
    }
    std::string error;
    EXPECT_FALSE(openBytes(bytesOf("#!AER-DAT3.1\r\n#Format: RAW\r\n"), error).reader);
    // The two lines are 14 bytes each, CRLF included, so the header runs out at offset 28.
    EXPECT_EQ(error, "AEDAT 3.1: the header ends at byte offset 28 without a #!END-HEADER line");
}

// ------------------------------------------------------------ truncation

// Cut at every offset: inside the data the file opens as a prefix of its
// events; inside the header it is refused with a reason.
void checkCuts(const Bytes& file, size_t dataStart, const char* format) {
    std::string error;
    OpenedRecording whole = openBytes(file, error);
    ASSERT_TRUE(whole.reader) << error;
    uint64_t start = 0, end = 0;
    whole.reader->getStartTimestamp(start);
    whole.reader->getEndTimestamp(end);
    // Cuts the span into at most about 300 reads, as this scan is repeated for each cut. The added
    // 1 keeps the step from being 0 when the span is shorter than 300 µs; the text file's 203 µs
    // gives a step of 1.
    const uint64_t step = (end - start) / 300 + 1;
    const Read all = readAll(*whole.reader, step);
    for (size_t cut = 0; cut < file.size(); ++cut) {
        // Names the format and the cut, since a failure in these loops could not be placed
        // otherwise.
        SCOPED_TRACE(std::string(format) + " cut at " + std::to_string(cut));
        OpenedRecording opened = openBytes(Bytes(file.begin(), file.begin() + long(cut)), error);
        if (cut < dataStart) {
            // A cut inside the header may still open, for instance as something without events.
            // What it may not do is pass for this format with a size and with events. The lambda
            // runs last, when the reader is known to exist.
            EXPECT_FALSE(opened.reader && opened.format == format && opened.reader->getWidth() > 0 && [&] {
                uint64_t n = 0;
                opened.reader->getEventCount(n);
                return n > 0;
            }());
            // openBytes clears the error each time, so the text found here belongs to this cut.
            if (!opened.reader) {
                EXPECT_FALSE(error.empty());
            }
            continue;
        }
        ASSERT_TRUE(opened.reader) << error;
        EXPECT_EQ(opened.format, format);
        const Read part = readAll(*opened.reader, step);
        // No more events than the whole file, which also keeps the index below in range; with the
        // comparison one by one this makes the cut file's events a prefix.
        ASSERT_LE(part.events.size(), all.events.size());
        for (size_t i = 0; i < part.events.size(); ++i) ASSERT_TRUE(sameEvent(part.events[i], all.events[i])) << i;
    }
}

TEST(ImportTruncation, EveryOffsetGivesAPrefixOrARefusal) {
    {
        // 40 records at 3 µs apart, with each fifth one an APS word. Cuts therefore fall inside
        // events and inside skipped words, and the counts of records and events differ.
        std::vector<std::pair<uint32_t, uint32_t>> records;
        for (uint32_t i = 0; i < 40; ++i)
            records.push_back({i % 5 == 0 ? 0x80000000u : davis(i, i % 7, i & 1), 100 + i * 3});
        const std::string header = "#!AER-DAT2.0\r\n# AEChip: eu.seebetter.ini.chips.davis.DAVIS240C\r\n";
        checkCuts(aedat2(header, records), header.size(), "aedat2");
    }
    // Here the cuts also fall inside packet headers, between packets and inside packets that are
    // skipped.
    checkCuts(aedat3Sample(), kAedat3Header.size(), "aedat3");
    {
        std::string text = "240 180\n# comment\n";
        for (int i = 0; i < 30; ++i)
            text += std::to_string(1645793388095964 + i * 7) + " " + std::to_string(i) + " 3 1\n";
        // The data starts at byte 8, right after "240 180" and its line feed: from there the size
        // is known and the file must open even without an event. The polarity is the last field
        // and a single digit, so a cut line either lacks a field and is dropped or is already
        // whole.
        checkCuts(bytesOf(text), 8, "text");
    }
}

TEST(ImportTruncation, CutPacketKeepsItsWholeEvents) {
    Bytes b = bytesOf(kAedat3Header);
    packet(b, 1, 1, 8, 0, polarityEvents({{{1, 1, 1, 10}}, {{2, 2, 0, 11}}, {{3, 3, 1, 12}}}), 3);
    // The payload has 24 bytes. Five fewer leave 19, which is two whole events and 3 bytes of the
    // third, while the packet header still claims three.
    b.resize(b.size() - 5);
    std::string error;
    OpenedRecording opened = openBytes(b, error);
    ASSERT_TRUE(opened.reader) << error;
    EXPECT_EQ(describe(readAll(*opened.reader, 100).events), "10 1 1 1; 11 2 2 0; ");
    // The offset is that of the packet's own header, which follows the file header directly.
    EXPECT_NE(opened.indexState.find("torn last packet at byte offset " + std::to_string(kAedat3Header.size()) +
                                     ": 2 of 3 events kept"),
              std::string::npos)
        << opened.indexState;
}

// ------------------------------------------------------------ windows

// A DAVIS file of several index blocks with equal times, steps back, APS
// words and triggers: windows and sequential reads against brute force.
TEST(ImportWindows, MatchBruteForceAcrossBlocks) {
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint32_t>> records;
    uint32_t t = 1000;
    for (int i = 0; i < 200000; ++i) {
        // One record in a hundred each is stamped back, is an APS word or is a trigger. The other
        // 97 are events in order.
        const uint32_t kind = rng() % 100;
        // At least a quarter of the records repeat the time before, so windows often begin or end
        // among equal times.
        t += rng() % 4 == 0 ? 0 : rng() % 20;
        // The stamp alone goes back by 50; the clock t keeps its value. As t starts at 1000 the
        // subtraction cannot go below zero.
        uint32_t stamp = kind == 0 ? t - 50 : t;  // a few step back
        if (kind == 1)
            records.push_back({0x80000000u, stamp});
        else if (kind == 2)
            records.push_back({1u << 10, stamp});
        else
            records.push_back({davis(rng() % 240, rng() % 180, rng() & 1), stamp});
    }
    std::string error;
    OpenedRecording opened =
        openBytes(aedat2("#!AER-DAT2.0\r\n# AEChip: eu.seebetter.ini.chips.davis.DAVIS240C\r\n", records), error);
    ASSERT_TRUE(opened.reader) << error;
    EvFileReader& reader = *opened.reader;

    // The expected stream: the time rule applied in file order to events
    // and triggers (APS words do not take part).
    std::vector<Event2D> expected;
    size_t triggers = 0;
    uint64_t running = 0;
    // The expected events are decoded from the records written and not noted while drawing: the
    // order in which the arguments of davis() are evaluated, and so which draw becomes x, is up to
    // the compiler.
    for (auto [address, stamp] : records) {
        if (address & 0x80000000u) continue;
        // The maximum is raised before the record is told apart, so a trigger with a later time
        // also holds back the events after it.
        running = std::max<uint64_t>(running, stamp);
        if (address & (1u << 10)) {
            ++triggers;
            continue;
        }
        // Takes the address apart as davis() put it together, 10 bits for x and 9 for y, and
        // mirrors both for the 240 x 180 sensor.
        expected.push_back(Event2D{running, uint16_t(239 - ((address >> 12) & 0x3ff)),
                                   uint16_t(179 - ((address >> 22) & 0x1ff)), uint8_t((address >> 11) & 1)});
    }
    uint64_t count = 0;
    reader.getEventCount(count);
    ASSERT_EQ(count, expected.size());
    // About 98 of 100 records are events, some 196000. The lower bound fails if a change to the
    // mix makes the file too small to test windows over several blocks.
    EXPECT_GT(count, 2 * 65536u);
    EXPECT_EQ(reader.getTriggerCount(), triggers);

    // One microsecond per read, a common batch length, and one read for everything. The clock
    // covers about 1.4 million µs, so the smallest step stays within readAll's guard.
    for (uint64_t step : {uint64_t(1), uint64_t(33333), uint64_t(1) << 40}) {
        Read r = readAll(reader, step);
        ASSERT_EQ(r.events.size(), expected.size()) << step;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(sameEvent(r.events[i], expected[i])) << step << " " << i;
        EXPECT_EQ(r.triggers.size(), triggers) << step;
    }
    uint64_t start = 0, end = 0;
    reader.getStartTimestamp(start);
    reader.getEndTimestamp(end);
    for (int k = 0; k < 200; ++k) {
        // Starts lie from 10 µs before the first event to 9 µs after the last, so some windows
        // stick out at either end or hold nothing.
        const uint64_t from = start - 10 + rng() % (end - start + 20);
        // Each third window is 1 to 10 µs long, the others up to 400000 µs.
        const uint64_t length = k % 3 == 0 ? rng() % 10 + 1 : rng() % 400000 + 1;
        auto got = reader.readWindow(from, length);
        // The binary searches need times that never decrease, which the running maximum gives. lo
        // is the first event at or after from and hi the first at or after the end, so [lo, hi) is
        // the half-open window.
        auto lo = std::partition_point(expected.begin(), expected.end(), [&](const Event2D& e) { return e.t < from; });
        auto hi = std::partition_point(lo, expected.end(), [&](const Event2D& e) { return e.t < from + length; });
        ASSERT_EQ(got->size(), size_t(hi - lo)) << from << " " << length;
        for (size_t i = 0; i < got->size(); ++i) ASSERT_TRUE(sameEvent((*got)[i], lo[long(i)]));
    }
}

// A block is decoded again at each read into room for the events the scan
// counted: a file that changed under the reader, one record of it turned
// from an event into a trigger or back, is refused with a reason, never
// written past that room.
TEST(ImportWindows, AFileThatChangedUnderTheReaderIsRefused) {
    const std::string header = "#!AER-DAT2.0\r\n# AEChip: eu.seebetter.ini.chips.davis.DAVIS240C\r\n";
    const uint32_t event = davis(3, 4, 1), trigger = 1u << 10;
    // Both directions matter: the first leaves one event fewer than the scan counted, the second
    // one more, which is the case that would need room beyond what was set aside.
    for (auto [before, after] : {std::pair{event, trigger}, std::pair{trigger, event}}) {
        std::vector<std::pair<uint32_t, uint32_t>> records;
        // Past the decoder's buffer (1 MiB), which then holds the file's end
        // and reads the first block again from the file.
        for (uint32_t t = 1; t <= 300000; ++t) records.push_back({t == 5 ? before : event, t});
        brevoxa_test::TempDir dir;
        const std::string path = dir.file("changed.aedat");
        writeFile(path, aedat2(header, records));
        std::string error;
        OpenedRecording opened = openRecordingFile(path, error);
        ASSERT_TRUE(opened.reader) << error;
        // The times start at 1, so index 4 is the record with t = 5.
        records[4].first = after;
        // The new file has the same length and the same times; one address differs. A check of the
        // size alone would not notice it.
        writeFile(path, aedat2(header, records));
        try {
            // The window lies in the first block, where the changed record is. Getting past this
            // line without an exception is the failure.
            opened.reader->readWindow(0, 10);
            ADD_FAILURE() << "read a changed file";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the file changed under the reader: block 0 holds another number of events");
        }
    }
}

TEST(ImportDetection, UnknownBytesAreRefused) {
    std::string error;
    // Bytes that fit no format get the general message, which lists what can be read.
    EXPECT_FALSE(openBytes(Bytes{0, 1, 2, 3, 0xff}, error).reader);
    EXPECT_EQ(error,
              "not a recording of a known format (brevoxa, AEDAT 4.0, 3.1 or 2.0, text or CSV event list, NumPy .npy "
              "or .npz, HDF5, N-MNIST / N-Caltech101 .bin)");
    // An empty input is refused as well. Its wording is left open; there just has to be one.
    EXPECT_FALSE(openBytes(Bytes{}, error).reader);
    EXPECT_FALSE(error.empty());
}

// Text that is no event list, as found beside recordings.
TEST(ImportDetection, ProseIsNotARecording) {
    // These come close to a text recording: a line that starts with "#" like a comment, one that
    // starts with a number, and one that names x and y as a header might.
    for (const char* text : {
             "Event recordings\n\nThese files were recorded with a DAVIS346 in 2021.\n",
             "# Dataset\n\nThis folder holds the recordings; x and y are pixels.\n",
             "2021 recordings of the lab, t x y p per line\n",
             "x and y are pixel coordinates\n",
             "MIT License\r\n\r\nCopyright (c) 2022\r\n",
         }) {
        std::string error;
        EXPECT_FALSE(openBytes(bytesOf(text), error).reader) << text;
        // The general message is wanted, not an error about a line and its fields: such text must
        // be turned down as a format and not read as a damaged event list.
        EXPECT_EQ(error,
                  "not a recording of a known format (brevoxa, AEDAT 4.0, 3.1 or 2.0, text or CSV event list, NumPy "
                  ".npy or .npz, HDF5, N-MNIST / N-Caltech101 .bin)")
            << text;
    }
}

// What a clone without git-lfs holds in place of the file: the pointer
// git-lfs writes (a version line, the object's id and its size).
TEST(ImportDetection, GitLfsPointerIsNamed) {
    std::string error;
    EXPECT_FALSE(openBytes(bytesOf("version https://git-lfs.github.com/spec/v1\n"
                                   "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
                                   "size 12345\n"),
                           error)
                     .reader);
    // The size in the message is the one from the pointer's last line, that is the size of the
    // real object and not of the pointer text.
    EXPECT_EQ(error,
              "a Git LFS pointer, not the recording: run \"git lfs pull\" in its repository to fetch it (12345 bytes)");
}

}  // namespace

namespace {

// The real AEDAT 2.0 fixture cut inside its data: a prefix every time.
TEST(ImportTruncation, RealFileCutInItsData) {
    std::string path = __FILE__;
    // The fixture is found from the directory part of this source file's path as the compiler
    // recorded it, not from the working directory.
    path = path.substr(0, path.find_last_of('/')) + "/../fixtures/real/davis240c_IMU_translBoxes.aedat";
    std::string error;
    OpenedRecording whole = openRecordingFile(path, error);
    ASSERT_TRUE(whole.reader) << error;
    uint64_t start = 0, end = 0, count = 0;
    whole.reader->getStartTimestamp(start);
    whole.reader->getEndTimestamp(end);
    whole.reader->getEventCount(count);
    // The fixed count ties the test to this fixture: another file, or a change in which records
    // count as events, fails here before the cuts are tried.
    ASSERT_EQ(count, 162771u);
    // Windows are half-open, so the 1 is needed to include the events at the last timestamp.
    auto all = whole.reader->readWindow(start, end - start + 1);
    ASSERT_EQ(all->size(), count);
    Bytes file(1748132);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    // The read must fill the whole buffer, so a fixture shorter than this fails here and is not
    // padded with zeros.
    ASSERT_EQ(std::fread(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    // The first cut falls between two records. The step leaves a remainder of 7 when divided by 8,
    // so the cuts go through all eight positions within a record.
    for (size_t cut = 175268; cut < file.size(); cut += 39119) {
        OpenedRecording opened = openBytes(Bytes(file.begin(), file.begin() + long(cut)), error);
        ASSERT_TRUE(opened.reader) << cut << ": " << error;
        uint64_t n = 0;
        opened.reader->getEventCount(n);
        // From 0 with the largest length there is: the end of the window is still a valid 64-bit
        // time.
        auto part = opened.reader->readWindow(0, ~uint64_t(0));
        ASSERT_EQ(part->size(), n);
        for (size_t i = 0; i < part->size(); ++i) ASSERT_TRUE(sameEvent((*part)[i], (*all)[i])) << cut << " " << i;
        // Records are 8 bytes, so the note about a torn record must be there exactly when the
        // distance from the first cut is no multiple of 8.
        EXPECT_EQ(opened.indexState.find("torn last record") != std::string::npos, (cut - 175268) % 8 != 0) << cut;
    }
}

}  // namespace

namespace {

// Bytes read from a source, counted.
class CountingSource final : public ByteSource {
public:
    // Takes over the wrapped source but keeps just a reference to the counter, so the caller can
    // read the total after the source has moved into the reader. The counter has to live as long
    // as the source.
    explicit CountingSource(std::unique_ptr<ByteSource> inner, uint64_t& count)
        : inner_(std::move(inner)), count_(count) {}
    uint64_t size() const override { return inner_->size(); }
    bool readAt(uint64_t offset, void* out, size_t n) const override {
        // Counts the bytes asked for, before the read and whether or not it succeeds. The method
        // is const, but the counter is a reference to a variable outside, so it may be changed.
        count_ += n;
        return inner_->readAt(offset, out, n);
    }

private:
    std::unique_ptr<ByteSource> inner_;
    uint64_t& count_;
};

// Opening reads the file about once: a header of many short lines does not
// make every line fetch a full buffer again.
TEST(ImportCost, OpeningReadsTheFileAboutOnce) {
    std::string path = __FILE__;
    // The path keeps its final slash, since the fixture names are joined on directly.
    path = path.substr(0, path.find_last_of('/')) + "/../fixtures/real/";
    for (const char* name : {"davis240c_IMU_translBoxes.aedat", "taro_test-02.txt"}) {
        std::string error;
        auto file = openFileSource(path + name, error);
        ASSERT_TRUE(file) << error;
        // Read before the source is moved into the counting one, after which the pointer is empty.
        const uint64_t size = file->size();
        uint64_t read = 0;
        OpenedRecording opened = openRecordingSource(std::make_unique<CountingSource>(std::move(file), read), error);
        ASSERT_TRUE(opened.reader) << error;
        // Twice the size plus 8 KiB leaves room for looking at the beginning more than once.
        // Fetching a full buffer again for each header line would go far beyond it.
        EXPECT_LT(read, 2 * size + 8192) << name;
    }
}

}  // namespace

namespace {

// The blocks after the one read are decoded ahead on helper threads: reads
// in any order and size give the file's events, and damage met ahead is
// reported by the read that reaches it.
TEST(ImportWindows, BlocksDecodedAheadAreTheFilesEvents) {
    brevoxa_test::TempDir dir;
    const std::string path = dir.file("ahead.csv");
    // 1310843 events, twenty times 65536 and 123 more, so the file does not end on a multiple of
    // 65536.
    const size_t n = 20 * 65536 + 123;
    {
        // The inner scope closes the stream, so the last lines are on disk before the file is
        // opened for reading.
        std::ofstream out(path);
        out << "t,x,y,p\n";
        // Three events share each microsecond, and all fields follow from the index. Any event can
        // be worked out again without keeping the stream.
        for (size_t i = 0; i < n; ++i) out << i / 3 << ',' << i % 300 << ',' << (i / 300) % 200 << ',' << i % 2 << '\n';
    }
    auto expected = [](size_t i) {
        return brevoxa::Event2D{i / 3, uint16_t(i % 300), uint16_t((i / 300) % 200), uint8_t(i % 2)};
    };
    std::string error;
    OpenedRecording opened = openRecordingFile(path, error);
    ASSERT_TRUE(opened.reader) << error;
    EvFileReader& r = *opened.reader;
    // Sequential steps of several sizes, then again from the middle after a
    // seek back, then windows going backwards.
    for (uint64_t from : {uint64_t(0), uint64_t(n / 6), uint64_t(0)}) {
        // The steps range from 7001 µs, about 62 reads for the file, to 300000 µs, which covers it
        // in two. Small reads stay within what was decoded ahead, while large ones run over many
        // blocks at once.
        for (uint64_t step : {uint64_t(7001), uint64_t(40000), uint64_t(300000)}) {
            r.seek(from);
            // With three events per microsecond, the first event at time from has the index 3 *
            // from.
            size_t i = size_t(from) * 3;
            while (!r.atEnd()) {
                auto got = r.readNext(step);
                for (const brevoxa::Event2D& e : *got) ASSERT_TRUE(sameEvent(e, expected(i++))) << step << " " << i;
            }
            // Reaching n shows that nothing was left out at the end; the comparison in the loop
            // already covers order and repeats.
            ASSERT_EQ(i, n) << from << " " << step;
        }
    }
    // Goes back 30000 µs at a time with windows of 10000 µs, so the blocks decoded ahead are not
    // the ones needed next. The condition also keeps the unsigned time from passing below zero.
    for (uint64_t at = n / 3 - 20000; at > 30000; at -= 30000) {
        auto got = r.readWindow(at, 10000);
        // 10000 µs with three events each. The windows end well before the last microsecond, which
        // holds just two.
        ASSERT_EQ(got->size(), 30000u) << at;
        for (size_t k = 0; k < got->size(); ++k) ASSERT_TRUE(sameEvent((*got)[k], expected(size_t(at) * 3 + k))) << at;
    }
    // Cut short after open: the reads that reach past the cut are refused
    // with a reason, wherever the blocks were decoded.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    try {
        // Starts over from the beginning, where the data is still in the file, and reads on until
        // a read needs bytes that are gone.
        r.seek(0);
        while (!r.atEnd()) r.readNext(7001);
        ADD_FAILURE() << "read past the cut";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // Two reasons are accepted, that the file changed or that it cannot be read. The test
        // fixes that the message begins with one of them, not which read throws it.
        EXPECT_TRUE(what.find("the file changed under the reader") == 0 || what.find("cannot read the file") == 0)
            << what;
    }
}

}  // namespace
