// The scans of imports kept between opens: taken again while the file
// stands as it did with the same open options, and never for a file
// written, touched, replaced or deleted since.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "format/field/import_reader.h"
#include "format/recording_open.h"
#include "temp_dir.h"

namespace {

using namespace brevoxa::format;

void writeCsv(const std::string& path, int events, int firstT = 0) {
    std::ofstream out(path, std::ios::trunc);
    out << "t,x,y,p\n";
    for (int i = 0; i < events; ++i) out << firstT + i * 10 << ',' << i % 7 << ',' << i % 5 << ',' << i % 2 << '\n';
}

uint64_t eventsOf(const std::string& path, const OpenOptions& options = {}) {
    std::string error;
    OpenedRecording opened = openRecordingFile(path, error, options);
    EXPECT_TRUE(opened.reader) << error;
    uint64_t count = 0;
    if (opened.reader) opened.reader->getEventCount(count);
    return count;
}

// Moves the file's modification time, as touch does.
void touch(const std::string& path, time_t seconds) {
    struct utimbuf times {
        seconds, seconds
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(ImportScanCache, KeptWhileTheFileStandsAsItWas) {
    brevoxa_test::TempDir dir;
    forgetImportScans();
    const std::string a = dir.file("a.csv"), b = dir.file("b.csv");
    writeCsv(a, 100);
    writeCsv(b, 50);
    OpenOptions ms;
    ms.timeUnit = TimeUnit::Ms;
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string path;
        OpenOptions options;
        uint64_t events;
        bool scans;
    };
    const Step steps[] = {
        {"first open", [] {}, a, {}, 100, true},
        {"opened again", [] {}, a, {}, 100, false},
        {"touched", [&] { touch(a, 1000000000); }, a, {}, 100, true},
        {"opened again after the touch", [] {}, a, {}, 100, false},
        {"rewritten at the same size", [&] { writeCsv(a, 100, 5); }, a, {}, 100, true},
        {"grown", [&] { writeCsv(a, 120); }, a, {}, 120, true},
        {"other options", [] {}, a, ms, 120, true},
        {"the first options again", [] {}, a, {}, 120, false},
    };
    for (const Step& step : steps) {
        step.change();
        const uint64_t before = importScansRun();
        EXPECT_EQ(eventsOf(step.path, step.options), step.events) << step.what;
        EXPECT_EQ(importScansRun() - before, step.scans ? 1u : 0u) << step.what;
    }
    // Both option sets of a.csv are kept; a deleted file's entries go at
    // the next scan kept.
    EXPECT_EQ(importScansKept(), 2u);
    std::filesystem::remove(a);
    EXPECT_EQ(eventsOf(b), 50u);
    EXPECT_EQ(importScansKept(), 1u);
}

TEST(ImportScanCache, BoundedByTheFilesOpenedLast) {
    brevoxa_test::TempDir dir;
    forgetImportScans();
    for (size_t i = 0; i < kKeptImportScans + 4; ++i) {
        const std::string path = dir.file("f" + std::to_string(i) + ".csv");
        writeCsv(path, 10);
        EXPECT_EQ(eventsOf(path), 10u);
    }
    EXPECT_EQ(importScansKept(), kKeptImportScans);
    // The newest is kept, the oldest gone.
    uint64_t before = importScansRun();
    eventsOf(dir.file("f" + std::to_string(kKeptImportScans + 3) + ".csv"));
    EXPECT_EQ(importScansRun(), before);
    eventsOf(dir.file("f0.csv"));
    EXPECT_EQ(importScansRun(), before + 1);
    forgetImportScans();
}

}  // namespace
