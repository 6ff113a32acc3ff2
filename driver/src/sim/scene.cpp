// Synthetic scenes: a precomputed stamp of edge pixels that the scene's
// motion moves one column per step, plus background noise. Each step emits
// the stamp's pixels (brighter at leading edges, darker at trailing ones),
// so the event rate is fixed by the step rate and generation costs a few
// stores per event.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sim/event_source.h"

namespace brevoxa::driver {

const char* const kSceneNames[3] = {"bars", "disc", "noise"};

bool isSceneName(const std::string& scene) {
    for (const char* name : kSceneNames)
        if (scene == name) return true;
    return false;
}

namespace {

constexpr double kNoiseShare = 0.05;  // of the rate asked for, in the edge scenes

struct StampPixel {
    uint16_t dx;
    uint16_t y;
    uint8_t p;
    uint8_t contrast;  // 0..255: the pixel fires while its threshold is below this
};

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint8_t contrastOf(uint32_t a, uint32_t b) {
    uint64_t s = (static_cast<uint64_t>(a) << 32) | b;
    return static_cast<uint8_t>(splitmix(s) >> 56);
}

class StampScene : public EventSource {
public:
    StampScene(std::vector<StampPixel> stamp, uint16_t width, uint16_t height, double eventRate, double noiseShare,
               uint64_t seed)
        : stamp_(std::move(stamp)), width_(width), height_(height), rng_(seed | 1) {
        // Sorted by column, so a step splits the stamp into the part that
        // stays on the sensor and the part that wraps around.
        std::stable_sort(stamp_.begin(), stamp_.end(),
                         [](const StampPixel& a, const StampPixel& b) { return a.dx < b.dx; });
        selectActive();
        double edgeRatePerUs = stamp_.empty() ? 0.0 : eventRate * (1.0 - noiseShare) / 1e6;
        double stepsPerUs = stamp_.empty() ? 0.0 : edgeRatePerUs / static_cast<double>(stamp_.size());
        stepFixed_ = static_cast<uint64_t>(stepsPerUs * 4294967296.0);
        noisePerUs_ = eventRate * (stamp_.empty() ? 1.0 : noiseShare) / 1e6 / 2.0;
        onNoisePerUs_ = offNoisePerUs_ = noisePerUs_;
    }

    void configure(const StreamSettings& s) override {
        thresholdOn_ = thresholdOf(s.biasDiffOn);
        thresholdOff_ = thresholdOf(s.biasDiffOff);
        selectActive();
        double scale = std::max(0.0, static_cast<double>(s.noiseScale));
        onNoisePerUs_ = noisePerUs_ * scale * noiseFactor(s.biasDiffOn);
        offNoisePerUs_ = noisePerUs_ * scale * noiseFactor(s.biasDiffOff);
    }

    void produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& out) override {
        // A start later than 0 (or a jump) begins the motion there: the steps
        // before fromUs are not owed, or a scene made after seconds of
        // streaming would emit them all at once.
        if (fromUs != nextUs_) step_ = fromUs == 0 ? 0 : stepAt(fromUs - 1);
        nextUs_ = toUs;
        for (uint64_t t = fromUs; t < toUs; ++t) {
            const uint64_t step = stepAt(t);
            while (step_ < step) emitStamp(++step_, t, out);
            noiseOn_ += onNoisePerUs_;
            noiseOff_ += offNoisePerUs_;
            const size_t on = static_cast<size_t>(noiseOn_), off = static_cast<size_t>(noiseOff_);
            if (on + off == 0) continue;
            noiseOn_ -= static_cast<double>(on);
            noiseOff_ -= static_cast<double>(off);
            const size_t start = out.size();
            out.resize(start + on + off);
            Event2D* w = out.data() + start;
            for (size_t i = 0; i < on; ++i) w[i] = randomEvent(t, 1);
            for (size_t i = on; i < on + off; ++i) w[i] = randomEvent(t, 0);
        }
    }

private:
    // The motion's step due at sensor time t.
    uint64_t stepAt(uint64_t t) const {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(t) * stepFixed_) >> 32);
    }

    // Threshold 0 lets every stamp pixel fire; the top of the range lets a
    // few percent through.
    static int thresholdOf(int32_t bias) { return std::clamp(bias * 255 / 200, 0, 255); }
    // A more sensitive pixel (negative bias) also fires more on noise.
    static double noiseFactor(int32_t bias) {
        if (bias < 0) return 1.0 + static_cast<double>(-bias) / 50.0;
        return 1.0 - static_cast<double>(thresholdOf(bias)) / 256.0;
    }

    // The stamp pixels whose contrast passes the thresholds of their polarity.
    void selectActive() {
        active_.clear();
        for (const StampPixel& px : stamp_)
            if (px.contrast >= (px.p ? thresholdOn_ : thresholdOff_)) active_.push_back(px);
    }

    void emitStamp(uint64_t step, uint64_t t, std::vector<Event2D>& out) {
        if (active_.empty()) return;
        const uint32_t base = static_cast<uint32_t>(step % width_);
        // Pixels from `wrap` on pass the right edge and come back at the left.
        const size_t wrap = static_cast<size_t>(
            std::lower_bound(active_.begin(), active_.end(), width_ - base,
                             [](const StampPixel& px, uint32_t v) { return px.dx < v; }) -
            active_.begin());
        const size_t start = out.size();
        out.resize(start + active_.size());
        Event2D* w = out.data() + start;
        const StampPixel* px = active_.data();
        for (size_t i = 0; i < wrap; ++i)
            w[i] = Event2D{t, static_cast<uint16_t>(px[i].dx + base), px[i].y, px[i].p};
        for (size_t i = wrap; i < active_.size(); ++i)
            w[i] = Event2D{t, static_cast<uint16_t>(px[i].dx + base - width_), px[i].y, px[i].p};
    }

    Event2D randomEvent(uint64_t t, uint8_t p) {
        // One multiply per event: the 128-bit product of a Weyl sequence.
        rng_ += 0xA0761D6478BD642Full;
        unsigned __int128 m = static_cast<unsigned __int128>(rng_) * (rng_ ^ 0xE7037ED1A0B428DBull);
        uint64_t r = static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
        uint16_t x = static_cast<uint16_t>(((r & 0xFFFFFFFFull) * width_) >> 32);
        uint16_t y = static_cast<uint16_t>(((r >> 32) * height_) >> 32);
        return Event2D{t, x, y, p};
    }

    std::vector<StampPixel> stamp_;
    std::vector<StampPixel> active_;
    uint32_t width_, height_;
    uint64_t rng_;
    uint64_t stepFixed_ = 0;
    uint64_t step_ = 0;    // the last step emitted
    uint64_t nextUs_ = 0;  // where the next produce call should start
    double noisePerUs_ = 0, onNoisePerUs_ = 0, offNoisePerUs_ = 0;
    double noiseOn_ = 0, noiseOff_ = 0;
    int thresholdOn_ = 0, thresholdOff_ = 0;
};

// Vertical bars across the whole sensor: enough of them that the rate asked
// for comes at about half a sensor width per second.
std::vector<StampPixel> barsStamp(uint16_t width, uint16_t height, double eventRate) {
    double wanted = eventRate * (1.0 - kNoiseShare) / (static_cast<double>(height) * width * 0.5);
    int maxEdges = std::max(2, width / 8);
    int edges = std::clamp(static_cast<int>(std::lround(wanted)), 2, maxEdges) & ~1;
    if (edges < 2) edges = 2;
    int bars = edges / 2;
    std::vector<StampPixel> stamp;
    stamp.reserve(static_cast<size_t>(edges) * height);
    for (int b = 0; b < bars; ++b) {
        uint32_t lead = static_cast<uint32_t>(static_cast<uint64_t>(b) * width / bars);
        uint32_t barWidth = std::max<uint32_t>(1, width / bars / 2);
        uint32_t trail = (lead + width - barWidth % width) % width;
        for (uint16_t y = 0; y < height; ++y) {
            stamp.push_back({static_cast<uint16_t>(lead), y, 1, contrastOf(y, 2 * b)});
            stamp.push_back({static_cast<uint16_t>(trail), y, 0, contrastOf(y, 2 * b + 1)});
        }
    }
    return stamp;
}

// A grid of bright discs drifting sideways, alternate rows offset by half a
// cell. Smaller and more of them at higher rates, so that they keep moving
// at about a sensor width per second.
std::vector<StampPixel> discStamp(uint16_t width, uint16_t height, double eventRate) {
    const double stampWanted = eventRate * (1.0 - kNoiseShare) / width;  // events per step
    const double limit = std::max(1.0, std::min(width, height) / 2.0);
    const double cellWanted = std::clamp(2.0 * width * height / std::max(1.0, stampWanted), std::min(12.0, limit), limit);
    const int cols = std::max(1, static_cast<int>(width / cellWanted));
    const int rows = std::max(1, static_cast<int>(height / cellWanted));
    const int cellW = width / cols, cellH = height / rows;
    const int radius = std::max(1, std::min(cellW, cellH) / 2 - 2);
    std::vector<StampPixel> stamp;
    uint32_t disc = 0;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col, ++disc) {
            int cx = col * cellW + cellW / 2 + (row % 2) * (cellW / 2);
            int cy = row * cellH + cellH / 2;
            for (int dy = -radius; dy <= radius; ++dy) {
                int y = cy + dy;
                if (y < 0 || y >= height) continue;
                int hw = static_cast<int>(std::sqrt(static_cast<double>(radius * radius - dy * dy)));
                int lead = ((cx + hw) % width + width) % width;
                int trail = ((cx - hw - 1) % width + width) % width;
                stamp.push_back({static_cast<uint16_t>(lead), static_cast<uint16_t>(y), 1,
                                 contrastOf(static_cast<uint32_t>(y), 2 * disc)});
                stamp.push_back({static_cast<uint16_t>(trail), static_cast<uint16_t>(y), 0,
                                 contrastOf(static_cast<uint32_t>(y), 2 * disc + 1)});
            }
        }
    }
    return stamp;
}

}  // namespace

std::unique_ptr<EventSource> makeSceneSource(const std::string& scene, uint16_t width, uint16_t height,
                                             double eventRate, uint64_t seed) {
    if (width == 0 || height == 0) return nullptr;
    eventRate = std::max(0.0, eventRate);
    if (scene == "noise") return std::make_unique<StampScene>(std::vector<StampPixel>{}, width, height, eventRate, 1.0, seed);
    auto stamp = scene == "disc" ? discStamp(width, height, eventRate) : barsStamp(width, height, eventRate);
    return std::make_unique<StampScene>(std::move(stamp), width, height, eventRate, kNoiseShare, seed);
}

}  // namespace brevoxa::driver
