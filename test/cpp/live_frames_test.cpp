// The fold of event batches into live polarity frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "core/live_frames.h"

namespace {

using namespace brevoxa_native;

using brevoxa::Event2D;
using Clock = std::chrono::steady_clock;

Clock::time_point g_fakeNow{};
Clock::time_point fakeNow() { return g_fakeNow; }

Event2D ev(uint64_t t, uint16_t x, uint16_t y, uint8_t p) { return Event2D{t, x, y, p}; }

class LiveFold : public ::testing::Test {
protected:
    void SetUp() override {
        g_fakeNow = Clock::time_point{} + std::chrono::hours(1);
        store.rateWindowStart = g_fakeNow;
        resetFrameBuffers(frames, 8, 4);
    }

    // Runs one batch through the callback's path with the gate open.
    void deliver(std::vector<Event2D> batch) {
        handleEventBatch(frames, enabled, batch.data(), batch.data() + batch.size(), fakeNow);
    }
    uint8_t working(uint16_t x, uint16_t y) const { return store.workingFrame[y * store.frameWidth + x]; }
    uint8_t latest(uint16_t x, uint16_t y) const { return store.latestFrame[y * store.frameWidth + x]; }
    size_t paintedPixels() const {
        size_t n = 0;
        for (uint8_t b : store.workingFrame) n += b != 0;
        return n;
    }

    LiveFrames store;
    LiveFrames& frames = store;
    std::atomic<bool> enabled{true};
};

TEST_F(LiveFold, ResetSizesBuffersAndStartsOver) {
    deliver({ev(10, 1, 1, 1), ev(40'000, 2, 2, 0)});
    ASSERT_EQ(store.latestFrameSequence, 1u);
    store.framesThisSecond = 7;
    resetFrameBuffers(frames, 8, 4);
    EXPECT_EQ(store.workingFrame, std::vector<uint8_t>(32, 0));
    EXPECT_TRUE(store.latestFrame.empty());
    EXPECT_FALSE(store.windowActive);
    EXPECT_EQ(store.latestFrameSequence, 0u);
    EXPECT_EQ(store.latestFrameTimestampUs, 0u);
    EXPECT_EQ(store.framesThisSecond, 7u);  // the rate count is not the reset's business
    deliver({ev(100, 0, 0, 1), ev(33'100, 0, 0, 1)});
    EXPECT_EQ(store.latestFrameSequence, 1u);
}

TEST_F(LiveFold, ResetSizeIsComputedWithoutOverflow) {
    resetFrameBuffers(frames, 65535, 2);
    EXPECT_EQ(store.workingFrame.size(), 131070u);
    resetFrameBuffers(frames, 0, 0);
    EXPECT_TRUE(store.workingFrame.empty());
    deliver({ev(0, 0, 0, 1), ev(50'000, 0, 0, 1)});
    EXPECT_FALSE(store.windowActive);
    EXPECT_EQ(store.latestFrameSequence, 0u);
}

TEST_F(LiveFold, IgnoredBatchesChangeNothing) {
    // Empty batch, and any batch while the gate is closed: no window, no
    // rate measurement, even once the rate period has passed.
    g_fakeNow += std::chrono::seconds(5);
    store.framesThisSecond = 3;
    std::vector<Event2D> none;
    handleEventBatch(frames, enabled, none.data(), none.data(), fakeNow);
    enabled = false;
    deliver({ev(0, 1, 1, 1), ev(90'000, 1, 1, 1)});
    EXPECT_FALSE(store.windowActive);
    EXPECT_EQ(paintedPixels(), 0u);
    EXPECT_EQ(store.framesThisSecond, 3u);
    EXPECT_EQ(store.liveFrameRate.load(), 0u);
}

TEST_F(LiveFold, PublishThreshold) {
    struct Case {
        uint64_t span;
        uint64_t published;
    };
    for (const Case c : {Case{0, 0}, Case{32'999, 0}, Case{33'000, 1}, Case{100'000, 1}}) {
        SCOPED_TRACE(c.span);
        resetFrameBuffers(frames, 8, 4);
        deliver({ev(1'000, 1, 0, 1), ev(1'000 + c.span, 2, 0, 0)});
        EXPECT_EQ(store.latestFrameSequence, c.published);
        if (c.published) {
            EXPECT_EQ(store.latestFrameTimestampUs, 1'000 + c.span);
            EXPECT_EQ(store.windowStartUs, 1'000 + c.span);  // the next window starts at that batch's end
            EXPECT_EQ(latest(1, 0), kPolarityOn);
            EXPECT_EQ(latest(2, 0), kPolarityOff);
            EXPECT_EQ(paintedPixels(), 0u);
        } else {
            EXPECT_EQ(paintedPixels(), 2u);
            EXPECT_TRUE(store.latestFrame.empty());
        }
    }
}

TEST_F(LiveFold, WindowSpansBatches) {
    deliver({ev(5'000, 0, 0, 1)});
    EXPECT_EQ(store.windowStartUs, 5'000u);
    deliver({ev(20'000, 1, 0, 1), ev(37'999, 2, 0, 1)});
    EXPECT_EQ(store.latestFrameSequence, 0u);
    deliver({ev(38'000, 3, 0, 0)});
    ASSERT_EQ(store.latestFrameSequence, 1u);
    EXPECT_EQ(store.latestFrame, (std::vector<uint8_t>{2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    deliver({ev(71'000, 7, 3, 1)});
    EXPECT_EQ(store.latestFrameSequence, 2u);
    EXPECT_EQ(store.latestFrame[3 * 8 + 7], kPolarityOn);
    EXPECT_EQ(store.latestFrame[0], kPolarityNone);  // every frame starts blank
}

TEST_F(LiveFold, LaterEventAtAPixelDecidesAndOutsideEventsAreSkipped) {
    deliver({ev(0, 3, 2, 0), ev(1, 3, 2, 1),  // off then on: on
             ev(2, 4, 2, 1), ev(3, 4, 2, 0),  // on then off: off
             ev(4, 5, 1, 7),                  // any polarity other than 1 is off
             ev(5, 8, 0, 1), ev(6, 0, 4, 1), ev(7, 65535, 65535, 1), ev(8, 7, 3, 1)});
    EXPECT_EQ(working(3, 2), kPolarityOn);
    EXPECT_EQ(working(4, 2), kPolarityOff);
    EXPECT_EQ(working(5, 1), kPolarityOff);
    EXPECT_EQ(working(7, 3), kPolarityOn);
    EXPECT_EQ(paintedPixels(), 4u);
}

TEST_F(LiveFold, TimeGoingBackwardsRestartsTheWindow) {
    deliver({ev(1'000, 0, 0, 1), ev(40'000, 0, 0, 1)});
    ASSERT_EQ(store.latestFrameSequence, 1u);
    const std::vector<uint8_t> published = store.latestFrame;
    deliver({ev(50'000, 1, 1, 1)});
    store.framesThisSecond = 4;
    g_fakeNow += std::chrono::seconds(2);
    deliver({ev(45'000, 2, 2, 1), ev(30'000, 3, 3, 1)});  // last lies before the window start
    EXPECT_EQ(store.windowStartUs, 30'000u);
    EXPECT_EQ(paintedPixels(), 0u);
    EXPECT_EQ(store.framesThisSecond, 0u);
    EXPECT_EQ(store.liveFrameRate.load(), 0u);  // no rate check on that path
    EXPECT_EQ(store.latestFrameSequence, 1u);
    EXPECT_EQ(store.latestFrameTimestampUs, 40'000u);
    EXPECT_EQ(store.latestFrame, published);
}

TEST_F(LiveFold, EarlyEventsAreCheckedOnlyThroughTheLastOne) {
    deliver({ev(10'000, 0, 0, 1)});
    // First events before the window start, last one after it: all painted.
    deliver({ev(2'000, 1, 0, 1), ev(3'000, 2, 0, 0), ev(12'000, 3, 0, 1)});
    EXPECT_EQ(store.windowStartUs, 10'000u);
    EXPECT_EQ(paintedPixels(), 4u);
}

TEST_F(LiveFold, FrameRateClosesAtTheFirstBatchAfterThePeriod) {
    uint64_t t = 0;
    auto frame = [&] {
        deliver({ev(t, 0, 0, 1), ev(t + 33'000, 0, 0, 1)});
        t += 33'001;
    };
    frame();
    frame();
    frame();
    EXPECT_EQ(store.framesThisSecond, 3u);
    g_fakeNow += kLiveRatePeriod;  // not more than the period yet
    frame();
    EXPECT_EQ(store.liveFrameRate.load(), 0u);
    EXPECT_EQ(store.framesThisSecond, 4u);
    // Batches arrive rarely: the count spans the longer window.
    g_fakeNow += std::chrono::seconds(3);
    frame();
    EXPECT_EQ(store.liveFrameRate.load(), 5u);
    EXPECT_EQ(store.framesThisSecond, 0u);
    EXPECT_EQ(store.rateWindowStart, g_fakeNow);
}

TEST_F(LiveFold, ClearAndForget) {
    deliver({ev(0, 1, 1, 1), ev(40'000, 1, 1, 1)});
    deliver({ev(40'001, 2, 2, 0)});
    store.windowStartUs = 123;
    clearLiveFrames(frames);
    EXPECT_TRUE(store.latestFrame.empty());
    EXPECT_EQ(store.workingFrame, std::vector<uint8_t>(32, 0));
    EXPECT_FALSE(store.windowActive);
    EXPECT_EQ(store.framesThisSecond, 0u);
    EXPECT_EQ(store.latestFrameSequence, 0u);
    EXPECT_EQ(store.latestFrameTimestampUs, 0u);
    EXPECT_EQ(store.windowStartUs, 123u);
    EXPECT_EQ(store.frameWidth, 8u);

    deliver({ev(0, 1, 1, 1), ev(40'000, 1, 1, 1)});
    forgetLiveFrames(frames);
    EXPECT_EQ(store.frameWidth, 0u);
    EXPECT_EQ(store.frameHeight, 0u);
    EXPECT_TRUE(store.workingFrame.empty());
    EXPECT_TRUE(store.latestFrame.empty());
    EXPECT_EQ(store.latestFrameSequence, 0u);
    deliver({ev(0, 0, 0, 1), ev(90'000, 0, 0, 1)});
    EXPECT_FALSE(store.windowActive);
}

// The straightforward fold, one event at a time, that the callback's paint
// (unrolled, with prefetches) must match frame for frame.
struct ReferenceFold {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> working, latest;
    bool windowActive = false;
    uint64_t windowStartUs = 0, sequence = 0, latestTimestampUs = 0;

    void fold(const std::vector<Event2D>& batch) {
        if (!windowActive) {
            windowStartUs = batch.front().t;
            windowActive = true;
        }
        const uint64_t last = batch.back().t;
        if (last < windowStartUs) {
            windowStartUs = last;
            std::fill(working.begin(), working.end(), 0);
            return;
        }
        for (const Event2D& e : batch) {
            if (e.x < width && e.y < height) working[e.y * width + e.x] = e.p == 1 ? 2 : 1;
        }
        if (last - windowStartUs > 32999) {
            latest = working;
            latestTimestampUs = last;
            ++sequence;
            std::fill(working.begin(), working.end(), 0);
            windowStartUs = last;
        }
    }
};

// Random batches on random frame sizes against the reference. With lanes,
// a third of the batches are large enough for them and, on odd trials,
// events come a microsecond or two apart, so a frame spans hundreds of
// batches and the lanes' tags run out before it is published; the working
// frame is settled and compared every 300 batches, so tags pile up between.
void runRandomTrials(LiveFrames& store, std::atomic<bool>& enabled, bool lanes) {
    std::mt19937_64 random(lanes ? 77 : 2024);
    for (int trial = 0; trial < 20; ++trial) {
        const uint16_t width = static_cast<uint16_t>(1 + random() % 70);
        const uint16_t height = static_cast<uint16_t>(1 + random() % 40);
        resetFrameBuffers(store, width, height);
        ReferenceFold reference;
        reference.width = width;
        reference.height = height;
        reference.working.assign(static_cast<size_t>(width) * height, 0);
        uint64_t t = random() % 1000;
        const bool longFrames = lanes && trial % 2;
        for (int b = 0; b < (lanes ? 1500 : 300); ++b) {
            // Lengths around the four-event rounds and long batches; steps
            // that cross the publish threshold inside a batch; now and then
            // a batch that ends before the window start.
            size_t length = random() % 8 == 0 ? 200 + random() % 900 : 1 + random() % 13;
            if (lanes && random() % 3 == 0) length = 64 + random() % 600;
            const uint64_t step = random() % (longFrames ? 200 : 4) == 0 ? 9000 : longFrames ? 3 : 40;
            if (random() % 25 == 0) t = t > 50'000 ? t - 50'000 : 0;
            std::vector<Event2D> batch(length);
            for (Event2D& e : batch) {
                t += random() % step;
                // A few events just outside the frame, polarities beyond 1.
                e = ev(t, static_cast<uint16_t>(random() % (width + 2)), static_cast<uint16_t>(random() % (height + 2)),
                       static_cast<uint8_t>(random() % 4));
            }
            handleEventBatch(store, enabled, batch.data(), batch.data() + batch.size(), fakeNow);
            reference.fold(batch);
            if (!lanes || b % 300 == 0) {
                settleLanesLocked(store);
                ASSERT_EQ(store.workingFrame, reference.working) << "trial " << trial << " batch " << b;
            }
            ASSERT_EQ(store.latestFrameSequence, reference.sequence) << "trial " << trial << " batch " << b;
            ASSERT_EQ(store.latestFrame, reference.latest) << "trial " << trial << " batch " << b;
            ASSERT_EQ(store.latestFrameTimestampUs, reference.latestTimestampUs);
            ASSERT_EQ(store.windowStartUs, reference.windowStartUs);
        }
        EXPECT_GT(reference.sequence, longFrames ? 1u : 5u);
    }
}

TEST_F(LiveFold, FramesMatchThePlainFoldOnRandomBatches) { runRandomTrials(store, enabled, false); }

// Large batches are folded in parts on helper threads into lanes; the
// frames must be the plain fold's. 64 events are enough here, so small
// frames and batches reach every path: parts of a few events, parts that
// all paint one pixel, tags past the last, small batches among large ones.
TEST_F(LiveFold, FramesFoldedInLanesMatchThePlainFold) {
    for (size_t helpers : {1, 3}) {
        SCOPED_TRACE(helpers);
        FoldHelpers lanes(helpers, 64);
        store.helpers = &lanes;
        runRandomTrials(store, enabled, true);
        store.helpers = nullptr;
    }
}

// Frames large enough for the helpers to settle by ranges of pixels: the
// ranges must meet exactly (sizes not a multiple of a cache line, lanes of
// random tags around the floor) and give one thread's result.
TEST_F(LiveFold, LanesSettledOnHelpersMatchOneThread) {
    std::mt19937 random(5);
    for (size_t helpers : {1, 3}) {
        FoldHelpers lanes(helpers, 64);
        for (size_t pixels : {65536u, 65536u * 3 + 17, 1280u * 720}) {
            std::vector<uint8_t> lane(lanes.lanes() * pixels), frame(pixels), expected(pixels), settled(pixels);
            for (uint8_t& v : lane) v = static_cast<uint8_t>(random() % 24);
            for (uint8_t& v : frame) v = static_cast<uint8_t>(random() % 3);
            for (uint8_t floorTag : {0, 5}) {
                SCOPED_TRACE(testing::Message() << helpers << " helpers, " << pixels << " pixels, floor " << +floorTag);
                settleLanes(expected.data(), frame.data(), lane.data(), lanes.lanes(), pixels, floorTag);
                lanes.settle(settled.data(), frame.data(), lane.data(), pixels, floorTag);
                ASSERT_EQ(settled, expected);
            }
        }
    }
}

}  // namespace
