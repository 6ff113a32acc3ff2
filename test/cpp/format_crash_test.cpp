// A recording process killed with SIGKILL leaves a file that opens with the
// events written before the kill. The recording runs in a fresh child
// process (this binary re-executed with a filter), so no lock or thread of
// this process leaks into it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "brevoxa/camera.h"
#include "format/own/recording_writer.h"
#include "format_test_util.h"

using namespace format_test;
using brevoxa::EvFileReader;

namespace {

Event2D nthEvent(uint64_t n) {
    return Event2D{n / 8, uint16_t(n * 7 % 1280), uint16_t(n * 13 % 720), uint8_t(n % 3 == 0)};
}

const char* childPath() { return std::getenv("BREVOXA_FORMAT_CRASH_PATH"); }
int childPipe() { return std::atoi(std::getenv("BREVOXA_FORMAT_CRASH_FD")); }

// Children: run only when re-executed by the parent tests below.
TEST(FormatCrashChild, WriterRecordsUntilKilled) {
    if (!childPath() || std::string(std::getenv("BREVOXA_FORMAT_CRASH_MODE")) != "writer") GTEST_SKIP();
    brevoxa::driver::RecordingWriter writer(childPath(), 1280, 720, "crash test");
    std::vector<Event2D> batch(1000);
    uint64_t reported = 0;
    for (uint64_t n = 0;;) {
        for (Event2D& e : batch) e = nthEvent(n++);
        writer.addEvents(batch.data(), batch.data() + batch.size());
        uint64_t written = writer.eventsWritten();
        if (written != reported) {
            reported = written;
            if (::write(childPipe(), &written, sizeof written) != sizeof written) std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(FormatCrashChild, CameraRecordsUntilKilled) {
    if (!childPath() || std::string(std::getenv("BREVOXA_FORMAT_CRASH_MODE")) != "camera") GTEST_SKIP();
    brevoxa::EvCameraService service;
    auto cameras = service.listCameras();
    ASSERT_FALSE(cameras.empty());
    auto camera = service.open(cameras[0].serial);
    ASSERT_TRUE(camera);
    camera->addEventCallback([](Event2D*, Event2D*) {});
    ASSERT_TRUE(camera->startRecording(childPath()));
    ASSERT_TRUE(camera->start());
    uint64_t ready = 1;
    if (::write(childPipe(), &ready, sizeof ready) != sizeof ready) std::_Exit(3);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Re-executes this binary running one child test; returns its pid and the
// read end of its report pipe.
pid_t spawnChild(const char* test, const char* mode, const std::string& path, int& readFd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("BREVOXA_FORMAT_CRASH_PATH", path.c_str(), 1);
        ::setenv("BREVOXA_FORMAT_CRASH_FD", std::to_string(fds[1]).c_str(), 1);
        ::setenv("BREVOXA_FORMAT_CRASH_MODE", mode, 1);
        std::string filter = std::string("--gtest_filter=") + test;
        ::execl("/proc/self/exe", "driver_tests", filter.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    readFd = fds[0];
    return pid;
}

void killChild(pid_t pid, int fd) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(FormatCrash, KilledWriterLeavesEveryBlockWrittenBeforeTheKill) {
    TempDir dir;
    const std::string path = dir.file("killed.bvx");
    int fd = -1;
    pid_t pid = spawnChild("FormatCrashChild.WriterRecordsUntilKilled", "writer", path, fd);
    ASSERT_GT(pid, 0);
    uint64_t written = 0, value = 0;
    while (written < 200000 && ::read(fd, &value, sizeof value) == sizeof value) written = value;
    killChild(pid, fd);
    ASSERT_GE(written, 200000u) << "the child stopped reporting";

    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    uint64_t count = 0;
    reader->getEventCount(count);
    EXPECT_GE(count, written);
    auto all = reader->readWindow(0, ~uint64_t(0));
    ASSERT_EQ(all->size(), count);
    for (uint64_t n = 0; n < count; ++n) ASSERT_TRUE(sameEvent((*all)[n], nthEvent(n))) << "event " << n;
}

TEST(FormatCrash, KilledCameraRecordingOpensWithItsEvents) {
    TempDir dir;
    const std::string path = dir.file("camera.bvx");
    int fd = -1;
    pid_t pid = spawnChild("FormatCrashChild.CameraRecordsUntilKilled", "camera", path, fd);
    ASSERT_GT(pid, 0);
    uint64_t ready = 0;
    ASSERT_EQ(::read(fd, &ready, sizeof ready), ssize_t(sizeof ready));
    // Wait (generously) until a few blocks have reached the file.
    struct stat st {};
    for (int i = 0; i < 3000 && !(::stat(path.c_str(), &st) == 0 && st.st_size > 400000); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    killChild(pid, fd);
    ASSERT_GT(st.st_size, 400000) << "the camera wrote too little";

    auto reader = EvFileReader::createFileReader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->getWidth(), 1280);
    EXPECT_EQ(reader->getHeight(), 720);
    uint64_t count = 0;
    reader->getEventCount(count);
    auto all = reader->readWindow(0, ~uint64_t(0));
    ASSERT_GT(count, 0u);
    ASSERT_EQ(all->size(), count);
    for (size_t i = 1; i < all->size(); ++i) ASSERT_LE((*all)[i - 1].t, (*all)[i].t);
    for (const Event2D& e : *all) ASSERT_TRUE(e.x < 1280 && e.y < 720);
}

}  // namespace
