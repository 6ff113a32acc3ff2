// Synthetic scenes: a precomputed stamp of edge pixels that the scene's
// motion moves one column per step, plus background noise. Each step emits
// the stamp's pixels (brighter at leading edges, darker at trailing ones),
// so the event rate is fixed by the step rate and generation costs a few
// stores per event. The sensor has the defects of a real one: hot pixels,
// a threshold offset per pixel and a refractory period, all within the
// rate asked for.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "sim/event_source.h"

namespace brevoxa::driver {

const char* const kSceneNames[3] = {"bars", "disc", "noise"};

bool isSceneName(const std::string& scene) {
    for (const char* name : kSceneNames)
        if (scene == name) return true;
    return false;
}

namespace {

constexpr double kNoiseShare = 0.05;       // of the rate asked for, in the edge scenes
constexpr double kHotShare = 0.01;         // of the rate asked for, over all hot pixels together
constexpr size_t kHotPixelsPerMille = 10;  // at most 1 % of the pixels are hot

struct StampPixel {
    uint16_t dx;
    uint16_t y;
    uint8_t p;
    uint8_t contrast;  // 0..255: the pixel fires while its threshold is below this
};

// A stamp pixel that may fire: margin is its contrast less the threshold of
// its polarity; a sensor pixel fires on it when its own threshold offset is
// at most the margin.
struct ActivePixel {
    uint16_t dx;
    uint16_t y;
    uint8_t p;
    int16_t margin;
};

// The stamp as it fires under one set of thresholds and offsets. Shared by
// the steps emitted under it, so a step is filled, and checked against by
// later noise, with what held when it was due, whatever changes since.
struct StampLayer {
    static constexpr size_t kChunk = 8192;  // active pixels per unit of filling

    std::vector<ActivePixel> active;  // by column
    // Per active pixel, what the fill reads: its event's last 8 bytes at
    // column dx (see storeEvent), its cell dx * height + y, and its margin
    // clamped to 8 bits (an offset is -127 ... 127, so it compares the same).
    std::vector<uint64_t> tails;
    std::vector<uint32_t> cells;
    std::vector<int8_t> fireMargins;
    std::shared_ptr<const std::vector<int8_t>> offsets;  // per pixel, by column; null without mismatch
    uint32_t width = 0, height = 0;
    // The producing thread's caches: per base, the events of each chunk; and
    // per stamp pixel (dx, y) the highest margin there (kAbsent: none).
    std::vector<uint32_t> chunkEvents;
    std::vector<uint8_t> counted;
    std::vector<int8_t> margins;
    static constexpr int8_t kAbsent = -128;

    size_t chunks() const { return (active.size() + kChunk - 1) / kChunk; }
    // Pixels from the result on pass the right edge and come back at the left.
    size_t wrapAt(uint32_t base) const {
        return static_cast<size_t>(std::lower_bound(active.begin(), active.end(), width - base,
                                                    [](const ActivePixel& px, uint32_t v) { return px.dx < v; }) -
                                   active.begin());
    }
    // The events of each chunk of the step at base.
    const uint32_t* eventsAt(uint32_t base) {
        const size_t n = chunks();
        if (counted.empty()) {
            counted.assign(width, 0);
            chunkEvents.assign(static_cast<size_t>(width) * n, 0);
        }
        uint32_t* counts = chunkEvents.data() + static_cast<size_t>(base) * n;
        if (counted[base]) return counts;
        counted[base] = 1;
        const size_t wrap = wrapAt(base);
        for (size_t c = 0; c < n; ++c) {
            const size_t end = std::min(active.size(), (c + 1) * kChunk);
            if (!offsets) {
                counts[c] = static_cast<uint32_t>(end - c * kChunk);
                continue;
            }
            const int8_t* off = offsets->data();
            uint32_t k = 0;
            for (size_t i = c * kChunk; i < end; ++i) {
                const uint32_t x = active[i].dx + base - (i < wrap ? 0 : width);
                k += off[static_cast<size_t>(x) * height + active[i].y] <= active[i].margin;
            }
            counts[c] = k;
        }
        return counts;
    }
    void needMargins() {
        if (!margins.empty()) return;
        margins.assign(static_cast<size_t>(width) * height, kAbsent);
        for (const ActivePixel& px : active) {
            int8_t& m = margins[static_cast<size_t>(px.dx) * height + px.y];
            m = std::max(m, static_cast<int8_t>(std::clamp<int>(px.margin, -127, 127)));
        }
    }
    void prefetch(uint32_t base, uint32_t x, uint32_t y) const {
        const uint32_t dx = x >= base ? x - base : x + width - base;
        __builtin_prefetch(margins.data() + static_cast<size_t>(dx) * height + y);
        if (offsets) __builtin_prefetch(offsets->data() + static_cast<size_t>(x) * height + y);
    }
    // Whether the step at base stamps pixel (x, y); needs needMargins().
    bool hits(uint32_t base, uint32_t x, uint32_t y) const {
        const uint32_t dx = x >= base ? x - base : x + width - base;
        const int8_t m = margins[static_cast<size_t>(dx) * height + y];
        if (m == kAbsent) return false;
        return (offsets ? (*offsets)[static_cast<size_t>(x) * height + y] : 0) <= m;
    }
};

// A run of a produce call's events: one step's, or some of the others.
struct Segment {
    uint64_t t;
    uint32_t base;
    const StampLayer* layer;  // a step's; null: the others' [smallBegin, + count)
    const uint32_t* counts;   // the step's events per chunk of its layer
    size_t wrap;
    size_t outBegin;
    size_t smallBegin;
    size_t count;
};

// One event in two 8-byte stores (time; column, row and polarity with the
// padding zeroed) rather than one per field: the fill is bound by its
// stores, and under threshold mismatch it writes every stamp pixel before
// it knows whether that one fires.
static_assert(sizeof(Event2D) == 16 && offsetof(Event2D, x) == 8 && offsetof(Event2D, y) == 10 &&
                  offsetof(Event2D, p) == 12 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the tail's fields in place");
inline void storeEvent(Event2D* w, uint64_t t, uint64_t tail) {
    char* at = reinterpret_cast<char*>(w);
    std::memcpy(at, &t, sizeof t);
    std::memcpy(at + sizeof t, &tail, sizeof tail);
}

// The events of one step's chunk of stamp pixels: per pixel, its tail
// moved to the step's column and, under mismatch, one offset compared, so
// that the loop is a few instructions an event (it bounds the stream's
// cost). The pixels from wrap on pass the right edge and come back at the
// left: their columns, and so their offsets, lie width to the left.
void fillChunk(const Segment& s, size_t chunk, size_t events, Event2D* w) {
    const StampLayer& layer = *s.layer;
    const uint64_t* tails = layer.tails.data();
    const size_t begin = chunk * StampLayer::kChunk;
    const size_t end = std::min(layer.active.size(), begin + StampLayer::kChunk);
    const uint64_t t = s.t;
    const size_t wrap = std::clamp(s.wrap, begin, end);
    // Added to a tail, the shift moves its column (in the low 16 bits, with
    // no carry or borrow out of them: the result is a column of the sensor).
    const uint64_t shift[2] = {s.base, static_cast<uint64_t>(s.base) - layer.width};
    if (!layer.offsets) {
        for (size_t i = begin; i < wrap; ++i) storeEvent(w++, t, tails[i] + shift[0]);
        for (size_t i = wrap; i < end; ++i) storeEvent(w++, t, tails[i] + shift[1]);
        return;
    }
    // Each sensor pixel fires with its own threshold (offsets stored
    // column by column, as the edges walk). Written then kept or not, until
    // the chunk's events are all there: w ends at its last, and the pixels
    // after that do not fire.
    const uint32_t* cells = layer.cells.data();
    const int8_t* margins = layer.fireMargins.data();
    size_t k = 0;
    const int8_t* offsets = layer.offsets->data();
    const auto run = [&](size_t from, size_t to, int part) {
        // The cell of a pixel moved by the shift, modulo 2^32: a cell of
        // the sensor.
        const uint32_t cellShift = static_cast<uint32_t>(shift[part]) * layer.height;
        for (size_t i = from; i < to && k < events; ++i) {
            storeEvent(w + k, t, tails[i] + shift[part]);
            k += offsets[static_cast<uint32_t>(cells[i] + cellShift)] <= margins[i];
        }
    };
    run(begin, wrap, 0);
    run(wrap, end, 1);
}

// A produce call's plan, in time order: where each step's events go, and
// the few others (noise, hot pixels) already made. Filling it reads only
// the plan and its layers, so any thread may, while later calls are planned.
class ScenePlan : public PlannedEvents {
public:
    std::vector<Segment> segments;
    std::vector<Event2D> small;  // noise and hot pixels' events
    std::vector<uint8_t> smallLabels;
    std::vector<std::shared_ptr<const StampLayer>> layers;  // the steps', kept while the plan lives
    size_t smallOpen = 0;                                   // small from here is not in segments yet
    size_t total = 0;

    size_t size() const override { return total; }
    void fill(Event2D* out, uint8_t* labels) const override {
        for (const Segment& s : segments) {
            if (!s.layer) {
                std::memcpy(out + s.outBegin, small.data() + s.smallBegin, s.count * sizeof(Event2D));
                if (labels) std::memcpy(labels + s.outBegin, smallLabels.data() + s.smallBegin, s.count);
                continue;
            }
            size_t at = s.outBegin;
            for (size_t c = 0; c < s.layer->chunks(); ++c) {
                fillChunk(s, c, s.counts[c], out + at);
                at += s.counts[c];
            }
            if (labels) std::memset(labels + s.outBegin, kLabelSignal, s.count);
        }
    }
};

struct RecentStep {
    uint64_t t;
    uint32_t base;
    std::shared_ptr<StampLayer> layer;
};

struct HotPixel {
    uint16_t x, y;
    uint8_t p;
    double nextUs;    // its next event
    uint64_t lastUs;  // its last one
};

constexpr uint64_t kNever = UINT64_MAX;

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

double unit(uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53; }

class StampScene : public EventSource {
public:
    StampScene(std::vector<StampPixel> stamp, uint16_t width, uint16_t height, double eventRate, double noiseShare,
               uint64_t seed, uint64_t sensorSeed)
        : stamp_(std::move(stamp)),
          width_(width),
          height_(height),
          eventRate_(eventRate),
          noiseShare_(stamp_.empty() ? 1.0 : noiseShare),
          rng_(seed | 1),
          hotRng_(seed ^ 0x6A09E667F3BCC909ull),
          sensorSeed_(sensorSeed) {
        // Sorted by column, so a step splits the stamp into the part that
        // stays on the sensor and the part that wraps around.
        std::stable_sort(stamp_.begin(), stamp_.end(),
                         [](const StampPixel& a, const StampPixel& b) { return a.dx < b.dx; });
        configure(StreamSettings{});
    }

    void configure(const StreamSettings& s) override {
        bool retimed = false;
        const float mismatch = std::clamp(s.thresholdMismatch, 0.0f, 1.0f);
        if (mismatch != mismatch_ || !mismatchBuilt_) {
            buildMismatch(mismatch);
            retimed = true;
        }
        const size_t hotCount = std::min(static_cast<size_t>(std::max(0, s.hotPixelCount)),
                                         static_cast<size_t>(width_) * height_ * kHotPixelsPerMille / 1000);
        if (hotCount != hot_.size() || !hotPlaced_) {
            placeHotPixels(hotCount);
            retimed = true;
        }
        if (retimed) retime();
        thresholdOn_ = thresholdOf(s.biasDiffOn);
        thresholdOff_ = thresholdOf(s.biasDiffOff);
        selectActive();
        double scale = std::max(0.0, static_cast<double>(s.noiseScale));
        onNoisePerUs_ = noisePerUs_ * scale * noiseFactor(s.biasDiffOn);
        offNoisePerUs_ = noisePerUs_ * scale * noiseFactor(s.biasDiffOff);
        // Every pixel's last event is kept only where the period bites: when
        // the background's rate per pixel times the period reaches 1e-3
        // (edges never come back to a pixel that fast). Below that it would
        // touch under 0.1 % of the events, not worth a random memory access
        // per background event; hot pixels keep their own always.
        refractoryUs_ = static_cast<uint32_t>(std::max(0, s.sensorRefractoryUs));
        const double backgroundPerPixelUs = (onNoisePerUs_ + offNoisePerUs_) / (static_cast<double>(width_) * height_);
        if (backgroundPerPixelUs * refractoryUs_ < 1e-3) {
            clock_.release();
            recent_.clear();
        } else if (!clock_.ready())
            clock_.reset(static_cast<uint16_t>(width_), static_cast<uint16_t>(height_), false);
    }

    void produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& out, std::vector<uint8_t>* labels) override {
        const std::unique_ptr<PlannedEvents> planned = plan(fromUs, toUs);
        const size_t at = out.size(), labelsAt = labels ? labels->size() : 0;
        out.resize(at + planned->size());
        if (labels) labels->resize(labelsAt + planned->size());
        planned->fill(out.data() + at, labels ? labels->data() + labelsAt : nullptr);
    }

    std::unique_ptr<PlannedEvents> plan(uint64_t fromUs, uint64_t toUs) override {
        // A start later than 0 (or a jump) begins the motion there: the steps
        // before fromUs are not owed, or a scene made after seconds of
        // streaming would emit them all at once.
        if (fromUs != nextUs_) {
            step_ = fromUs == 0 ? 0 : stepAt(fromUs - 1);
            phaseHotPixels(fromUs);
        }
        nextUs_ = toUs;
        if (clock_.ready()) clock_.advance(fromUs);
        // The plan, in time order: where each step's events go, and the few
        // others (noise, hot pixels) with the refractory period applied. The
        // steps are filled in later, the bulk of the work.
        // Sized from the last plan: grown a push at a time, the plan's
        // vectors would be copied a dozen times a batch at high rates.
        auto planned = std::make_unique<ScenePlan>();
        planned->segments.reserve(lastSegments_ + 4);
        planned->small.reserve(lastSmall_ + lastSmall_ / 8 + 64);
        planned->smallLabels.reserve(planned->small.capacity());
        building_ = planned.get();
        for (uint64_t block = fromUs; block < toUs; block += kBlockUs) {
            const uint64_t blockEnd = std::min(toUs, block + kBlockUs);
            drawNoise(block, blockEnd);
            size_t next = 0;
            for (uint64_t t = block; t < blockEnd; ++t) {
                const uint64_t step = stepAt(t);
                while (step_ < step) addStep(++step_, t);
                if (static_cast<double>(t) >= nextHotUs_) emitHot(t);
                const size_t n = drawnPerUs_[t - block];
                if (n != 0) keepNoise(next, n);
                next += n;
            }
        }
        closeSmall();
        lastSegments_ = planned->segments.size();
        lastSmall_ = planned->small.size();
        building_ = nullptr;
        // Times must not reach the next sweep within a call.
        if (clock_.ready() && toUs >= clock_.nextSweepUs()) clock_.advance(toUs);
        return planned;
    }

private:
    // The pixels' refractory period: a pixel that fired less than
    // refractoryUs_ ago stays silent. Edges only mark the time (no edge
    // reaches a pixel twice that fast); noise and hot pixels are held back.
    // The clock holds the noise's and hot pixels' last events; the edges'
    // are the recent steps, looked up for the few events that ask.
    bool fires(const Event2D& e) {
        if (!clock_.ready()) return true;
        uint32_t& last = clock_.data()[static_cast<size_t>(e.x) * clock_.stride() + e.y];
        const uint32_t t = static_cast<uint32_t>(e.t);
        if (t - last < refractoryUs_) return false;  // modulo 2^32, kept true by the sweeps
        for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
            if (e.t - it->t >= refractoryUs_) break;
            if (it->layer->hits(it->base, e.x, e.y)) return false;
        }
        last = t;
        return true;
    }

    // The background's events of [fromUs, toUs), before the refractory
    // period: per microsecond its count, then its events.
    void drawNoise(uint64_t fromUs, uint64_t toUs) {
        candidates_.clear();
        for (uint64_t t = fromUs; t < toUs; ++t) {
            noiseOn_ += onNoisePerUs_;
            noiseOff_ += offNoisePerUs_;
            const size_t on = static_cast<size_t>(noiseOn_), off = static_cast<size_t>(noiseOff_);
            drawnPerUs_[t - fromUs] = static_cast<uint32_t>(on + off);
            if (on + off == 0) continue;
            noiseOn_ -= static_cast<double>(on);
            noiseOff_ -= static_cast<double>(off);
            for (size_t i = 0; i < on + off; ++i) candidates_.push_back(randomEvent(t, i < on ? 1 : 0));
        }
    }

    void keepNoise(size_t begin, size_t n) {
        const Event2D* c = candidates_.data() + begin;
        if (!clock_.ready()) {
            building_->small.insert(building_->small.end(), c, c + n);
        } else {
            // The clock is a few MB: its lines are asked for well ahead.
            constexpr size_t kAheadEvents = 96;
            const uint32_t* times = clock_.data();
            const size_t stride = clock_.stride(), drawn = candidates_.size();
            // And so are the newest step's stamp and offsets, when it is recent.
            const RecentStep* step =
                !recent_.empty() && c[0].t - recent_.back().t < refractoryUs_ ? &recent_.back() : nullptr;
            for (size_t i = 0; i < n; ++i) {
                if (begin + i + kAheadEvents < drawn) {
                    const Event2D& a = c[i + kAheadEvents];
                    __builtin_prefetch(times + static_cast<size_t>(a.x) * stride + a.y, 1);
                    if (step) step->layer->prefetch(step->base, a.x, a.y);
                }
                if (fires(c[i])) building_->small.push_back(c[i]);
            }
        }
        building_->smallLabels.resize(building_->small.size(), kLabelNoise);
    }

    // The events since the last step go out before the next.
    void closeSmall() {
        ScenePlan& p = *building_;
        if (p.small.size() == p.smallOpen) return;
        p.segments.push_back(Segment{0, 0, nullptr, nullptr, 0, p.total, p.smallOpen, p.small.size() - p.smallOpen});
        p.total += p.small.size() - p.smallOpen;
        p.smallOpen = p.small.size();
    }

    void addStep(uint64_t step, uint64_t t) {
        if (layer_->active.empty()) return;
        closeSmall();
        const uint32_t base = static_cast<uint32_t>(step % width_);
        const uint32_t* counts = layer_->eventsAt(base);
        size_t n = 0;
        for (size_t c = 0; c < layer_->chunks(); ++c) n += counts[c];
        ScenePlan& p = *building_;
        if (p.layers.empty() || p.layers.back() != layer_) p.layers.push_back(layer_);
        p.segments.push_back(Segment{t, base, layer_.get(), counts, layer_->wrapAt(base), p.total, 0, n});
        p.total += n;
        if (!clock_.ready()) return;
        layer_->needMargins();
        recent_.push_back(RecentStep{t, base, layer_});
        // Kept for the longest of the period and kRecentUs, so a longer
        // period set later still sees them (up to kRecentSteps).
        const uint64_t keep = std::max<uint64_t>(refractoryUs_, kRecentUs);
        while (recent_.size() > kRecentSteps || t - recent_.front().t >= keep) recent_.pop_front();
    }

    // The motion's step due at sensor time t.
    uint64_t stepAt(uint64_t t) const {
        if (t < anchorUs_) return anchorStep_;
        return anchorStep_ + static_cast<uint64_t>((static_cast<unsigned __int128>(t - anchorUs_) * stepFixed_) >> 32);
    }

    // Shares the rate asked for among edges, noise and hot pixels. The edges
    // step faster by what the threshold mismatch keeps from firing at the
    // default thresholds, so the rate holds with the defects.
    void retime() {
        const double hotShare = hot_.empty() ? 0.0 : kHotShare;
        const double signalShare = stamp_.empty() ? 0.0 : 1.0 - noiseShare_ - hotShare;
        double survival = 0;
        for (const StampPixel& px : stamp_) survival += firingShare(px.contrast);
        survival = stamp_.empty() ? 1.0 : std::max(1e-3, survival / static_cast<double>(stamp_.size()));
        double edgeRatePerUs = eventRate_ * signalShare / survival / 1e6;
        double stepsPerUs = stamp_.empty() ? 0.0 : edgeRatePerUs / static_cast<double>(stamp_.size());
        anchorStep_ = step_;
        anchorUs_ = nextUs_;
        stepFixed_ = static_cast<uint64_t>(stepsPerUs * 4294967296.0);
        noisePerUs_ = eventRate_ * (stamp_.empty() ? 1.0 - hotShare : noiseShare_) / 1e6 / 2.0;
        onNoisePerUs_ = offNoisePerUs_ = noisePerUs_;
        hotPeriodUs_ =
            hot_.empty() ? 0.0 : 1e6 * static_cast<double>(hot_.size()) / std::max(1e-9, eventRate_ * hotShare);
        phaseHotPixels(nextUs_);
    }

    // Threshold 0 lets every stamp pixel fire; the top of the range lets a
    // few percent through.
    static int thresholdOf(int32_t bias) { return std::clamp(bias * 255 / 200, 0, 255); }
    // A more sensitive pixel (negative bias) also fires more on noise.
    static double noiseFactor(int32_t bias) {
        if (bias < 0) return 1.0 + static_cast<double>(-bias) / 50.0;
        return 1.0 - static_cast<double>(thresholdOf(bias)) / 256.0;
    }

    // Share of the sensor's pixels whose threshold offset is at most margin.
    double firingShare(int margin) const {
        if (margin >= 127) return 1.0;
        if (margin < -127) return 0.0;
        return offsetShareAtMost_[static_cast<size_t>(margin + 127)];
    }

    // Each pixel's threshold offset, about normal with a spread of mismatch
    // times the threshold range, fixed by the sensor seed; column by column.
    void buildMismatch(float mismatch) {
        mismatch_ = mismatch;
        mismatchBuilt_ = true;
        minOffset_ = 0;
        std::fill(std::begin(offsetShareAtMost_), std::end(offsetShareAtMost_), 1.0);
        const double spread = static_cast<double>(mismatch) * 255.0;
        if (spread < 0.5) {
            offsets_.reset();
            return;
        }
        const size_t pixels = static_cast<size_t>(width_) * height_;
        auto offsets = std::make_shared<std::vector<int8_t>>(pixels);
        uint64_t histogram[255] = {};
        uint64_t state = sensorSeed_ ^ 0xBB67AE8584CAA73Bull;
        for (size_t i = 0; i < pixels; ++i) {
            // The sum of four uniform bytes: close enough to normal, sd 147.8.
            const uint64_t r = splitmix(state);
            const int sum = static_cast<int>((r & 0xFF) + ((r >> 8) & 0xFF) + ((r >> 16) & 0xFF) + ((r >> 24) & 0xFF));
            const int offset = std::clamp(static_cast<int>(std::lround((sum - 510) / 147.8 * spread)), -127, 127);
            (*offsets)[i] = static_cast<int8_t>(offset);
            minOffset_ = std::min(minOffset_, offset);
            ++histogram[offset + 127];
        }
        offsets_ = std::move(offsets);
        uint64_t below = 0;
        for (size_t v = 0; v < 255; ++v) {
            below += histogram[v];
            offsetShareAtMost_[v] = static_cast<double>(below) / static_cast<double>(pixels);
        }
    }

    // The first count pixels of the sensor seed's sequence: the same pixels
    // stay hot when the count changes.
    void placeHotPixels(size_t count) {
        hotPlaced_ = true;
        hot_.clear();
        const size_t pixels = static_cast<size_t>(width_) * height_;
        std::vector<uint32_t> taken;
        uint64_t state = sensorSeed_ ^ 0x3C6EF372FE94F82Bull;
        while (hot_.size() < count) {
            const uint64_t r = splitmix(state);
            const uint32_t pixel = static_cast<uint32_t>((r >> 32) % pixels);
            if (std::find(taken.begin(), taken.end(), pixel) != taken.end()) continue;
            taken.push_back(pixel);
            hot_.push_back(HotPixel{static_cast<uint16_t>(pixel % width_), static_cast<uint16_t>(pixel / width_),
                                    static_cast<uint8_t>(r & 1), 0.0, kNever});
        }
    }

    // Hot pixels start at random phases of their period from t on.
    void phaseHotPixels(uint64_t t) {
        nextHotUs_ = std::numeric_limits<double>::infinity();
        for (HotPixel& hp : hot_) {
            hp.nextUs = static_cast<double>(t) + unit(hotRng_) * hotPeriodUs_;
            nextHotUs_ = std::min(nextHotUs_, hp.nextUs);
        }
    }

    void emitHot(uint64_t t) {
        const double now = static_cast<double>(t);
        nextHotUs_ = std::numeric_limits<double>::infinity();
        for (HotPixel& hp : hot_) {
            if (hp.nextUs <= now) {
                const Event2D e{t, hp.x, hp.y, hp.p};
                const bool rested = clock_.ready() ? fires(e) : hp.lastUs == kNever || t - hp.lastUs >= refractoryUs_;
                if (rested) {
                    hp.lastUs = t;
                    building_->small.push_back(e);
                    building_->smallLabels.push_back(kLabelHotPixel);
                }
                // Jittered around the period, never twice in one microsecond.
                hp.nextUs = std::max(hp.nextUs + hotPeriodUs_ * (0.5 + unit(hotRng_)), now + 1.0);
            }
            nextHotUs_ = std::min(nextHotUs_, hp.nextUs);
        }
    }

    // The stamp pixels whose contrast may pass the thresholds of their
    // polarity on some pixel of the sensor. The layer (and its caches) stays
    // while they do not change.
    void selectActive() {
        auto layer = std::make_shared<StampLayer>();
        layer->width = width_;
        layer->height = height_;
        layer->offsets = offsets_;
        for (const StampPixel& px : stamp_) {
            const int margin = px.contrast - (px.p ? thresholdOn_ : thresholdOff_);
            if (margin >= minOffset_)
                layer->active.push_back(ActivePixel{px.dx, px.y, px.p, static_cast<int16_t>(margin)});
        }
        const auto same = [](const ActivePixel& a, const ActivePixel& b) {
            return a.dx == b.dx && a.y == b.y && a.p == b.p && a.margin == b.margin;
        };
        if (layer_ && layer_->offsets == layer->offsets &&
            std::equal(layer_->active.begin(), layer_->active.end(), layer->active.begin(), layer->active.end(), same))
            return;
        layer->tails.reserve(layer->active.size());
        layer->cells.reserve(layer->active.size());
        layer->fireMargins.reserve(layer->active.size());
        for (const ActivePixel& px : layer->active) {
            layer->tails.push_back(px.dx | static_cast<uint64_t>(px.y) << 16 | static_cast<uint64_t>(px.p) << 32);
            layer->cells.push_back(static_cast<uint32_t>(px.dx) * height_ + px.y);
            layer->fireMargins.push_back(static_cast<int8_t>(std::clamp<int>(px.margin, -128, 127)));
        }
        layer_ = std::move(layer);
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

    static constexpr uint64_t kBlockUs = 256;  // noise drawn ahead
    static constexpr uint64_t kRecentUs = 65536;
    static constexpr size_t kRecentSteps = 4096;

    std::vector<StampPixel> stamp_;
    std::shared_ptr<StampLayer> layer_;        // of the current settings
    std::deque<RecentStep> recent_;            // the steps that mark the clock, oldest first
    ScenePlan* building_ = nullptr;            // the plan of the call under way
    size_t lastSegments_ = 0, lastSmall_ = 0;  // the last plan's sizes
    std::vector<Event2D> candidates_;
    uint32_t drawnPerUs_[kBlockUs] = {};
    uint32_t width_, height_;
    double eventRate_;
    double noiseShare_;
    uint64_t rng_;
    uint64_t hotRng_;
    uint64_t sensorSeed_;
    uint64_t stepFixed_ = 0;
    uint64_t anchorStep_ = 0, anchorUs_ = 0;  // the step due at anchorUs_, from which stepFixed_ counts
    uint64_t step_ = 0;                       // the last step emitted
    uint64_t nextUs_ = 0;                     // where the next produce call should start
    double noisePerUs_ = 0, onNoisePerUs_ = 0, offNoisePerUs_ = 0;
    double noiseOn_ = 0, noiseOff_ = 0;
    int thresholdOn_ = 0, thresholdOff_ = 0;
    // Defects
    float mismatch_ = 0;
    bool mismatchBuilt_ = false;
    std::shared_ptr<const std::vector<int8_t>> offsets_;  // per pixel; null without mismatch
    int minOffset_ = 0;
    double offsetShareAtMost_[255];
    bool hotPlaced_ = false;
    std::vector<HotPixel> hot_;
    double hotPeriodUs_ = 0;
    double nextHotUs_ = std::numeric_limits<double>::infinity();
    uint32_t refractoryUs_ = 0;
    PixelClock clock_;  // each pixel's last event, while there is a refractory period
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
    const double cellWanted =
        std::clamp(2.0 * width * height / std::max(1.0, stampWanted), std::min(12.0, limit), limit);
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
                                             double eventRate, uint64_t seed, uint64_t sensorSeed) {
    if (width == 0 || height == 0) return nullptr;
    eventRate = std::max(0.0, eventRate);
    if (scene == "noise")
        return std::make_unique<StampScene>(std::vector<StampPixel>{}, width, height, eventRate, 1.0, seed, sensorSeed);
    auto stamp = scene == "disc" ? discStamp(width, height, eventRate) : barsStamp(width, height, eventRate);
    return std::make_unique<StampScene>(std::move(stamp), width, height, eventRate, kNoiseShare, seed, sensorSeed);
}

}  // namespace brevoxa::driver
