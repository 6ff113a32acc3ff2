// Benchmark of the AEDAT 4.0 reader: sequential readNext of 33,333 us steps
// over a file of 10^8 events made by the AEDAT 4.0 writer (LZ4 and zstd),
// against the plain decompression of the same packets with the same library
// (the limit; target at least 0.7 of it); bytes per event against our own
// format for the same events; open time of both.
//
//   bench_aedat4 [events]      (default 100 million; files in the temp folder, removed)
#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "format/field/aedat4_reader.h"
#include "format/field/aedat4_writer.h"
#include "format/own/format_index.h"
#include "format/own/format_reader.h"
#include "format/own/format_writer.h"
#include "sim/event_source.h"

using brevoxa::Event2D;
using Clock = std::chrono::steady_clock;
namespace fmt = brevoxa::format;

namespace {

constexpr uint64_t kFrameUs = 33333;
constexpr uint64_t kEpoch = 1633953690975950ull;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The same events for every file: the bars scene at 1280 x 720, 20 Mev/s,
// in 10 ms chunks, Unix-epoch times.
template <typename Sink>
void produceEvents(size_t n, Sink&& sink) {
    auto scene = brevoxa::driver::makeSceneSource("bars", 1280, 720, 20e6, 1);
    std::vector<Event2D> chunk;
    size_t done = 0;
    for (uint64_t t = 0; done < n; t += 10000) {
        chunk.clear();
        scene->produce(t, t + 10000, chunk);
        size_t take = std::min(chunk.size(), n - done);
        for (size_t i = 0; i < take; ++i) chunk[i].t += kEpoch;
        sink(chunk.data(), take);
        done += take;
    }
}

struct PacketRef {
    uint64_t offset;
    uint32_t size;
};

// The event packets (stream 0) of a file the writer made: all packets up to
// the one holding the last event.
std::vector<PacketRef> eventPackets(int fd, size_t events) {
    std::vector<PacketRef> out;
    uint32_t headerBytes = 0;
    ::pread(fd, &headerBytes, 4, 14);
    uint64_t offset = 18 + uint64_t(headerBytes);
    const size_t packets = (events + fmt::kAedat4EventsPerPacket - 1) / fmt::kAedat4EventsPerPacket;
    while (out.size() < packets) {
        int32_t header[2];
        if (::pread(fd, header, 8, off_t(offset)) != 8) break;
        if (header[0] == 0) out.push_back({offset, uint32_t(header[1])});
        offset += 8 + uint64_t(header[1]);
    }
    return out;
}

// Reads every event packet and decompresses it into one reused buffer with
// the plain library call; returns the decompressed bytes.
uint64_t plainDecompress(int fd, const std::vector<PacketRef>& packets, bool zstd) {
    std::vector<uint8_t> in, out(size_t(1) << 20);
    uint64_t total = 0;
    LZ4F_dctx* lz4 = nullptr;
    LZ4F_createDecompressionContext(&lz4, LZ4F_VERSION);
    ZSTD_DCtx* zs = ZSTD_createDCtx();
    for (const PacketRef& p : packets) {
        in.resize(p.size);
        if (::pread(fd, in.data(), p.size, off_t(p.offset + 8)) != ssize_t(p.size)) std::abort();
        if (zstd) {
            size_t r = ZSTD_decompressDCtx(zs, out.data(), out.size(), in.data(), in.size());
            if (ZSTD_isError(r)) std::abort();
            total += r;
        } else {
            size_t src = in.size(), dst = out.size();
            size_t r = LZ4F_decompress(lz4, out.data(), &dst, in.data(), &src, nullptr);
            if (LZ4F_isError(r) || r != 0) std::abort();
            total += dst;
        }
    }
    LZ4F_freeDecompressionContext(lz4);
    ZSTD_freeDCtx(zs);
    return total;
}

struct ReadResult {
    double openS = 0, readS = 0;
    uint64_t events = 0;
};

ReadResult readSequential(const std::string& path, bool aedat4) {
    ReadResult r;
    auto t0 = Clock::now();
    std::string error;
    auto source = fmt::openFileSource(path, error);
    auto reader =
        aedat4 ? fmt::openAedat4Reader(std::move(source), error) : fmt::openRecordingReader(std::move(source), error);
    if (!reader) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    auto t1 = Clock::now();
    while (!reader->atEnd()) r.events += reader->readNext(kFrameUs)->size();
    auto t2 = Clock::now();
    r.openS = seconds(t0, t1);
    r.readS = seconds(t1, t2);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : size_t(100000000);
    char tmpl[] = "/tmp/brevoxa-aedat4-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;

    std::printf("AEDAT 4.0 read, %zu events (bars scene 1280x720, 20 Mev/s), one core, readNext(%llu us):\n", n,
                (unsigned long long)kFrameUs);
    std::printf("%-10s %10s %9s %10s %14s %14s %7s %8s\n", "file", "MB", "B/event", "write s", "read Mev/s",
                "plain Mev/s", "ratio", "open s");

    {
        const std::string path = (dir / "own.brec").string();
        auto t0 = Clock::now();
        {
            fmt::FormatFileWriter writer(path, 1280, 720, "bench");
            produceEvents(n, [&](const Event2D* e, size_t k) { writer.addEvents(e, k); });
            writer.finish();
        }
        auto t1 = Clock::now();
        ReadResult r = readSequential(path, false);
        const uint64_t bytes = fileSize(path);
        std::printf("%-10s %10.1f %9.2f %10.2f %14.1f %14s %7s %8.3f\n", "ours", bytes / 1e6, double(bytes) / n,
                    seconds(t0, t1), r.events / r.readS / 1e6, "-", "-", r.openS);
        std::filesystem::remove(path);
    }
    for (bool zstd : {false, true}) {
        const std::string path = (dir / (zstd ? "z.aedat4" : "l.aedat4")).string();
        auto t0 = Clock::now();
        {
            fmt::Aedat4Writer writer(path, 1280, 720, zstd ? fmt::aedat4::Codec::Zstd : fmt::aedat4::Codec::Lz4);
            produceEvents(n, [&](const Event2D* e, size_t k) { writer.addEvents(e, k); });
            writer.finish();
        }
        auto t1 = Clock::now();
        const uint64_t bytes = fileSize(path);
        // Plain decompression and the reader in turn, twice: the best run of
        // each counts (the machine is shared).
        int fd = ::open(path.c_str(), O_RDONLY);
        std::vector<PacketRef> packets = eventPackets(fd, n);
        double plain = 1e30;
        ReadResult r;
        for (int round = 0; round < 2; ++round) {
            auto p0 = Clock::now();
            uint64_t out = plainDecompress(fd, packets, zstd);
            plain = std::min(plain, seconds(p0, Clock::now()));
            if (out < uint64_t(n) * 16)
                std::fprintf(stderr, "plain decompression short: %llu\n", (unsigned long long)out);
            ReadResult again = readSequential(path, true);
            if (round == 0 || again.readS < r.readS) r = again;
        }
        ::close(fd);
        if (r.events != n) std::fprintf(stderr, "reader gave %llu events, not %zu\n", (unsigned long long)r.events, n);
        const double read = r.events / r.readS / 1e6, limit = n / plain / 1e6;
        std::printf("%-10s %10.1f %9.2f %10.2f %14.1f %14.1f %7.2f %8.3f\n", zstd ? "AEDAT zstd" : "AEDAT LZ4",
                    bytes / 1e6, double(bytes) / n, seconds(t0, t1), read, limit, read / limit, r.openS);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
