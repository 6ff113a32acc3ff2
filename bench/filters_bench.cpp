// The driver's event filters: how well each one (and the chain) separates
// signal from noise on the simulator's scenes with the default sensor
// defects at three noise levels, scored with the simulator's labels; their
// throughput per core against a plain copy of the same batches; and the
// share of events each removes from the real recordings in
// test/fixtures/real/ when those are present.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "sim/event_filters.h"

namespace {

using brevoxa::Event2D;
using brevoxa::ParamValue;
using brevoxa_sim::EventLabel;
using brevoxa_sim::LabelledStream;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kLearnMs = 500;
constexpr uint64_t kWarmUs = 100000;    // filters fill their history first
constexpr uint64_t kScoreUs = 1000000;  // then one second is scored

struct Counts {
    uint64_t n[4] = {};
    void add(const std::vector<EventLabel>& labels) {
        for (EventLabel l : labels) ++n[static_cast<int>(l)];
    }
    uint64_t signal() const { return n[0]; }
    uint64_t noise() const { return n[1]; }
    uint64_t hot() const { return n[2]; }
    uint64_t total() const { return n[0] + n[1] + n[2] + n[3]; }
};

double share(uint64_t part, uint64_t whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

brevoxa_sim::SimCameraSetup sceneCamera(const std::string& scene) {
    brevoxa_sim::SimCameraSetup camera;
    camera.serial = "BENCH-FILTERS";
    camera.scene = scene;
    camera.width = 1280;
    camera.height = 720;
    camera.eventRate = 5e6;
    return camera;
}

struct Config {
    const char* name;
    std::vector<std::pair<std::string, ParamValue>> params;
    bool learns = false;  // starts with a learning run of the hot pixel mask
};

struct Score {
    Counts in, out;
    int masked = -1;
    size_t hotFound = 0, hotTotal = 0;
};

Score score(const std::string& scene, float noise, const Config& config) {
    LabelledStream stream(sceneCamera(scene));
    stream.setParam("biases.bias_noise", noise);
    for (const auto& [name, value] : config.params)
        if (!stream.setParam(name, value)) std::fprintf(stderr, "refused: %s\n", name.c_str());
    std::vector<Event2D> events;
    std::vector<EventLabel> labels, input;
    uint64_t warmUs = kWarmUs;
    if (config.learns) {
        stream.setParam("hot_pixels.learn_ms", static_cast<int>(kLearnMs));
        warmUs += kLearnMs * 1000;
    }
    stream.produce(warmUs, events, labels);
    Score s;
    stream.produce(kScoreUs, events, labels, &input);
    s.in.add(input);
    s.out.add(labels);
    if (auto tool = stream.tool(brevoxa::ToolType::HotPixels)) {
        auto count = tool->get("count");
        if (count && std::holds_alternative<int>(*count)) s.masked = std::get<int>(*count);
    }
    // Every hot pixel found: none of its events is left after the mask. The
    // hot pixels are where an unfiltered stream of the same camera has them.
    if (config.learns) {
        LabelledStream plain(sceneCamera(scene));
        std::vector<Event2D> plainEvents;
        std::vector<EventLabel> plainLabels;
        plain.produce(100000, plainEvents, plainLabels);
        std::set<uint32_t> hot;
        for (size_t i = 0; i < plainLabels.size(); ++i)
            if (plainLabels[i] == EventLabel::HotPixel)
                hot.insert(uint32_t(plainEvents[i].y) * 1280u + plainEvents[i].x);
        std::set<uint32_t> left;
        for (size_t i = 0; i < labels.size(); ++i)
            if (labels[i] == EventLabel::HotPixel) left.insert(uint32_t(events[i].y) * 1280u + events[i].x);
        s.hotTotal = hot.size();
        for (uint32_t pixel : hot) s.hotFound += left.count(pixel) == 0;
    }
    return s;
}

void qualityTables() {
    const std::vector<Config> configs{
        {"none", {}},
        {"hot pixel mask", {{"hot_pixels.enabled", true}}, true},
        {"refractory", {{"refractory.enabled", true}}},
        {"activity filter", {{"activity_filter.enabled", true}}},
        {"chain",
         {{"hot_pixels.enabled", true}, {"refractory.enabled", true}, {"activity_filter.enabled", true}},
         true},
    };
    const float levels[] = {0.5f, 1.0f, 2.0f};
    std::printf(
        "Quality on sensor time, 1280x720 at 5 Mev/s, default defects (16 hot pixels, threshold mismatch 0.05,\n"
        "pixel refractory 100 us), filters at their defaults (activity window 2000 us, refractory 1000 us,\n"
        "hot factor 10 after %llu ms of learning); %.1f s scored after %.1f s of warm-up\n",
        static_cast<unsigned long long>(kLearnMs), kScoreUs / 1e6, kWarmUs / 1e6);
    for (const char* scene : {"bars", "disc"}) {
        std::printf("\n%-6s %-16s %6s | %10s %10s %10s | %11s %11s %11s | %s\n", "scene", "filter", "noise",
                    "signal in", "noise in", "hot in", "signal kept", "noise gone", "hot gone", "mask");
        for (float level : levels) {
            for (const Config& config : configs) {
                Score s = score(scene, level, config);
                char mask[64] = "";
                if (config.learns)
                    std::snprintf(mask, sizeof mask, "%d masked, %zu/%zu hot found", s.masked, s.hotFound, s.hotTotal);
                std::printf("%-6s %-16s %6.1f | %10llu %10llu %10llu | %10.2f%% %10.2f%% %10.2f%% | %s\n", scene,
                            config.name, level, static_cast<unsigned long long>(s.in.signal()),
                            static_cast<unsigned long long>(s.in.noise()), static_cast<unsigned long long>(s.in.hot()),
                            share(s.out.signal(), s.in.signal()), 100.0 - share(s.out.noise(), s.in.noise()),
                            100.0 - share(s.out.hot(), s.in.hot()), mask);
            }
        }
    }
}

// ---------------------------------------------------------------- speed

std::vector<std::vector<Event2D>> batchesOf(const std::string& scene, double rate, uint64_t spanUs) {
    brevoxa_sim::SimCameraSetup camera = sceneCamera(scene);
    camera.eventRate = rate;
    LabelledStream stream(camera);
    std::vector<std::vector<Event2D>> batches;
    std::vector<Event2D> events;
    std::vector<EventLabel> labels;
    for (uint64_t t = 0; t < spanUs; t += 300) {
        stream.produce(300, events, labels);
        batches.push_back(events);
    }
    return batches;
}

// The machine may be shared: every round times the plain copy and each
// filter (copy and filter) back to back on fresh filters, and the table
// gives min / median / max over the rounds of the filter's own time (its
// round's time less that round's copy), so noise shows.
constexpr int kRounds = 9;

double nsPerEvent(const std::vector<std::vector<Event2D>>& batches, std::vector<Event2D>& work, uint64_t total,
                  const std::function<size_t(Event2D*, size_t)>& apply, uint64_t& kept) {
    kept = 0;
    auto t0 = Clock::now();
    for (const auto& b : batches) {
        std::memcpy(work.data(), b.data(), b.size() * sizeof(Event2D));
        kept += apply(work.data(), b.size());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(total);
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void speedTable() {
    using namespace brevoxa::driver;
    std::printf(
        "\nThroughput on one core, 1280x720, batches of 300 us of the simulator's stream, %d rounds;\n"
        "filter = a round's time of copy and filter less its time of the copy, as Mev/s min / median / max;\n"
        "x copy = median time of copy and filter over median time of the copy\n",
        kRounds);
    std::printf("%-6s %6s %-16s %10s %22s %7s %8s\n", "scene", "Mev/s", "filter", "ns/event", "Mev/s min/med/max",
                "x copy", "kept");
    for (const auto& [scene, rate] :
         {std::pair<const char*, double>{"bars", 5e6}, {"bars", 20e6}, {"disc", 20e6}, {"noise", 20e6}}) {
        auto batches = batchesOf(scene, rate, rate < 1e7 ? 4000000 : 1000000);
        size_t largest = 0;
        uint64_t total = 0;
        for (const auto& b : batches) {
            largest = std::max(largest, b.size());
            total += b.size();
        }
        std::vector<Event2D> work(largest);
        std::vector<uint32_t> mask;
        for (uint32_t i = 0; i < 32; ++i) mask.push_back(i * 28771u % (1280u * 720u));
        HotPixelFilter hot;
        RefractoryFilter refractory;
        ActivityFilter activity;
        struct Row {
            const char* name;
            std::function<void()> fresh;
            std::function<size_t(Event2D*, size_t)> apply;
            std::vector<double> ns;
            uint64_t kept = 0;
        };
        Row rows[] = {
            {"plain copy", [] {}, [](Event2D*, size_t n) { return n; }, {}},
            {"hot pixel mask",
             [&] {
                 hot.configure(true, 1280, 720);
                 hot.setMask(mask);
             },
             [&](Event2D* e, size_t n) { return hot.apply(e, n); },
             {}},
            {"refractory",
             [&] {
                 refractory.configure(false, 1000, 1280, 720);
                 refractory.configure(true, 1000, 1280, 720);
             },
             [&](Event2D* e, size_t n) { return refractory.apply(e, n); },
             {}},
            {"activity filter",
             [&] {
                 activity.configure(false, 2000, 1280, 720);
                 activity.configure(true, 2000, 1280, 720);
             },
             [&](Event2D* e, size_t n) { return activity.apply(e, n); },
             {}},
        };
        for (int round = 0; round < kRounds; ++round)
            for (Row& row : rows) {
                row.fresh();
                row.ns.push_back(nsPerEvent(batches, work, total, row.apply, row.kept));
            }
        const Spread copy = spread(rows[0].ns);
        std::printf("%-6s %6.0f %-16s %10.3f %6.0f / %5.0f / %5.0f %7s %8s\n", scene, rate / 1e6, rows[0].name,
                    copy.median, 1e3 / copy.max, 1e3 / copy.median, 1e3 / copy.min, "", "");
        for (size_t r = 1; r < std::size(rows); ++r) {
            std::vector<double> net;
            for (int round = 0; round < kRounds; ++round)
                net.push_back(std::max(1e-3, rows[r].ns[round] - rows[0].ns[round]));
            const Spread s = spread(net);
            std::printf("%-6s %6.0f %-16s %10.3f %6.0f / %5.0f / %5.0f %7.2f %7.1f%%\n", scene, rate / 1e6,
                        rows[r].name, s.median, 1e3 / s.max, 1e3 / s.median, 1e3 / s.min,
                        spread(rows[r].ns).median / copy.median, share(rows[r].kept, total));
        }
    }
    std::printf(
        "Memory: activity filter 4 bytes per pixel (with a border of one), refractory 4 bytes per pixel,\n"
        "hot pixel mask 1 bit per pixel while a pixel is masked, 4 bytes per pixel during a learning run\n");
}

// ---------------------------------------------------------------- real recordings

void realRecordings() {
    const std::filesystem::path folder = std::filesystem::path(BREVOXA_SOURCE_DIR) / "test" / "fixtures" / "real";
    std::printf("\nReal recordings (%s), replayed once through each filter at its defaults\n", folder.c_str());
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::printf("skipped: no folder test/fixtures/real/\n");
        return;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        // Not the folder's README nor its hidden files (.gitattributes).
        if (entry.is_regular_file() && entry.path().extension() != ".md" &&
            entry.path().filename().string().front() != '.')
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) std::printf("skipped: no recordings in test/fixtures/real/\n");
    const std::vector<Config> configs{
        {"hot pixel mask", {{"hot_pixels.enabled", true}}, true},
        {"refractory", {{"refractory.enabled", true}}},
        {"activity filter", {{"activity_filter.enabled", true}}},
        {"chain",
         {{"hot_pixels.enabled", true}, {"refractory.enabled", true}, {"activity_filter.enabled", true}},
         true},
    };
    std::printf("%-40s %10s %-16s %10s %10s\n", "recording", "size", "filter", "events", "removed");
    for (const auto& file : files) {
        auto reader = brevoxa::EvFileReader::createFileReader(file.string());
        uint64_t startUs = 0, endUs = 0;
        if (!reader || !reader->isOpen() || !reader->getStartTimestamp(startUs) || !reader->getEndTimestamp(endUs)) {
            std::printf("%-40s not readable here, skipped\n", file.filename().c_str());
            continue;
        }
        reader.reset();
        const uint64_t spanUs = endUs - startUs + 1;
        for (const Config& config : configs) {
            brevoxa_sim::SimCameraSetup camera;
            camera.serial = "BENCH-REPLAY";
            camera.replayPath = file.string();
            try {
                LabelledStream stream(camera);
                for (const auto& [name, value] : config.params) stream.setParam(name, value);
                // The mask learns over the whole recording's first lap, then filters the second.
                std::vector<Event2D> events;
                std::vector<EventLabel> labels, input;
                if (config.learns) {
                    stream.setParam("hot_pixels.learn_ms",
                                    static_cast<int>(std::clamp<uint64_t>(spanUs / 1000, 10, 60000)));
                    stream.produce(spanUs + 1000, events, labels);
                }
                stream.produce(spanUs, events, labels, &input);
                char size[32];
                std::snprintf(size, sizeof size, "%ux%u", stream.width(), stream.height());
                std::printf("%-40s %10s %-16s %10zu %9.2f%%\n", file.filename().c_str(), size, config.name,
                            input.size(), 100.0 - share(events.size(), input.size()));
            } catch (const std::exception& error) {
                std::printf("%-40s cannot replay: %s\n", file.filename().c_str(), error.what());
                break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool all = argc < 2;
    auto wanted = [&](const char* part) {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0) return true;
        return all;
    };
    if (wanted("quality")) qualityTables();
    if (wanted("speed")) speedTable();
    if (wanted("real")) realRecordings();
    return 0;
}
