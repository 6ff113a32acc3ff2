// Benchmark of the importers without an index of their own (AEDAT 2.0,
// text and CSV, NumPy .npy and .npz stored and deflated, N-MNIST .bin,
// HDF5 in DSEC's layout as our writer writes it: shuffled and deflated):
// opening (the one scan that builds the index, on up to eight threads for
// text, CSV and AEDAT 2.0) and sequential reading in 33,333 µs steps,
// against the limits of any reader of the same file in the same run: a
// plain read(), `cat` and, for lines, `wc -l`. Files in the temp folder,
// written here.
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

#include <zlib.h>

#include "brevoxa/file_reader.h"
#include "format/field/hdf5_writer.h"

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

// NumPy: a structured .npy as np.save writes it; an .npz of the four
// columns, stored (np.savez) or deflated (np.savez_compressed).
std::string npyHeader(const std::string& descr, size_t count) {
    std::string dict = "{'descr': " + descr + ", 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
    dict.append((10 + dict.size() + 1 + 63) / 64 * 64 - 10 - dict.size() - 1, ' ');
    dict += '\n';
    std::string out("\x93NUMPY\x01\x00", 8);
    out += char(dict.size() & 0xff);
    out += char(dict.size() >> 8);
    return out + dict;
}

void writeNpy(const std::string& path, const std::vector<Synthetic>& ev) {
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::string h = npyHeader("[('t', '<i8'), ('x', '<u2'), ('y', '<u2'), ('p', '|u1')]", ev.size());
    std::fwrite(h.data(), 1, h.size(), f);
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < ev.size(); ++i) {
        const Synthetic& e = ev[i];
        uint8_t r[13];
        std::memcpy(r, &e.t, 8);  // little-endian machines only, as numpy's '<'
        std::memcpy(r + 8, &e.x, 2);
        std::memcpy(r + 10, &e.y, 2);
        r[12] = e.p;
        buf.insert(buf.end(), r, r + 13);
        if (buf.size() >= (1u << 20) || i + 1 == ev.size()) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
    }
    std::fclose(f);
}

void put(std::vector<uint8_t>& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void writeNpz(const std::string& path, const std::vector<Synthetic>& ev, bool deflated) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> directory;
    uint64_t offset = 0;
    const char* names[] = {"t.npy", "x.npy", "y.npy", "p.npy"};
    const char* descrs[] = {"'<i8'", "'<u2'", "'<u2'", "'|u1'"};
    const size_t sizes[] = {8, 2, 2, 1};
    for (int m = 0; m < 4; ++m) {
        std::string member = npyHeader(descrs[m], ev.size());
        for (const Synthetic& e : ev) {
            const uint64_t v = m == 0 ? e.t : m == 1 ? e.x : m == 2 ? e.y : e.p;
            member.append(reinterpret_cast<const char*>(&v), sizes[m]);
        }
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(member.data()), uInt(member.size())));
        std::vector<uint8_t> packed;
        if (deflated) {
            z_stream z{};
            deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            packed.resize(deflateBound(&z, uLong(member.size())));
            z.next_in = reinterpret_cast<Bytef*>(member.data());
            z.avail_in = uInt(member.size());
            z.next_out = packed.data();
            z.avail_out = uInt(packed.size());
            deflate(&z, Z_FINISH);
            packed.resize(z.total_out);
            deflateEnd(&z);
        } else {
            packed.assign(member.begin(), member.end());
        }
        std::vector<uint8_t> local;
        put(local, 0x04034b50, 4);
        put(local, 20, 2);
        put(local, 0, 2);
        put(local, deflated ? 8 : 0, 2);
        put(local, 0, 4);
        put(local, crc, 4);
        put(local, packed.size(), 4);
        put(local, member.size(), 4);
        put(local, 5, 2);
        put(local, 0, 2);
        local.insert(local.end(), names[m], names[m] + 5);
        std::fwrite(local.data(), 1, local.size(), f);
        std::fwrite(packed.data(), 1, packed.size(), f);
        put(directory, 0x02014b50, 4);
        put(directory, 20, 2);
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, deflated ? 8 : 0, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, packed.size(), 4);
        put(directory, member.size(), 4);
        put(directory, 5, 2);
        put(directory, 0, 8);
        put(directory, 0, 4);
        put(directory, offset, 4);
        directory.insert(directory.end(), names[m], names[m] + 5);
        offset += local.size() + packed.size();
    }
    std::vector<uint8_t> end;
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    put(end, 4, 2);
    put(end, 4, 2);
    put(end, directory.size(), 4);
    put(end, offset, 4);
    put(end, 0, 2);
    std::fwrite(directory.data(), 1, directory.size(), f);
    std::fwrite(end.data(), 1, end.size(), f);
    std::fclose(f);
}

// N-MNIST / N-Caltech101: 8-bit x and y (of a 240 x 180 sensor), 23-bit times.
void writeNmnist(const std::string& path, const std::vector<Synthetic>& ev) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < ev.size(); ++i) {
        const Synthetic& e = ev[i];
        const uint32_t t = uint32_t(e.t) & 0x7fffff;
        const uint8_t r[5] = {uint8_t(e.x % 240), uint8_t(e.y % 180), uint8_t(e.p << 7 | t >> 16), uint8_t(t >> 8),
                              uint8_t(t)};
        buf.insert(buf.end(), r, r + 5);
        if (buf.size() >= (1u << 20) || i + 1 == ev.size()) {
            std::fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
    }
    std::fclose(f);
}

void writeHdf5(const std::string& path, const std::vector<Synthetic>& ev) {
    brevoxa::format::Hdf5Writer writer(path, 346, 260);
    std::vector<brevoxa::Event2D> batch;
    for (size_t i = 0; i < ev.size(); ++i) {
        batch.push_back(brevoxa::Event2D{ev[i].t, ev[i].x, ev[i].y, ev[i].p});
        if (batch.size() == 65536 || i + 1 == ev.size()) {
            writer.addEvents(batch.data(), batch.size());
            batch.clear();
        }
    }
    writer.finish();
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
    const std::string npy = (dir / "bench.npy").string(), npz = (dir / "bench.npz").string(),
                      npzDeflated = (dir / "bench_deflated.npz").string(), nbin = (dir / "bench.bin").string(),
                      h5 = (dir / "bench.h5").string();
    {
        const auto ev = events(n);
        writeAedat2(aedat, ev);
        writeText(text, ev, false);
        writeText(csv, ev, true);
        writeNpy(npy, ev);
        writeNpz(npz, ev, false);
        writeNpz(npzDeflated, ev, true);
        writeNmnist(nbin, ev);
        writeHdf5(h5, ev);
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
    for (const auto& [name, path] : {std::pair<const char*, std::string>{"AEDAT 2.0", aedat},
                                     {"text", text},
                                     {"CSV", csv},
                                     {".npy", npy},
                                     {".npz", npz},
                                     {".npz zlib", npzDeflated},
                                     {"N-MNIST", nbin},
                                     {"HDF5 gzip", h5}}) {
        const Figures f = measure(path);
        const double mb = double(std::filesystem::file_size(path)) / 1e6;
        const double m = double(f.count) / 1e6;
        // The limit: splitting the lines for text and CSV, reading the file
        // for the binary formats.
        const double limit = path == text || path == csv ? f.lines : f.cat;
        std::printf("  %-10s %8.1f %9.1f %9.1f %9.1f %12.1f %12.1f %9.2fx %9.2fx %10.1f\n", name, mb, m / f.read,
                    m / f.cat, m / f.lines, m / f.open, m / f.sequential, limit / f.open, limit / f.sequential,
                    double(f.readerKb) / 1000);
    }
    std::printf(
        "  (limit: `wc -l` for text and CSV, `cat` for the binary formats (for HDF5 and the zlib .npz `cat` reads "
        "the compressed bytes); x/limit = limit time / our time)\n");
    std::printf("  (readNext decodes the file a second time, on one thread)\n");
    std::printf("  (reader MB: resident memory added by the open reader after reading it all)\n");
    std::filesystem::remove_all(dir);
    return 0;
}
