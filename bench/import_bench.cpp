// Benchmark of the importers without an index of their own (AEDAT 2.0,
// text and CSV): opening (the one scan that builds the index, on up to
// eight threads) and sequential reading in 33,333 µs steps, against the
// limits of any reader of the same file in the same run: a plain read(),
// `cat` and, for lines, `wc -l`. Files in the temp folder, written here.
//
//   bench_import [events]      (default 10 million)
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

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

using brevoxa::EvFileReader;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long rssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Synthetic {
    uint64_t t;
    uint16_t x, y;
    uint8_t p;
};

// About 10 M events/s of a 346 x 260 sensor, a third sharing their time.
std::vector<Synthetic> events(size_t n) {
    std::mt19937_64 rng(11);
    std::vector<Synthetic> out(n);
    uint64_t t = 0;
    for (auto& e : out) {
        t += rng() % 3 == 0 ? 0 : rng() % 3;
        e = Synthetic{t, uint16_t(rng() % 346), uint16_t(rng() % 260), uint8_t(rng() & 1)};
    }
    return out;
}

void writeAedat2(const std::string& path, const std::vector<Synthetic>& ev) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("#!AER-DAT2.0\r\n# AEChip: eu.seebetter.ini.chips.davis.DAVIS346B\r\n", f);
    std::vector<uint8_t> buf;
    buf.reserve(8 << 16);
    auto be = [&buf](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) buf.push_back(uint8_t(v >> s));
    };
    for (size_t i = 0; i < ev.size(); ++i) {
        const Synthetic& e = ev[i];
        be(uint32_t(259 - e.y) << 22 | uint32_t(e.x) << 12 | uint32_t(e.p) << 11);
        be(uint32_t(e.t));
        if (buf.size() >= (8u << 16) || i + 1 == ev.size()) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
    }
    std::fclose(f);
}

// Text as tools write it (the size line first), or CSV as our writer does.
void writeText(const std::string& path, const std::vector<Synthetic>& ev, bool csv) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs(csv ? "t,x,y,p\n# sensor 346 260\n" : "260 346\n", f);
    const char* line = csv ? "%llu,%u,%u,%u\n" : "%llu %u %u %u\n";
    for (const Synthetic& e : ev) std::fprintf(f, line, (unsigned long long)(1645793388000000 + e.t), e.x, e.y, e.p);
    std::fclose(f);
}

// A command's wall time over the file (the best of two), e.g. `wc -l`.
double commandTime(const char* command, const std::string& path) {
    const std::string line = std::string(command) + " < '" + path + "' > /dev/null";
    double best = 1e9;
    for (int round = 0; round < 2; ++round) {
        const auto t0 = Clock::now();
        if (std::system(line.c_str()) != 0) {
            std::fprintf(stderr, "%s failed\n", line.c_str());
            std::exit(1);
        }
        best = std::min(best, seconds(t0, Clock::now()));
    }
    return best;
}

double plainRead(const std::string& path) {
    std::vector<char> buf(1 << 20);
    const auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += uint64_t(n);
    ::close(fd);
    (void)total;
    return seconds(t0, Clock::now());
}

struct Figures {
    double open, sequential, read, cat, lines;
    uint64_t count;
    long readerKb;  // resident memory the open reader adds, after a full read
};

Figures measure(const std::string& path) {
    Figures f{};
    f.read = plainRead(path);  // also warms the page cache for the reader
    f.read = std::min(f.read, plainRead(path));
    f.cat = commandTime("cat", path);
    f.lines = commandTime("wc -l", path);
    const long before = rssKb();
    auto t0 = Clock::now();
    auto reader = EvFileReader::createFileReader(path);
    f.open = seconds(t0, Clock::now());
    if (!reader) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    reader->getEventCount(f.count);
    uint64_t start = 0, seen = 0;
    reader->getStartTimestamp(start);
    t0 = Clock::now();
    reader->seek(start);
    while (!reader->atEnd()) seen += reader->readNext(33333)->size();
    f.sequential = seconds(t0, Clock::now());
    f.readerKb = rssKb() - before;
    if (seen != f.count) {
        std::fprintf(stderr, "LOST EVENTS: %llu of %llu\n", (unsigned long long)seen, (unsigned long long)f.count);
        std::exit(1);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const auto dir = std::filesystem::temp_directory_path() / ("brevoxa-import-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string aedat = (dir / "bench.aedat").string(), text = (dir / "bench.txt").string(),
                      csv = (dir / "bench.csv").string();
    {
        const auto ev = events(n);
        writeAedat2(aedat, ev);
        writeText(text, ev, false);
        writeText(csv, ev, true);
    }

    cpu_set_t cpus;
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    std::printf(
        "importers: %zu events (346 x 260, a third sharing their time); %d cores to run on, load %.1f; M events/s\n", n,
        cores, load);
    std::printf("  %-10s %8s %9s %9s %9s %12s %12s %10s %10s %10s\n", "format", "file MB", "read()", "cat", "wc -l",
                "open (scan)", "readNext 33ms", "open/limit", "read/limit", "reader MB");
    for (const auto& [name, path] :
         {std::pair<const char*, std::string>{"AEDAT 2.0", aedat}, {"text", text}, {"CSV", csv}}) {
        const Figures f = measure(path);
        const double mb = double(std::filesystem::file_size(path)) / 1e6;
        const double m = double(f.count) / 1e6;
        // The limit: splitting the lines for text and CSV, reading the file
        // for AEDAT 2.0.
        const double limit = path == aedat ? f.cat : f.lines;
        std::printf("  %-10s %8.1f %9.1f %9.1f %9.1f %12.1f %12.1f %9.2fx %9.2fx %10.1f\n", name, mb, m / f.read,
                    m / f.cat, m / f.lines, m / f.open, m / f.sequential, limit / f.open, limit / f.sequential,
                    double(f.readerKb) / 1000);
    }
    std::printf("  (limit: `wc -l` for text and CSV, `cat` for AEDAT 2.0; x/limit = limit time / our time)\n");
    std::printf("  (readNext decodes the file a second time, on one thread)\n");
    std::printf("  (reader MB: resident memory added by the open reader after reading it all)\n");
    std::filesystem::remove_all(dir);
    return 0;
}
