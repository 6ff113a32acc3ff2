// Recordings that cannot go on, and paths that are not plain files: the
// writer stops at the failure, says so once, keeps the reason for
// stopRecording and leaves a readable prefix; readers and writers refuse a
// FIFO, a directory, a device, a socket or a path with a NUL byte at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "brevoxa/brevoxa.h"
#include "brevoxa_sim/sim.h"
#include "recording_test_util.h"

namespace {

using namespace brevoxa;
namespace sim = brevoxa_sim;
using recording_test::readAll;
using recording_test::TempFolder;

constexpr const char* kSerial = "REC-FAULT";
constexpr uint16_t kWidth = 640, kHeight = 480;

class RecordingFaults : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clearFaults();
        sim::setSimulatedCameras({});
        sim::ScriptedCameraSetup setup;
        setup.serial = kSerial;
        setup.width = kWidth;
        setup.height = kHeight;
        sim::attachScriptedCamera(setup);
        camera = service.open(kSerial);
        ASSERT_TRUE(camera);
    }
    void TearDown() override {
        camera.reset();
        sim::resetWorld();
    }

    // Delivers `batches` batches of spread-out events in time order and
    // keeps them, so that a file can be compared with what was sent.
    void deliver(int batches, size_t perBatch = 50000) {
        for (int b = 0; b < batches; ++b) {
            std::vector<Event2D> batch(perBatch);
            for (Event2D& e : batch) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                e.t = nextUs++;
                e.x = uint16_t((seed >> 20) % kWidth);
                e.y = uint16_t((seed >> 40) % kHeight);
                e.p = uint8_t((seed >> 60) & 1);
            }
            sim::deliverBatch(kSerial, batch);
            sent.insert(sent.end(), batch.begin(), batch.end());
        }
    }

    // What stopRecording throws, or "" when it returns.
    std::string stopRecordingError() {
        try {
            camera->stopRecording();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // The file holds the first events sent, in order and unchanged.
    void expectPrefixOfSent(const std::string& path) {
        recording_test::Contents c = readAll(path);
        ASSERT_TRUE(c.opened) << path << " does not open";
        EXPECT_EQ(c.declaredCount, c.events.size());
        ASSERT_LE(c.events.size(), sent.size());
        for (size_t i = 0; i < c.events.size(); ++i) {
            const Event2D &a = c.events[i], &b = sent[i];
            ASSERT_TRUE(a.t == b.t && a.x == b.x && a.y == b.y && a.p == b.p) << "event " << i << " differs";
        }
    }

    EvCameraService service;
    std::shared_ptr<ICamera> camera;
    std::vector<Event2D> sent;
    uint64_t nextUs = 1000;
    uint64_t seed = 7;
};

size_t countLines(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

// Lowers the process's file-size limit, with SIGXFSZ ignored so that a write
// past it fails with EFBIG instead of ending the process; restores both.
struct FileSizeLimit {
    rlimit before{};
    struct sigaction signalBefore {};
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &signalBefore);
        rlimit lower = before;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::sigaction(SIGXFSZ, &signalBefore, nullptr);
    }
};

TEST_F(RecordingFaults, FileSizeLimitStopsTheRecordingAndStopRecordingThrowsWhy) {
    TempFolder folder;
    const std::string path = folder.file("limited.brec");
    constexpr rlim_t kLimit = 1 << 20;
    std::string stderrText, error;
    {
        FileSizeLimit limit(kLimit);
        ASSERT_TRUE(camera->startRecording(path));
        testing::internal::CaptureStderr();
        deliver(40);  // 2 M events, several MB
        error = stopRecordingError();
        stderrText = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_EQ(countLines(stderrText, "brevoxa driver: recording stopped: " + error + "\n"), 1u) << stderrText;
    EXPECT_EQ(countLines(stderrText, "\n"), 1u) << stderrText;
    // Reported once: the recording has ended.
    EXPECT_TRUE(camera->stopRecording());
    EXPECT_LE(std::filesystem::file_size(path), kLimit);
    expectPrefixOfSent(path);
    EXPECT_GT(readAll(path).events.size(), 32768u);
}

// Waits until the writer has put at least `bytes` into the file.
bool waitForSize(const std::string& path, uintmax_t bytes) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (std::filesystem::file_size(path, ec) < bytes || ec) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits until the file holds at least `bytes` and has not grown for a second.
bool waitForStableSize(const std::string& path, uintmax_t bytes) {
    if (!waitForSize(path, bytes)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uintmax_t size = std::filesystem::file_size(path);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < std::chrono::seconds(1)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uintmax_t now = std::filesystem::file_size(path);
        if (now != size) {
            size = now;
            since = std::chrono::steady_clock::now();
        }
    }
    return true;
}

TEST_F(RecordingFaults, FileTruncatedFromOutsideIsNotWrittenPastItsEnd) {
    TempFolder folder;
    const std::string path = folder.file("truncated.brec");
    ASSERT_TRUE(camera->startRecording(path));
    // Whole blocks only, so that nothing is left to write once they are on
    // disk and the truncation below cannot meet a write under way.
    deliver(1, 4 * 32768);
    ASSERT_TRUE(waitForStableSize(path, 200000));
    const uintmax_t cut = std::filesystem::file_size(path) / 2;
    ASSERT_EQ(::truncate(path.c_str(), off_t(cut)), 0);
    testing::internal::CaptureStderr();
    deliver(3);
    const std::string error = stopRecordingError();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("changed from outside"), std::string::npos) << error;
    EXPECT_EQ(countLines(stderrText, "recording stopped"), 1u) << stderrText;
    // Nothing written at the old offset: no hole, the prefix still reads.
    EXPECT_EQ(std::filesystem::file_size(path), cut);
    expectPrefixOfSent(path);
}

TEST_F(RecordingFaults, FolderRemovedWhileRecording) {
    TempFolder folder;
    std::filesystem::create_directory(folder.path / "sub");
    const std::string path = folder.file("sub/removed.brec");
    ASSERT_TRUE(camera->startRecording(path));
    deliver(2);
    ASSERT_TRUE(waitForSize(path, 100000));
    std::filesystem::remove_all(folder.path / "sub");
    testing::internal::CaptureStderr();
    deliver(2);
    const std::string error = stopRecordingError();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
    EXPECT_EQ(countLines(stderrText, "recording stopped"), 1u) << stderrText;
}

TEST_F(RecordingFaults, RemovalIsFoundAtStopEvenWithNothingMoreToWrite) {
    TempFolder folder;
    const std::string path = folder.file("idle.brec");
    ASSERT_TRUE(camera->startRecording(path));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    testing::internal::CaptureStderr();
    const std::string error = stopRecordingError();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
    EXPECT_EQ(countLines(stderrText, "recording stopped"), 1u) << stderrText;
}

// ------------------------------------------------------------ paths

struct PathCase {
    const char* name;
    // Makes the path to try inside the folder and returns it.
    std::function<std::string(const TempFolder&)> make;
};

std::string makeFifo(const TempFolder& f) {
    std::string p = f.file("fifo");
    EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
    return p;
}

std::string makeSocket(const TempFolder& f) {
    std::string p = f.file("sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << p;
    ::close(fd);  // the socket file stays
    return p;
}

// A valid recording named by the part before the NUL byte.
std::string makeNulPath(const TempFolder& f) {
    sim::FixtureRecording r;
    r.events = {{10, 1, 1, 1}, {20, 2, 2, 0}};
    sim::writeFixtureRecording(f.file("victim.brec"), r);
    return f.file("victim.brec") + std::string(1, '\0') + ".safe";
}

const PathCase kPathCases[] = {
    {"fifo", makeFifo},
    {"directory",
     [](const TempFolder& f) {
         std::filesystem::create_directory(f.path / "dir");
         return f.file("dir");
     }},
    {"device", [](const TempFolder&) { return std::string("/dev/null"); }},
    {"socket", makeSocket},
    {"nul byte", makeNulPath},
};

// Runs call on its own thread; a call still blocked after the patience is
// released by opening the FIFO's other end (O_RDWR never blocks on Linux),
// so that the test fails instead of hanging.
template <typename Result>
Result withinPatience(const std::function<Result()>& call, const std::string& path, bool& blocked) {
    auto future = std::async(std::launch::async, call);
    blocked = future.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    int fd = -1;
    if (blocked) fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    Result result = future.get();
    if (fd >= 0) ::close(fd);
    return result;
}

TEST_F(RecordingFaults, ReaderRefusesWhatIsNotAPlainFileAtOnce) {
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = c.make(folder);
        bool blocked = false;
        bool opened =
            withinPatience<bool>([&] { return EvFileReader::createFileReader(path) != nullptr; }, path, blocked);
        EXPECT_FALSE(blocked);
        EXPECT_FALSE(opened);
    }
}

TEST_F(RecordingFaults, RecordingToWhatIsNotAPlainFileIsRefusedWithOneLine) {
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = c.make(folder);
        bool blocked = false;
        testing::internal::CaptureStderr();
        bool accepted = withinPatience<bool>([&] { return camera->startRecording(path); }, path, blocked);
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(blocked);
        EXPECT_FALSE(accepted);
        EXPECT_EQ(countLines(stderrText, "\n"), 1u) << stderrText;
        EXPECT_NE(stderrText.find("brevoxa driver: cannot create recording"), std::string::npos) << stderrText;
        if (accepted) camera->stopRecording();
    }
}

TEST_F(RecordingFaults, NulBytePathNeitherTruncatesNorCreatesTheShorterPath) {
    TempFolder folder;
    const std::string victim = makeNulPath(folder);
    const std::string shorter = folder.file("victim.brec");
    const uintmax_t size = std::filesystem::file_size(shorter);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(camera->startRecording(victim));
    EXPECT_FALSE(camera->startRecording(folder.file("fresh.brec") + std::string(1, '\0') + "x"));
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::file_size(shorter), size);
    EXPECT_FALSE(std::filesystem::exists(folder.file("fresh.brec")));
    // The message shows the whole path, the NUL byte as \0.
    EXPECT_NE(stderrText.find("victim.brec\\0.safe: the path contains a NUL byte"), std::string::npos) << stderrText;
}

}  // namespace
