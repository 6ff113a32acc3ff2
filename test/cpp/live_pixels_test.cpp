// The live publish window, the per-pixel records of the readout and the
// decay picture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "core/live_frames.h"

namespace {

using namespace brevoxa_native;

using brevoxa::Event2D;
using Clock = std::chrono::steady_clock;

Clock::time_point fakeNow() { return Clock::time_point{} + std::chrono::hours(1); }

Event2D ev(uint64_t t, uint16_t x, uint16_t y, uint8_t p) { return Event2D{t, x, y, p}; }

class LiveFoldAccumulation : public ::testing::Test {
protected:
    void SetUp() override {
        frames.rateWindowStart = fakeNow();
        resetFrameBuffers(frames, 8, 4);
    }
    void deliver(std::vector<Event2D> batch) {
        handleEventBatch(frames, enabled, batch.data(), batch.data() + batch.size(), fakeNow);
    }
    void set(uint64_t windowUs, bool decay = false, bool pixelInfo = false) {
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        setLiveAccumulationLocked(frames, LiveAccumulation{windowUs, decay, pixelInfo});
    }
    PixelInfo info(uint16_t x, uint16_t y) const { return pixelInfoAt(frames.pixels, y * frames.frameWidth + x); }
    const std::vector<uint8_t>& shown() {
        std::lock_guard<std::mutex> lock(frames.frameMutex);
        return shownLiveFrameLocked(frames);
    }

    LiveFrames frames;
    std::atomic<bool> enabled{true};
};

// A frame is published once its events span the window: one microsecond
// short is not enough, at the least and the largest window and the default.
TEST_F(LiveFoldAccumulation, WindowBoundsPublishAtTheirSpan) {
    for (const uint64_t window : {kLiveWindowMinUs, kLiveWindowDefaultUs, kLiveWindowMaxUs}) {
        SCOPED_TRACE(window);
        resetFrameBuffers(frames, 8, 4);
        set(window);
        deliver({ev(1000, 0, 0, 1), ev(1000 + window - 1, 1, 0, 0)});
        EXPECT_EQ(frames.latestFrameSequence, 0u);
        deliver({ev(1000 + window, 2, 0, 1)});
        ASSERT_EQ(frames.latestFrameSequence, 1u);
        EXPECT_EQ(frames.latestFrameStartUs, 1000u);
        EXPECT_EQ(frames.latestFrameTimestampUs, 1000 + window);
        EXPECT_EQ(frames.latestFrame[0], kPolarityOn);
        EXPECT_EQ(frames.latestFrame[1], kPolarityOff);
        EXPECT_EQ(frames.latestFrame[2], kPolarityOn);
    }
}

// The default window is the module's 33,000 us whatever was set before a
// reset of the settings; no records are kept without decay or pixelInfo.
TEST_F(LiveFoldAccumulation, DefaultsKeepThePlainFold) {
    EXPECT_EQ(frames.publishWindowUs, kLiveWindowDefaultUs);
    EXPECT_EQ(kLivePublishThresholdUs, 32999u);
    EXPECT_TRUE(frames.pixels.stamps.empty());
    set(10, false, true);
    EXPECT_EQ(frames.pixels.stamps.size(), 32u);
    set(kLiveWindowDefaultUs);
    EXPECT_TRUE(frames.pixels.stamps.empty());
    deliver({ev(0, 0, 0, 1), ev(33'000, 0, 0, 1)});
    EXPECT_EQ(frames.latestFrameSequence, 1u);
    EXPECT_EQ(shown(), frames.latestFrame);
}

// A window changed while a frame is folded applies to that frame: shorter
// publishes at the next batch, longer holds it until the new span.
TEST_F(LiveFoldAccumulation, WindowChangedMidStreamAppliesToTheFrameBeingFolded) {
    deliver({ev(0, 0, 0, 1), ev(1000, 0, 0, 1)});
    set(kLiveWindowMinUs);
    deliver({ev(1005, 1, 0, 1)});
    ASSERT_EQ(frames.latestFrameSequence, 1u);
    EXPECT_EQ(frames.latestFrameStartUs, 0u);
    EXPECT_EQ(frames.latestFrameTimestampUs, 1005u);
    deliver({ev(1015, 1, 0, 1)});
    EXPECT_EQ(frames.latestFrameSequence, 2u);
    set(kLiveWindowMaxUs);
    deliver({ev(1015 + 4'999'999, 2, 0, 1)});
    EXPECT_EQ(frames.latestFrameSequence, 2u);
    deliver({ev(1015 + 5'000'000, 2, 0, 1)});
    EXPECT_EQ(frames.latestFrameSequence, 3u);
    EXPECT_EQ(frames.latestFrameStartUs, 1015u);
}

// The readout: the published window's counts by polarity (the frame being
// folded left out) and the pixel's latest event so far, also from before
// that window or after it.
TEST_F(LiveFoldAccumulation, ReadoutShowsThePublishedWindow) {
    set(1000, false, true);
    deliver({ev(0, 3, 1, 0)});     // window 1: (3, 1) off
    deliver({ev(1000, 5, 2, 1)});  // publishes window 1
    EXPECT_EQ(frames.latestFrameSequence, 1u);
    deliver({ev(1100, 1, 1, 1), ev(1200, 1, 1, 1), ev(1300, 1, 1, 0), ev(1400, 9, 9, 1)});
    deliver({ev(2000, 6, 0, 1)});  // publishes window 2: (1, 1) 2 on, 1 off
    ASSERT_EQ(frames.latestFrameSequence, 2u);
    deliver({ev(2100, 1, 1, 1), ev(2200, 3, 1, 1)});  // window 3, not published
    const PixelInfo a = info(1, 1);
    EXPECT_EQ(a.on, 2u);
    EXPECT_EQ(a.off, 1u);
    ASSERT_TRUE(a.hasLast);
    EXPECT_EQ(a.lastUs, 2100u);
    EXPECT_TRUE(a.lastOn);
    const PixelInfo b = info(3, 1);  // none in window 2
    EXPECT_EQ(b.on + b.off, 0u);
    ASSERT_TRUE(b.hasLast);
    EXPECT_EQ(b.lastUs, 2200u);
    const PixelInfo before = info(6, 0);
    EXPECT_EQ(before.lastUs, 2000u);
    EXPECT_TRUE(before.lastOn);
    const PixelInfo c = info(5, 2);  // its one event (t 1000) closed window 1
    EXPECT_EQ(c.on + c.off, 0u);
    EXPECT_EQ(c.lastUs, 1000u);
    const PixelInfo none = info(7, 3);
    EXPECT_FALSE(none.hasLast);
    EXPECT_EQ(info(6, 0).on, 1u);
    deliver({ev(3000, 0, 0, 1)});  // window 3 published
    EXPECT_EQ(info(1, 1).on, 1u);
    EXPECT_EQ(info(1, 1).lastUs, 2100u);
    EXPECT_EQ(info(3, 1).on, 1u);
}

// A count stops at 65,535 without spilling into the other polarity's.
TEST_F(LiveFoldAccumulation, CountsSaturate) {
    set(1000, false, true);
    std::vector<Event2D> batch(70'000, ev(0, 4, 2, 1));
    batch.push_back(ev(0, 4, 2, 0));
    batch.push_back(ev(1000, 4, 2, 0));
    deliver(batch);
    ASSERT_EQ(frames.latestFrameSequence, 1u);
    EXPECT_EQ(info(4, 2).on, 65535u);
    EXPECT_EQ(info(4, 2).off, 2u);
}

// Time going back clears the frame being folded as ever (the published
// polarity frame stays) and starts the records over: no window to read.
TEST_F(LiveFoldAccumulation, TimeGoingBackStillClearsAndStartsTheRecordsOver) {
    set(1000, false, true);
    deliver({ev(5000, 1, 1, 1), ev(6000, 2, 2, 1)});
    ASSERT_EQ(frames.latestFrameSequence, 1u);
    deliver({ev(6100, 3, 3, 0)});
    const std::vector<uint8_t> published = frames.latestFrame;
    deliver({ev(100, 4, 3, 1)});
    EXPECT_EQ(frames.latestFrame, published);
    EXPECT_EQ(frames.latestFrameSequence, 1u);
    EXPECT_EQ(frames.workingFrame, std::vector<uint8_t>(32, 0));
    EXPECT_EQ(frames.windowStartUs, 100u);
    EXPECT_FALSE(frames.pixels.published);
    EXPECT_FALSE(info(1, 1).hasLast);
    deliver({ev(200, 4, 3, 1), ev(1100, 4, 2, 1)});
    ASSERT_EQ(frames.latestFrameSequence, 2u);
    EXPECT_EQ(info(4, 3).on, 1u);  // the batch that went back was not painted
    EXPECT_FALSE(info(1, 1).hasLast);
}

// Decay: a level of 127 * exp(-age / window) at the frame's end, on above
// 128, off below; faded out after eight windows; nothing where no event
// fell. 1024 us makes the age steps exact.
TEST_F(LiveFoldAccumulation, DecayPictureFadesByAge) {
    set(1024, true, false);
    deliver({ev(0, 0, 0, 1)});
    deliver({ev(1024, 1, 0, 1), ev(1024, 2, 0, 0)});  // published window 1: ends at 1024
    ASSERT_EQ(frames.latestFrameSequence, 1u);
    const std::vector<uint8_t>& first = shown();
    EXPECT_EQ(first[0], kDecayOnBase + 47);  // one window old: 127 / e
    EXPECT_EQ(first[1], kDecayOnBase + kDecayFullLevel);
    EXPECT_EQ(first[2], kDecayFullLevel);
    EXPECT_EQ(first[3], 0);
    deliver({ev(1024 + 8 * 1024, 5, 1, 0)});
    ASSERT_EQ(frames.latestFrameSequence, 2u);
    const std::vector<uint8_t>& later = shown();
    EXPECT_EQ(later[0], 0);  // nine windows old
    EXPECT_EQ(later[1], 0);  // eight
    EXPECT_EQ(later[1 * 8 + 5], kDecayFullLevel);
    // The levels between, against the formula.
    for (const uint64_t age : {0u, 100u, 512u, 2048u, 4000u}) {
        const double step = std::floor(static_cast<double>(age) * 32.0 / 1024.0);
        const long level = std::lround(127.0 * std::exp(-step / 32.0));
        resetFrameBuffers(frames, 8, 4);
        deliver({ev(10'000, 7, 3, 1)});
        deliver({ev(20'000 - age, 0, 0, 0), ev(20'000, 7, 2, 1)});
        ASSERT_EQ(frames.latestFrameSequence, 1u);
        EXPECT_EQ(shown()[0], level) << age;
    }
}

// The records against a plain count of every published window, on random
// batches (some going back in time) and random windows, painted alone and
// in lanes on helpers.
TEST_F(LiveFoldAccumulation, ReadoutMatchesAPlainCountOnRandomBatches) {
    for (const size_t helpers : {0u, 2u}) {
        SCOPED_TRACE(helpers);
        FoldHelpers lanes(helpers, 64);
        frames.helpers = &lanes;
        std::mt19937_64 random(91 + helpers);
        const uint16_t width = 13, height = 7;
        resetFrameBuffers(frames, width, height);
        set(1 + random() % 3000, false, true);
        // The events of the window being folded, of the published one, and
        // all since the records began.
        std::vector<Event2D> windowEvents, published, sinceRestart;
        bool anyPublished = false;
        uint64_t t = 0;
        for (int b = 0; b < 600; ++b) {
            if (b % 97 == 0) set(kLiveWindowMinUs + random() % 4000, false, true);
            if (random() % 60 == 0) t = t > 20'000 ? t - 20'000 : 0;
            std::vector<Event2D> batch(random() % 4 == 0 ? 64 + random() % 200 : 1 + random() % 9);
            for (Event2D& e : batch) {
                t += random() % 30;
                e = ev(t, static_cast<uint16_t>(random() % (width + 1)), static_cast<uint16_t>(random() % height),
                       static_cast<uint8_t>(random() % 3));
            }
            const uint64_t sequence = frames.latestFrameSequence;
            const bool wentBack = frames.windowActive && batch.back().t < frames.windowStartUs;
            deliver(batch);
            if (wentBack) {
                windowEvents.clear();
                published.clear();
                sinceRestart.clear();
                anyPublished = false;
                ASSERT_FALSE(frames.pixels.published);
                continue;
            }
            windowEvents.insert(windowEvents.end(), batch.begin(), batch.end());
            sinceRestart.insert(sinceRestart.end(), batch.begin(), batch.end());
            if (frames.latestFrameSequence != sequence) {
                published.swap(windowEvents);
                windowEvents.clear();
                anyPublished = true;
            }
            if (!anyPublished) continue;
            for (uint16_t y = 0; y < height; ++y) {
                for (uint16_t x = 0; x < width; ++x) {
                    PixelInfo expected;
                    for (const Event2D& e : published) {
                        if (e.x == x && e.y == y) ++(e.p == 1 ? expected.on : expected.off);
                    }
                    for (const Event2D& e : sinceRestart) {
                        if (e.x != x || e.y != y || (expected.hasLast && e.t < expected.lastUs)) continue;
                        expected.hasLast = true;
                        expected.lastUs = e.t;
                        expected.lastOn = e.p == 1;
                    }
                    const PixelInfo got = info(x, y);
                    ASSERT_EQ(got.on, expected.on) << "batch " << b << " pixel " << x << "," << y;
                    ASSERT_EQ(got.off, expected.off) << "batch " << b;
                    ASSERT_EQ(got.hasLast, expected.hasLast) << "batch " << b;
                    if (expected.hasLast) {
                        ASSERT_EQ(got.lastUs, expected.lastUs) << "batch " << b;
                        ASSERT_EQ(got.lastOn, expected.lastOn) << "batch " << b;
                    }
                }
            }
        }
        frames.helpers = nullptr;
    }
}

// Stamps keep 31 bits of time: past about 18 minutes from their base it
// moves on, and times more than 2^29 us before the latest event read as
// that bound; newer ones and the decay ages stay exact.
TEST_F(LiveFoldAccumulation, StampsMoveTheirBaseOnLongStreams) {
    set(kLiveWindowMaxUs, true, true);
    const uint64_t far = (uint64_t{1} << 30) + 10;
    deliver({ev(0, 0, 0, 1)});
    deliver({ev(far, 1, 0, 0)});
    ASSERT_EQ(frames.latestFrameSequence, 1u);
    EXPECT_EQ(info(0, 0).lastUs, far - (uint64_t{1} << 29));
    EXPECT_EQ(info(1, 0).lastUs, far);
    deliver({ev(far + kLiveWindowMaxUs, 2, 0, 1)});
    ASSERT_EQ(frames.latestFrameSequence, 2u);
    EXPECT_EQ(info(1, 0).lastUs, far);
    EXPECT_EQ(info(2, 0).lastUs, far + kLiveWindowMaxUs);
    EXPECT_EQ(info(2, 0).on, 1u);
    const std::vector<uint8_t>& picture = shown();
    EXPECT_EQ(picture[1], 47);  // one window old: 127 / e
    EXPECT_EQ(picture[2], kDecayOnBase + kDecayFullLevel);
    EXPECT_EQ(picture[0], 0);
}

// The playback readout's count over a window's events: every non-zero
// polarity is on there, live counts only 1 as on.
TEST(PixelEvents, CountsAndTheLatestEventAtOnePixel) {
    const std::vector<Event2D> events = {ev(10, 2, 3, 1), ev(20, 2, 3, 0), ev(30, 2, 3, 7), ev(40, 1, 3, 1),
                                         ev(25, 2, 3, 0)};
    PixelInfo playback;
    addPixelEvents(playback, 2, 3, true, events.data(), events.data() + events.size());
    EXPECT_EQ(playback.on, 2u);
    EXPECT_EQ(playback.off, 2u);
    EXPECT_EQ(playback.lastUs, 30u);
    EXPECT_TRUE(playback.lastOn);
    PixelInfo live;
    addPixelEvents(live, 2, 3, false, events.data(), events.data() + events.size());
    EXPECT_EQ(live.on, 1u);
    EXPECT_EQ(live.off, 3u);
    PixelInfo none;
    addPixelEvents(none, 0, 0, true, events.data(), events.data() + events.size());
    EXPECT_FALSE(none.hasLast);
}

}  // namespace
