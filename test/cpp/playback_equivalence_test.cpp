// Windows kept from frame to frame against every window read whole: two
// sessions on the same recording, one on each path, driven through the same
// clock frames (with the same pass durations, and reading ahead between
// them), plays, seeks, steps, stops, speed and window changes, must publish the same frames, stamps, counts and
// windows after every call.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "brevoxa_sim/sim.h"
#include "format_test_util.h"
#include "state/playback_area.h"

namespace {

using namespace brevoxa_native;
using brevoxa::Event2D;
namespace sim = brevoxa_sim;

// Events in time order with bursts at one instant, quiet gaps and dense
// stretches, some outside the frame, polarities 0 to 3.
sim::FixtureRecording randomRecording(std::mt19937_64& random) {
    sim::FixtureRecording recording;
    recording.width = static_cast<uint16_t>(1 + random() % 50);
    recording.height = static_cast<uint16_t>(1 + random() % 30);
    uint64_t t = random() % 2 == 0 ? 0 : 1'000'000 + random() % 1000;
    const size_t count = 2000 + random() % 20000;
    uint64_t meanStepUs = 1 + random() % 200;
    for (size_t i = 0; i < count; ++i) {
        if (random() % 500 == 0) meanStepUs = 1 + random() % 400;
        if (random() % 2000 == 0) t += 200'000 + random() % 400'000;  // a quiet stretch
        t += random() % 8 == 0 ? 0 : random() % (2 * meanStepUs);
        recording.events.push_back(Event2D{t, static_cast<uint16_t>(random() % (recording.width + 1)),
                                           static_cast<uint16_t>(random() % (recording.height + 1)),
                                           static_cast<uint8_t>(random() % 4)});
    }
    return recording;
}

void expectSameSession(const PlaybackSession& kept, const PlaybackSession& plain, const std::string& where) {
    ASSERT_EQ(kept.playbackSequence, plain.playbackSequence) << where;
    ASSERT_EQ(kept.playbackLatestFrame, plain.playbackLatestFrame) << where;
    ASSERT_EQ(kept.playbackFrameTimestampUs, plain.playbackFrameTimestampUs) << where;
    ASSERT_EQ(kept.currentTimestampUs, plain.currentTimestampUs) << where;
    ASSERT_EQ(kept.publishedEventCount, plain.publishedEventCount) << where;
    ASSERT_EQ(kept.cursorTimestampUs, plain.cursorTimestampUs) << where;
    ASSERT_EQ(kept.effectiveAccumulationUs, plain.effectiveAccumulationUs) << where;
    ASSERT_EQ(kept.adaptiveAccumulationUs, plain.adaptiveAccumulationUs) << where;
    ASSERT_EQ(kept.frameIntervalUs, plain.frameIntervalUs) << where;
    ASSERT_EQ(kept.playbackState, plain.playbackState) << where;
    const PlaybackFigures a = playbackFigures(playbackRangeLocked(kept), kept.currentTimestampUs,
                                              kept.publishedEventCount, kept.frameIntervalUs);
    const PlaybackFigures b = playbackFigures(playbackRangeLocked(plain), plain.currentTimestampUs,
                                              plain.publishedEventCount, plain.frameIntervalUs);
    ASSERT_EQ(a.eventsMeps, b.eventsMeps) << where;
    ASSERT_EQ(a.progress, b.progress) << where;
}

class PlaybackEquivalence : public ::testing::Test {
protected:
    void TearDown() override {
        endPlayback(kept);
        endPlayback(plain);
    }

    void open(const std::string& path, uint64_t pieceEventTarget) {
        openPlayback(kept, path, "");
        openPlayback(plain, path, "");
        kept.session.windowState.pieceEventTarget = pieceEventTarget;
        plain.session.plainWindowReads = true;
    }

    // One random call on both sessions; returns what it was.
    std::string step(std::mt19937_64& random) {
        const PlaybackSession& s = plain.session;
        const uint64_t spanUs = s.endTimestampUs - s.startTimestampUs;
        const uint64_t pick = random() % 100;
        if (pick < 55) {
            static const uint64_t kPassUs[] = {1, 3000, 20000, 33333, 45000, 70000, 150000};
            const uint64_t passUs = kPassUs[random() % 7];
            const bool prepare = random() % 4 != 0;
            for (PlaybackArea* area : {&kept, &plain}) {
                std::lock_guard<std::mutex> lock(area->playbackMutex);
                // As the clock thread runs a pass; the plain session
                // prepares nothing.
                if (prepare) prepareClockFrameLocked(area->session);
                renderClockFrameLocked(area->session, [passUs] { return passUs; });
            }
            // What the clock reads ahead before its next pass: some of the
            // next window's sub-windows, or all.
            const uint64_t pieces = random() % 4;
            {
                std::lock_guard<std::mutex> lock(kept.playbackMutex);
                uint64_t asked = 0;
                readAheadClockFrameLocked(kept.session, [&] { return pieces == 3 || asked++ < pieces; });
            }
            return "clock frame, pass " + std::to_string(passUs) + " us, read ahead " + std::to_string(pieces);
        }
        if (pick < 60) {
            // "play" without the clock thread: the passes above stand in.
            for (PlaybackArea* area : {&kept, &plain}) {
                std::lock_guard<std::mutex> lock(area->playbackMutex);
                PlaybackSession& session = area->session;
                if (session.playbackState == PlaybackState::Finished)
                    renderPlaybackFrameAtLocked(session, session.startTimestampUs);
                session.playbackState = PlaybackState::Playing;
            }
            return "play";
        }
        if (pick < 67) {
            // Offsets from the start as well as times of the recording.
            const uint64_t target =
                random() % 2 == 0 ? random() % (spanUs + 2) : s.startTimestampUs + random() % (spanUs + 100'000);
            setPlaybackState(kept, "pause", target);
            setPlaybackState(plain, "pause", target);
            return "seek " + std::to_string(target);
        }
        if (pick < 70) {
            setPlaybackState(kept, "stop", std::nullopt);
            setPlaybackState(plain, "stop", std::nullopt);
            return "stop";
        }
        if (pick < 82) {
            const bool back = random() % 3 == 0;
            EXPECT_EQ(stepPlaybackFrame(kept, back), stepPlaybackFrame(plain, back));
            return back ? "step back" : "step forward";
        }
        if (pick < 90) {
            static const double kSpeeds[] = {0.00001, 0.01, 0.5, 1.0, 1.7, 3.0, 20.0, 100.0};
            const double speed = kSpeeds[random() % 8];
            setPlaybackSpeed(kept, speed);
            setPlaybackSpeed(plain, speed);
            return "speed " + std::to_string(speed);
        }
        static const double kWindows[] = {1, 700, 33333, 90000, 250000, 1'000'000, 5'000'000};
        const double window = random() % 4 == 0 ? static_cast<double>(1 + random() % 400'000) : kWindows[random() % 7];
        setPlaybackAccumulation(kept, window);
        setPlaybackAccumulation(plain, window);
        return "window " + std::to_string(window);
    }

    void drive(std::mt19937_64& random, int calls, const std::string& name) {
        expectSameSession(kept.session, plain.session, name + " after open");
        for (int i = 0; i < calls; ++i) {
            const std::string what = step(random);
            expectSameSession(kept.session, plain.session, name + " call " + std::to_string(i) + ": " + what);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    format_test::TempDir dir;
    PlaybackArea kept;
    PlaybackArea plain;
};

TEST_F(PlaybackEquivalence, KeptWindowsPublishWhatWholeReadsPublish) {
    std::mt19937_64 random(13);
    for (int trial = 0; trial < 12; ++trial) {
        const std::string path = dir.file("r" + std::to_string(trial) + ".brec");
        sim::writeFixtureRecording(path, randomRecording(random));
        // Sub-windows of a few events cross every kind of boundary; the
        // default keeps one read per window on these small recordings.
        static const uint64_t kTargets[] = {5, 60, uint64_t{1} << 20};
        open(path, kTargets[trial % 3]);
        drive(random, 400, "trial " + std::to_string(trial));
        if (HasFatalFailure()) return;
    }
}

// A recording whose times step back is read whole, as before, once a read
// shows it.
TEST_F(PlaybackEquivalence, RecordingsSteppingBackKeepWholeReads) {
    std::mt19937_64 random(5);
    sim::FixtureRecording recording = randomRecording(random);
    for (size_t i = 500; i < recording.events.size(); i += 997)
        recording.events[i].t -= std::min<uint64_t>(recording.events[i].t, 5000);
    const std::string path = dir.file("back.brec");
    sim::writeFixtureRecording(path, recording);
    open(path, uint64_t{1} << 20);
    drive(random, 300, "stepping back");
    EXPECT_FALSE(kept.session.windowState.ordered);
}

}  // namespace
