// Benchmark of the recording format against raw fixed-size records (the
// Event2D array as it lies in memory, 16 bytes per event): file size, writer
// throughput, windowed and sequential reads, reader memory.
//
//   bench_format [events [dense [scan]]]   (defaults 100 million, 30 million
//   and 600 million events; files in the temp folder, deleted at the end)
#include <fcntl.h>
#include <sched.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "core/playback_logic.h"
#include "format/own/format_index.h"
#include "format/own/recording_writer.h"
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
        const char* damage = nullptr;
        const uint8_t* p = index.loadPayload(e, buffer, damage);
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

// ---------------------------------------------------------------- dense reads

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
void printSpread(const char* what, const std::vector<double>& v, const char* unit) {
    const Spread s = spread(v);
    std::printf("  %-58s %8.3f %8.3f %8.3f  %s\n", what, s.min, s.median, s.max, unit);
}

// Writes a scene recording of n events at rate in slices, so that a large
// recording never lies in memory whole; keeps the first kept events.
void writeScene(const std::string& path, size_t n, double rate, size_t keep, std::vector<Event2D>* kept) {
    auto scene = brevoxa::driver::makeSceneSource("bars", 1280, 720, rate, 1);
    brevoxa::driver::RecordingWriter writer(path, 1280, 720, "bench_format");
    std::vector<Event2D> slice;
    size_t written = 0;
    for (uint64_t t = 0; written < n; t += 10000) {
        slice.clear();
        scene->produce(t, t + 10000, slice);
        const size_t take = std::min(slice.size(), n - written);
        if (kept && kept->size() < keep)
            kept->insert(kept->end(), slice.begin(), slice.begin() + std::min(take, keep - kept->size()));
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

// One round of the dense-window figures, all in events/s: the memcpy of the
// same windows' raw 16-byte events into a buffer the copy reuses, the decode
// of the same blocks into one reused buffer, and the reader's readNext and
// readWindow (each result let go before the next read, as playback does).
struct DenseRound {
    double memcpyRate, decodeRate, readNextRate, readWindowRate;
};

DenseRound denseRound(const std::string& path, const std::vector<Event2D>& raw) {
    DenseRound r{};
    const uint64_t lastT = raw.back().t;
    // Window bounds in the raw events.
    std::vector<size_t> cuts;
    for (uint64_t from = 0; from <= lastT + kFrameUs; from += kFrameUs)
        cuts.push_back(size_t(
            std::lower_bound(raw.begin(), raw.end(), from, [](const Event2D& e, uint64_t t) { return e.t < t; }) -
            raw.begin()));
    size_t widest = 0;
    for (size_t i = 1; i < cuts.size(); ++i) widest = std::max(widest, cuts[i] - cuts[i - 1]);
    {
        std::vector<Event2D> dst(widest);
        auto t0 = Clock::now();
        for (size_t i = 1; i < cuts.size(); ++i)
            std::memcpy(dst.data(), raw.data() + cuts[i - 1], (cuts[i] - cuts[i - 1]) * sizeof(Event2D));
        r.memcpyRate = double(raw.size()) / seconds(t0, Clock::now());
        if (dst[widest / 2].x == 0xFFFF) std::puts("");  // keeps the copies
    }
    {
        using namespace brevoxa::format;
        std::string error;
        RecordingIndex index;
        if (!index.open(openFileSource(path, error), error)) std::exit(1);
        std::vector<std::vector<uint8_t>> payloads;
        for (const IndexEntry& e : index.events().entries()) {
            std::vector<uint8_t> buffer;
            const char* damage = nullptr;
            const uint8_t* p = index.loadPayload(e, buffer, damage);
            payloads.emplace_back(p, p + e.header.payloadLength + kPayloadSlack);
        }
        std::vector<Event2D> out(kMaxRecordsPerBlock);
        uint64_t total = 0;
        auto t0 = Clock::now();
        const auto& entries = index.events().entries();
        for (size_t i = 0; i < entries.size(); ++i)
            total += uint64_t(decodeEvents(entries[i].header, payloads[i].data(), 0, ~uint64_t(0), out.data()));
        r.decodeRate = double(total) / seconds(t0, Clock::now());
    }
    auto reader = EvFileReader::createFileReader(path);
    uint64_t total = 0;
    reader->seek(0);
    auto t0 = Clock::now();
    while (!reader->atEnd()) total += reader->readNext(kFrameUs)->size();
    r.readNextRate = double(total) / seconds(t0, Clock::now());
    total = 0;
    t0 = Clock::now();
    for (uint64_t from = 0; from <= lastT; from += kFrameUs) total += reader->readWindow(from, kFrameUs)->size();
    r.readWindowRate = double(total) / seconds(t0, Clock::now());
    if (total != raw.size()) {
        std::fprintf(stderr, "readWindow returned %llu events of %zu\n", (unsigned long long)total, raw.size());
        std::exit(1);
    }
    return r;
}

// Runs "self mode args... out" in a fresh process on processors 0 to
// cpus - 1 (all when 0); returns what it wrote to out.
std::string runChild(const char* self, std::vector<std::string> args, const std::string& out, int cpus) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(126);
        }
        args.insert(args.begin(), self);
        args.push_back(out);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(self, argv.data());
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
        std::fprintf(stderr, "benchmark child %s failed\n", args[1].c_str());
        std::exit(1);
    }
    return text;
}

int denseChild(const std::string& path, const std::string& rawPath, int rounds, const std::string& out) {
    std::vector<Event2D> raw(fileSize(rawPath) / sizeof(Event2D));
    std::ifstream(rawPath, std::ios::binary)
        .read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size() * sizeof(Event2D)));
    std::ofstream o(out);
    for (int i = 0; i < rounds; ++i) {
        const DenseRound r = denseRound(path, raw);
        o << r.memcpyRate << ' ' << r.decodeRate << ' ' << r.readNextRate << ' ' << r.readWindowRate << '\n';
    }
    return 0;
}

std::vector<DenseRound> runDense(const char* self, const std::string& path, const std::string& rawPath, int rounds,
                                 int cpus) {
    std::istringstream in(runChild(self, {"--dense", path, rawPath, std::to_string(rounds)}, path + ".out", cpus));
    std::vector<DenseRound> all;
    DenseRound r;
    while (in >> r.memcpyRate >> r.decodeRate >> r.readNextRate >> r.readWindowRate) all.push_back(r);
    return all;
}

// ---------------------------------------------------------------- timeline scan

// Open (header and index; the blocks are checked as the scan reads them)
// and the module's timeline scan, in a fresh
// process on the given processors ("" for all); writes "openS scanS events"
// per round.
int scanChild(const std::string& path, int rounds, const std::string& out) {
    std::ofstream o(out);
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto reader = EvFileReader::createFileReader(path);
        const auto t1 = Clock::now();
        uint64_t start = 0, end = 0, count = 0;
        reader->getStartTimestamp(start);
        reader->getEndTimestamp(end);
        reader->getEventCount(count);
        std::vector<brevoxa_native::PlaybackTimelineEntry> timeline;
        brevoxa_native::scanPlaybackTimeline(*reader, brevoxa_native::PlaybackRange{start, end}, timeline);
        const auto t2 = Clock::now();
        uint64_t binned = 0;
        for (const auto& e : timeline) binned += e.eventCount;
        if (binned != count) return 1;
        o << seconds(t0, t1) << ' ' << seconds(t1, t2) << ' ' << count << '\n';
    }
    return 0;
}

struct ScanFigures {
    std::vector<double> open, scan, both;  // events/s
};

ScanFigures runScan(const char* self, const std::string& path, int rounds, int cpus) {
    std::istringstream in(runChild(self, {"--scan", path, std::to_string(rounds)}, path + ".scan", cpus));
    ScanFigures f;
    double openS, scanS, count;
    while (in >> openS >> scanS >> count) {
        f.open.push_back(count / openS / 1e6);
        f.scan.push_back(count / scanS / 1e6);
        f.both.push_back(count / (openS + scanS) / 1e6);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--reader-rss") return readerRssChild(argv[2], argv[3]);
    if (argc == 6 && std::string(argv[1]) == "--dense")
        return denseChild(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    if (argc == 5 && std::string(argv[1]) == "--scan") return scanChild(argv[2], std::atoi(argv[3]), argv[4]);
    const size_t big = argc > 1 ? size_t(std::atoll(argv[1])) : size_t(100000000);
    const size_t dense = argc > 2 ? size_t(std::atoll(argv[2])) : size_t(30000000);
    const size_t huge = argc > 3 ? size_t(std::atoll(argv[3])) : size_t(600000000);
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
        // Open reads the header and the index; each block is checked when
        // first read (bench_open compares the former open that checked
        // them all).
        const auto o0 = Clock::now();
        auto opened = EvFileReader::createFileReader(file("big.bvx"));
        const double openS = seconds(o0, Clock::now());
        row("createFileReader, header and index (page cache)", "M events/s", double(big) / openS / 1e6, 0.0);
        std::printf("  %-52s %14.1f ms for %.1f MB\n", "", openS * 1e3, double(fileSize(file("big.bvx"))) / 1e6);
    }
    std::printf("  reader peak RSS while scanning: large file %.1f MB -> %ld kB; small file %.1f MB -> %ld kB\n",
                double(fileSize(file("big.bvx"))) / 1e6, readerRssKb(argv[0], file("big.bvx")),
                double(fileSize(file("small.bvx"))) / 1e6, readerRssKb(argv[0], file("small.bvx")));
    std::filesystem::remove_all(dir.string() + "/big.raw");

    // Dense windows: 50 Mev/s, 1.67 million events per 33,333 us window.
    const double denseRate = 50e6;
    const int rounds = 5;
    {
        std::vector<Event2D> raw;
        raw.reserve(dense);
        writeScene(file("dense.bvx"), dense, denseRate, dense, &raw);
        const size_t windows = size_t(raw.back().t / kFrameUs + 1);
        {
            std::ofstream out(file("dense.raw"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * sizeof(Event2D)));
        }
        raw = {};
        raw.shrink_to_fit();
        std::printf(
            "\ndense reads: scene \"bars\" at %.0f Mev/s, %zu events, %zu windows of 33,333 us, each "
            "round in a fresh reader; %d rounds, min median max\n",
            denseRate / 1e6, dense, windows, rounds);
        for (int cpus : {0, 1}) {
            const std::vector<DenseRound> all = runDense(argv[0], file("dense.bvx"), file("dense.raw"), rounds, cpus);
            std::vector<double> mc, dec, rn, rw, rnRatio, rwRatio, rnDec, rwDec;
            for (const DenseRound& r : all) {
                mc.push_back(r.memcpyRate / 1e6);
                dec.push_back(r.decodeRate / 1e6);
                rn.push_back(r.readNextRate / 1e6);
                rw.push_back(r.readWindowRate / 1e6);
                rnRatio.push_back(r.readNextRate / r.memcpyRate);
                rwRatio.push_back(r.readWindowRate / r.memcpyRate);
                rnDec.push_back(r.readNextRate / r.decodeRate);
                rwDec.push_back(r.readWindowRate / r.decodeRate);
            }
            std::printf("  on %s\n", cpus ? "processor 0 alone" : "all processors");
            printSpread("limit: memcpy of the windows' raw 16-byte events", mc, "M events/s");
            printSpread("limit: block decode alone into one reused buffer, one core", dec, "M events/s");
            printSpread("readNext, 33,333 us steps", rn, "M events/s");
            printSpread("readWindow, 33,333 us windows back to back", rw, "M events/s");
            printSpread("readNext / memcpy (target >= 0.7)", rnRatio, "x");
            printSpread("readWindow / memcpy (target >= 0.7)", rwRatio, "x");
            printSpread("readNext / block decode", rnDec, "x");
            printSpread("readWindow / block decode", rwDec, "x");
        }
        std::filesystem::remove(file("dense.bvx"));
        std::filesystem::remove(file("dense.raw"));
    }

    // The timeline scan of openPlayback on a large dense recording.
    if (huge > 0) {
        t0 = Clock::now();
        writeScene(file("huge.bvx"), huge, denseRate, 0, nullptr);
        std::printf(
            "\ntimeline scan: %zu events at %.0f Mev/s, %.2f GB (written in %.1f s); open reads the index, "
            "then the module's scanPlaybackTimeline checks and decodes every block; 3 rounds, min median max\n",
            huge, denseRate / 1e6, double(fileSize(file("huge.bvx"))) / 1e9, seconds(t0, Clock::now()));
        cpu_set_t set;
        ::sched_getaffinity(0, sizeof set, &set);
        const ScanFigures all = runScan(argv[0], file("huge.bvx"), 3, 0);
        const ScanFigures two = runScan(argv[0], file("huge.bvx"), 3, 2);
        char label[96];
        std::snprintf(label, sizeof label, "open, all %d processors", CPU_COUNT(&set));
        printSpread(label, all.open, "M events/s");
        std::snprintf(label, sizeof label, "scan (readNext steps), all %d processors (target >= 1000)",
                      CPU_COUNT(&set));
        printSpread(label, all.scan, "M events/s");
        std::snprintf(label, sizeof label, "open + scan, all %d processors", CPU_COUNT(&set));
        printSpread(label, all.both, "M events/s");
        printSpread("open, processors 0 and 1", two.open, "M events/s");
        printSpread("scan (readNext steps), processors 0 and 1", two.scan, "M events/s");
        printSpread("open + scan, processors 0 and 1", two.both, "M events/s");
    }
    std::filesystem::remove_all(dir);
    return 0;
}
