// A large scene call fills its events on helper threads; the stream must be
// the same as when the producing thread fills them alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <thread>
#include <vector>

#include "sim/event_source.h"
#include "sim/stream_settings.h"

namespace {

using brevoxa::Event2D;
using namespace brevoxa::driver;

// Streams 24 batches of 300 us on a thread allowed `cpus` cores (0: all).
std::vector<Event2D> streamOn(const char* scene, double rate, int cpus, const StreamSettings& settings) {
    std::vector<Event2D> all;
    std::thread worker([&] {
        if (cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
            pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        }
        auto source = makeSceneSource(scene, 1280, 720, rate, 11, 5);
        source->configure(settings);
        std::vector<Event2D> batch;
        for (uint64_t t = 0; t < 24 * 300; t += 300) {
            batch.clear();
            source->produce(t, t + 300, batch);
            all.insert(all.end(), batch.begin(), batch.end());
        }
    });
    worker.join();
    return all;
}

bool sameEvents(const std::vector<Event2D>& a, const std::vector<Event2D>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].t != b[i].t || a[i].x != b[i].x || a[i].y != b[i].y || a[i].p != b[i].p) return false;
    return true;
}

TEST(SceneFill, HelperThreadsGiveTheSameStreamAsOneThread) {
    StreamSettings defaults;
    StreamSettings biased;
    biased.biasDiffOn = 30;
    biased.biasDiffOff = -20;
    biased.noiseScale = 3.0f;
    for (const char* scene : {"bars", "disc", "noise"}) {
        for (const StreamSettings* settings : {&defaults, &biased}) {
            // 400 Mev/s: 120,000 events a batch, well past the size that
            // brings in the helpers where there are cores for them.
            const std::vector<Event2D> alone = streamOn(scene, 400e6, 2, *settings);
            const std::vector<Event2D> helped = streamOn(scene, 400e6, 0, *settings);
            ASSERT_GT(alone.size(), 24u * 100000u) << scene;
            EXPECT_TRUE(sameEvents(alone, helped)) << scene << (settings == &biased ? " biased" : "");
        }
    }
}

}  // namespace
