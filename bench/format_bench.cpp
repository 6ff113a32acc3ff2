// Benchmark of the recording format against raw fixed-size records (the
// Event2D array as it lies in memory, 16 bytes per event): file size, writer
// throughput, windowed and sequential reads, reader memory.
//
//   bench_format [events]      (default 100 million; files in the temp folder)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/format_index.h"
#include "format/recording_writer.h"
#include "sim/event_source.h"

using brevoxa::Event2D;
using brevoxa::EvFileReader;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kFrameUs = 33333;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

long peakRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::vector<Event2D> sceneEvents(size_t n, double rate) {
    auto scene = brevoxa::driver::makeSceneSource("bars", 1280, 720, rate, 1);
    std::vector<Event2D> out;
    out.reserve(n + 200000);
    for (uint64_t t = 0; out.size() < n; t += 10000) scene->produce(t, t + 10000, out);
    out.resize(n);
    return out;
}

std::vector<Event2D> randomEvents(size_t n, double rate) {
    std::mt19937_64 rng(5);
    std::exponential_distribution<double> gap(rate / 1e6);
    std::vector<Event2D> out(n);
    double t = 0;
    for (Event2D& e : out) {
        t += gap(rng);
        e = Event2D{uint64_t(t), uint16_t(rng() % 1280), uint16_t(rng() % 720), uint8_t(rng() & 1)};
    }
    return out;
}

// Writes through the threaded writer in camera-sized batches; returns events/s.
double writeFormat(const std::string& path, const std::vector<Event2D>& ev, size_t count) {
    auto t0 = Clock::now();
    brevoxa::driver::RecordingWriter writer(path, 1280, 720, "bench_format");
    const size_t batch = 2000;
    for (size_t i = 0; i < count; i += batch) writer.addEvents(ev.data() + i, ev.data() + std::min(count, i + batch));
    writer.finish();
    auto t1 = Clock::now();
    if (writer.eventsWritten() != count) {
        std::fprintf(stderr, "LOST EVENTS: %llu of %zu written\n", (unsigned long long)writer.eventsWritten(), count);
        std::exit(1);
    }
    return double(count) / seconds(t0, t1);
}

double writeRaw(const std::string& path, const std::vector<Event2D>& ev, size_t count) {
    auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* p = reinterpret_cast<const char*>(ev.data());
    size_t left = count * sizeof(Event2D);
    while (left) {
        ssize_t n = ::write(fd, p, std::min<size_t>(left, 1 << 20));
        if (n <= 0) std::exit(1);
        p += n;
        left -= size_t(n);
    }
    ::close(fd);
    return double(count) / seconds(t0, Clock::now());
}

double fsyncSeconds(const std::string& path) {
    auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    return seconds(t0, Clock::now());
}

// The baseline reader: binary search over the raw records by time.
class RawReader {
public:
    explicit RawReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)), n_(fileSize(path) / 16) {}
    ~RawReader() { ::close(fd_); }
    uint64_t lowerBound(uint64_t t) const {
        uint64_t lo = 0, hi = n_;
        while (lo < hi) {
            uint64_t mid = (lo + hi) / 2;
            Event2D e;
            if (::pread(fd_, &e, 16, off_t(mid * 16)) != 16) std::exit(1);
            if (e.t < t)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    std::shared_ptr<std::vector<Event2D>> readRange(uint64_t a, uint64_t b) const {
        auto out = std::make_shared<std::vector<Event2D>>(b - a);
        if (b > a && ::pread(fd_, out->data(), (b - a) * 16, off_t(a * 16)) != ssize_t((b - a) * 16)) std::exit(1);
        return out;
    }
    std::shared_ptr<std::vector<Event2D>> readWindow(uint64_t from, uint64_t duration) const {
        return readRange(lowerBound(from), lowerBound(from + duration));
    }
    uint64_t count() const { return n_; }

private:
    int fd_;
    uint64_t n_;
};

struct ReadFigures {
    double windowDecodeRate;  // events/s, 33,333 us windows back to back
    double randomWindowUs;    // mean time of one random 33,333 us window
    double sequentialRate;    // events/s, 33,333 us steps
};

// In playback's order: one sequential scan (the timeline, which also
// verifies every block's checksum), then windows.
ReadFigures readFormat(const std::string& path, uint64_t lastT) {
    ReadFigures f{};
    auto r = EvFileReader::createFileReader(path);
    uint64_t total = 0;
    r->seek(0);
    auto t0 = Clock::now();
    while (!r->atEnd()) total += r->readNext(kFrameUs)->size();
    f.sequentialRate = double(total) / seconds(t0, Clock::now());

    total = 0;
    t0 = Clock::now();
    for (uint64_t from = 0; from <= lastT; from += kFrameUs) total += r->readWindow(from, kFrameUs)->size();
    f.windowDecodeRate = double(total) / seconds(t0, Clock::now());

    std::mt19937_64 rng(9);
    const int windows = 2000;
    t0 = Clock::now();
    for (int i = 0; i < windows; ++i) r->readWindow(rng() % (lastT - kFrameUs), kFrameUs);
    f.randomWindowUs = seconds(t0, Clock::now()) * 1e6 / windows;
    return f;
}

ReadFigures readRawFile(const std::string& path, uint64_t lastT) {
    ReadFigures f{};
    RawReader r(path);
    uint64_t total = 0;
    auto t0 = Clock::now();
    for (uint64_t from = 0; from <= lastT; from += kFrameUs) total += r.readWindow(from, kFrameUs)->size();
    f.windowDecodeRate = double(total) / seconds(t0, Clock::now());

    std::mt19937_64 rng(9);
    const int windows = 2000;
    t0 = Clock::now();
    for (int i = 0; i < windows; ++i) r.readWindow(rng() % (lastT - kFrameUs), kFrameUs);
    f.randomWindowUs = seconds(t0, Clock::now()) * 1e6 / windows;

    total = 0;
    uint64_t at = 0;
    t0 = Clock::now();
    for (uint64_t from = 0; at < r.count(); from += kFrameUs) {
        uint64_t next = r.lowerBound(from + kFrameUs);
        total += r.readRange(at, next)->size();
        at = next;
    }
    f.sequentialRate = double(total) / seconds(t0, Clock::now());
    return f;
}

// The codec alone: every block of the file decoded into one reused buffer.
double decodeOnlyRate(const std::string& path) {
    using namespace brevoxa::format;
    std::string error;
    RecordingIndex index;
    if (!index.open(openFileSource(path, error), error)) std::exit(1);
    std::vector<std::vector<uint8_t>> payloads;
    for (const IndexEntry& e : index.events().entries()) {
        std::vector<uint8_t> buffer;
        const uint8_t* p = index.loadPayload(e, buffer);
        payloads.emplace_back(p, p + e.header.payloadLength + kPayloadSlack);
    }
    std::vector<Event2D> out(kMaxRecordsPerBlock);
    uint64_t total = 0;
    auto t0 = Clock::now();
    const auto& entries = index.events().entries();
    for (size_t i = 0; i < entries.size(); ++i)
        total += uint64_t(decodeEvents(entries[i].header, payloads[i].data(), 0, ~uint64_t(0), out.data()));
    return double(total) / seconds(t0, Clock::now());
}

// Peak RSS of a fresh process that opens the recording and scans it.
long readerRssKb(const char* self, const std::string& path) {
    std::string out = path + ".rss";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, "--reader-rss", path.c_str(), out.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    long kb = -1;
    in >> kb;
    std::filesystem::remove(out);
    return kb;
}

int readerRssChild(const std::string& path, const std::string& out) {
    long before = peakRssKb();
    {
        auto r = EvFileReader::createFileReader(path);
        if (!r) return 1;
        while (!r->atEnd()) r->readNext(kFrameUs);
    }
    std::ofstream(out) << (peakRssKb() - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--reader-rss") return readerRssChild(argv[2], argv[3]);
    const size_t big = argc > 1 ? size_t(std::atoll(argv[1])) : size_t(100000000);
    const size_t small = big / 10;
    const double rate = 5e6;

    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-format-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto file = [&](const char* name) { return (dir / name).string(); };

    std::printf(
        "recording format vs raw 16-byte records; scene \"bars\" from the driver's scene generator, "
        "1280x720 at %.0f Mev/s; %zu and %zu events\n",
        rate / 1e6, big, small);
    auto t0 = Clock::now();
    std::vector<Event2D> scene = sceneEvents(big, rate);
    std::printf("(scene generated in %.1f s)\n", seconds(t0, Clock::now()));

    double wFormat = writeFormat(file("big.bvx"), scene, big);
    double syncFormat = fsyncSeconds(file("big.bvx"));
    double wRaw = writeRaw(file("big.raw"), scene, big);
    double syncRaw = fsyncSeconds(file("big.raw"));
    writeFormat(file("small.bvx"), scene, small);
    writeRaw(file("small.raw"), scene, small);
    const uint64_t lastBig = scene[big - 1].t, lastSmall = scene[small - 1].t;
    scene = {};
    scene.shrink_to_fit();

    std::vector<Event2D> random = randomEvents(small, rate);
    writeFormat(file("random.bvx"), random, small);
    random = {};
    random.shrink_to_fit();

    auto row = [](const char* what, const char* unit, double format, double raw) {
        std::printf("  %-52s %14.3f %14.3f  %s\n", what, format, raw, unit);
    };
    std::printf("  %-52s %14s %14s\n", "", "format", "raw");
    row("bytes per event, scene", "B", double(fileSize(file("big.bvx"))) / double(big), 16.0);
    row("bytes per event, random events (same rate)", "B", double(fileSize(file("random.bvx"))) / double(small), 16.0);
    row("writer throughput to the page cache", "M events/s", wFormat / 1e6, wRaw / 1e6);
    row("fsync of the written file afterwards", "s", syncFormat, syncRaw);

    ReadFigures fb = readFormat(file("big.bvx"), lastBig), rb = readRawFile(file("big.raw"), lastBig);
    ReadFigures fs = readFormat(file("small.bvx"), lastSmall), rs = readRawFile(file("small.raw"), lastSmall);
    row("readWindow, 33,333 us windows back to back, one core", "M events/s", fb.windowDecodeRate / 1e6,
        rb.windowDecodeRate / 1e6);
    row("block decode alone (no I/O, no allocation), one core", "M events/s", decodeOnlyRate(file("big.bvx")) / 1e6,
        0.0);
    row("random 33,333 us readWindow, large file", "us", fb.randomWindowUs, rb.randomWindowUs);
    row("random 33,333 us readWindow, 10x smaller file", "us", fs.randomWindowUs, rs.randomWindowUs);
    row("sequential readNext, 33,333 us steps (first pass)", "M events/s", fb.sequentialRate / 1e6,
        rb.sequentialRate / 1e6);
    {
        // Open reads and checks every block (checksum and decode), so the
        // event count it reports is that of the intact blocks.
        const auto o0 = Clock::now();
        auto opened = EvFileReader::createFileReader(file("big.bvx"));
        const double openS = seconds(o0, Clock::now());
        row("createFileReader, every block checked (page cache)", "M events/s", double(big) / openS / 1e6, 0.0);
        std::printf("  %-52s %14.1f ms for %.1f MB\n", "", openS * 1e3, double(fileSize(file("big.bvx"))) / 1e6);
    }
    std::printf("  reader peak RSS while scanning: large file %.1f MB -> %ld kB; small file %.1f MB -> %ld kB\n",
                double(fileSize(file("big.bvx"))) / 1e6, readerRssKb(argv[0], file("big.bvx")),
                double(fileSize(file("small.bvx"))) / 1e6, readerRssKb(argv[0], file("small.bvx")));
    std::filesystem::remove_all(dir);
    return 0;
}
