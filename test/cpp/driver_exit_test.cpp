// Process exit with a camera streaming and recording, and nobody closing it:
// the driver stops the stream and finishes the recording on its way out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"

namespace {

using namespace brevoxa;
namespace sim = brevoxa_sim;

[[noreturn]] void streamRecordAndExit(const std::string& path) {
    sim::SimCameraSetup setup;
    setup.serial = "EXIT";
    setup.width = 200;
    setup.height = 100;
    setup.eventRate = 2e6;
    sim::setSimulatedCameras({setup});
    // Never destroyed, like a module state that outlives the process.
    static EvCameraService* service = new EvCameraService();
    static std::shared_ptr<ICamera> camera;
    camera = service->open("EXIT");
    static std::atomic<uint64_t> delivered{0};
    static std::atomic<uint64_t> lastUs{0};
    camera->addEventCallback([](Event2D* b, Event2D* e) {
        if (b == e) return;
        lastUs = (e - 1)->t;
        delivered += static_cast<uint64_t>(e - b);
    });
    if (!camera->start() || !camera->startRecording(path)) std::_Exit(3);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (delivered.load() < 50000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // What was delivered up to here must be in the file after exit.
    std::ofstream(path + ".last") << lastUs.load();
    std::exit(delivered.load() >= 50000 ? 0 : 4);
}

TEST(DriverExit, ExitWhileStreamingAndRecordingLeavesACompleteRecording) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs this body again in the child: the folder is
    // handed down through the environment so both sides use the same file.
    const char* handed = std::getenv("BREVOXA_EXIT_TEST_FOLDER");
    std::filesystem::path folder;
    if (handed) {
        folder = handed;
    } else {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brevoxa-exit-XXXXXX").string();
        folder = ::mkdtemp(tmpl.data());
        ::setenv("BREVOXA_EXIT_TEST_FOLDER", folder.c_str(), 1);
    }
    const std::string path = (folder / "exit.bvx").string();

    EXPECT_EXIT(streamRecordAndExit(path), ::testing::ExitedWithCode(0), "");

    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->isOpen());
    uint64_t count = 0, start = 0, read = 0;
    reader->getEventCount(count);
    reader->getStartTimestamp(start);
    EXPECT_GE(count, 10000u);
    reader->seek(start);
    while (!reader->atEnd()) {
        auto buffer = reader->readNext(50000);
        if (buffer) read += buffer->size();
    }
    EXPECT_EQ(read, count);
    uint64_t lastDelivered = 0, end = 0;
    std::ifstream(path + ".last") >> lastDelivered;
    reader->getEndTimestamp(end);
    EXPECT_GT(lastDelivered, 0u);
    EXPECT_GE(end, lastDelivered);
    ::unsetenv("BREVOXA_EXIT_TEST_FOLDER");
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
