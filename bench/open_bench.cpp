// Opening a recording: the reader's open (header and index only; each block
// is checked when first read) against the former open that reads, checks
// and decodes every block (RecordingIndex with CheckBlocks::AtOpen) and a
// plain read() of the whole file; then how soon playback finds and reports a
// damaged block. Files of the "bars" and "noise" scenes at 50 Mev/s, read
// from the page cache and with the file dropped from it before each
// measure (posix_fadvise on that file alone: from the disk).
// BREVOXA_OPEN_BENCH_EVENTS: the sizes, comma-separated (default 1e7,1e8).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/own/format_index.h"
#include "format/own/format_reader.h"
#include "format/own/recording_writer.h"
#include "sim/event_source.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace brevoxa::format;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void writeScene(const std::string& path, const char* name, size_t n) {
    auto scene = brevoxa::driver::makeSceneSource(name, 1280, 720, 50e6, 1);
    brevoxa::driver::RecordingWriter writer(path, 1280, 720, "bench_open");
    std::vector<brevoxa::Event2D> slice;
    size_t written = 0;
    for (uint64_t t = 0; written < n; t += 10000) {
        slice.clear();
        scene->produce(t, t + 10000, slice);
        const size_t take = std::min(slice.size(), n - written);
        for (size_t i = 0; i < take; i += 2000)
            writer.addEvents(slice.data() + i, slice.data() + std::min(take, i + 2000));
        written += take;
    }
    writer.finish();
    if (writer.eventsWritten() != n) {
        std::fprintf(stderr, "LOST EVENTS while writing %s\n", path.c_str());
        std::exit(1);
    }
}

// The file's pages dropped from the page cache, when cold.
void drop(const std::string& path, bool cold) {
    if (!cold) return;
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double readWhole(const std::string& path) {
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> buffer(size_t(1) << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {}
    ::close(fd);
    return seconds(t0, Clock::now());
}

double openBefore(const std::string& path) {
    const auto t0 = Clock::now();
    std::string error;
    RecordingIndex index;
    if (!index.open(openFileSource(path, error), error, 0, CheckBlocks::AtOpen)) std::exit(1);
    return seconds(t0, Clock::now());
}

double openNow(const std::string& path, uint64_t expected) {
    const auto t0 = Clock::now();
    std::string error;
    auto reader = openRecordingReader(openFileSource(path, error), error);
    const double s = seconds(t0, Clock::now());
    uint64_t count = 0;
    if (!reader || !reader->getEventCount(count) || count != expected) std::exit(1);
    return s;
}

void flipByte(const std::string& path, uint64_t at) {
    const int fd = ::open(path.c_str(), O_RDWR);
    unsigned char b = 0;
    if (::pread(fd, &b, 1, off_t(at)) != 1) std::exit(1);
    b ^= 0x20;
    if (::pwrite(fd, &b, 1, off_t(at)) != 1) std::exit(1);
    ::close(fd);
}

// Plays 33,333 us steps from 30 steps before the damaged block: the time
// from open to the report, the step that met the block and the median step.
struct DamageFigures {
    double openToReport, meetingStep, usualStep;
    int steps;
};
DamageFigures playOverDamage(const std::string& path, uint64_t blockT) {
    constexpr uint64_t kStep = 33333;
    DamageFigures f{0, 0, 0, 0};
    Clock::time_point reported{};
    const auto t0 = Clock::now();
    std::string error;
    auto reader = openRecordingReader(openFileSource(path, error), error, nullptr, nullptr, 0,
                                      [&](const std::string&) { reported = Clock::now(); });
    if (!reader) std::exit(1);
    reader->seek(blockT - std::min<uint64_t>(blockT, 30 * kStep));
    std::vector<double> steps;
    for (int i = 0; i < 60 && !reader->atEnd(); ++i) {
        const auto s0 = Clock::now();
        reader->readNext(kStep);
        const double s = seconds(s0, Clock::now());
        if (reported != Clock::time_point{} && f.steps == 0) {
            f.steps = i + 1;
            f.meetingStep = s;
            f.openToReport = seconds(t0, reported);
        } else {
            steps.push_back(s);
        }
    }
    f.usualStep = median(steps);
    return f;
}

}  // namespace

int main() {
    std::vector<size_t> sizes = {size_t(1e7), size_t(1e8)};
    if (const char* env = std::getenv("BREVOXA_OPEN_BENCH_EVENTS")) {
        sizes.clear();
        for (const char* p = env; *p;) {
            char* end = nullptr;
            sizes.push_back(size_t(std::strtod(p, &end)));
            p = *end ? end + 1 : end;
        }
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("brevoxa-open-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("open of a recording with its footer; 3 rounds, median\n");
    std::printf("  %-6s %-5s %-11s %9s %12s %14s %14s %12s\n", "scene", "cache", "events", "MB", "read() ms",
                "open before ms", "open now ms", "before/read");
    for (const char* scene : {"bars", "noise"})
        for (size_t n : sizes) {
            const std::string path = (dir / ("r" + std::to_string(n) + ".brec")).string();
            writeScene(path, scene, n);
            const double mb = double(std::filesystem::file_size(path)) / 1e6;
            for (bool cold : {false, true}) {
                std::vector<double> read, before, now;
                for (int r = 0; r < 3; ++r) {
                    drop(path, cold);
                    read.push_back(readWhole(path));
                    drop(path, cold);
                    before.push_back(openBefore(path));
                    drop(path, cold);
                    now.push_back(openNow(path, n));
                }
                std::printf("  %-6s %-5s %-11zu %9.1f %12.1f %14.1f %14.3f %12.2f\n", scene, cold ? "cold" : "warm", n,
                            mb, median(read) * 1e3, median(before) * 1e3, median(now) * 1e3,
                            median(before) / median(read));
            }

            // A payload byte of the block in the middle of the file flipped.
            std::string error;
            RecordingIndex index;
            if (!index.open(openFileSource(path, error), error, 0, CheckBlocks::WhenRead)) std::exit(1);
            const IndexEntry& mid = index.events().entries()[index.events().entries().size() / 2];
            flipByte(path, mid.offset + kBlockHeaderSize + mid.header.payloadLength / 2);
            const DamageFigures d = playOverDamage(path, mid.header.tMin);
            std::printf(
                "  %-21s damaged block met at step %d of 33,333 us playback: open to report %.1f ms; that step %.2f "
                "ms, "
                "a usual step %.2f ms\n",
                "", d.steps, d.openToReport * 1e3, d.meetingStep * 1e3, d.usualStep * 1e3);
            std::filesystem::remove(path);
        }
    std::filesystem::remove_all(dir);
    return 0;
}
