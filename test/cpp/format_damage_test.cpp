// Damaged and hostile files: each either opens with whole blocks of what was
// written (a prefix, when cut) or is refused; reading never throws or
// crashes. And the reader fault table.
#include <gtest/gtest.h>

#include <limits>

#include "format/own/format_codec.h"
#include "format/own/format_writer.h"
#include "format_test_util.h"

using namespace format_test;
using brevoxa::EvFileReader;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// 60 events in blocks of 8, three triggers, with footer: under 1 KiB.
std::vector<Event2D> writeSmallRecording(const std::string& path, bool footer = true) {
    std::vector<Event2D> events;
    for (uint16_t i = 0; i < 60; ++i)
        events.push_back(Event2D{50 + i * 37u / 4, uint16_t(i % 64), uint16_t(i % 48), uint8_t(i % 2)});
    brevoxa::format::FormatFileWriter writer(path, 64, 48, "small", {}, {}, 8);
    writer.addEvents(events.data(), 30);
    writer.addTrigger({1, events[10].t, 1});
    writer.addEvents(events.data() + 30, 30);
    writer.addTrigger({0, events[40].t, 2});
    writer.addTrigger({1, events[59].t, 3});
    writer.finish(footer);
    return events;
}

bool isPrefix(const std::vector<Event2D>& part, const std::vector<Event2D>& whole) {
    if (part.size() > whole.size()) return false;
    for (size_t i = 0; i < part.size(); ++i)
        if (!sameEvent(part[i], whole[i])) return false;
    return true;
}

// The original less some whole blocks of it (blocks of 8 events, as written).
bool isBlocksOf(const std::vector<Event2D>& part, const std::vector<Event2D>& whole) {
    size_t at = 0;
    for (size_t i = 0; i < part.size(); i += 8) {
        while (at < whole.size() && !sameEvent(whole[at], part[i])) at += 8;
        if (at >= whole.size()) return false;
        for (size_t j = 0; j < 8 && i + j < part.size(); ++j)
            if (at + j >= whole.size() || !sameEvent(part[i + j], whole[at + j])) return false;
        at += 8;
    }
    return true;
}

// Either refused, or opened with whole blocks of the original (a prefix of
// it when asked), and then no read throws: damage is found at open, or when
// its block is first read, and the block is skipped; the event count is
// that of what reads give once every block has been read.
struct Outcome {
    bool opened = false;
    size_t events = 0;
};
Outcome probe(const std::string& path, const std::vector<Event2D>& original, bool prefix) {
    Outcome o;
    std::unique_ptr<EvFileReader> r;
    r = EvFileReader::createFileReader(path);
    if (!r || !r->isOpen()) return o;
    o.opened = true;
    try {
        uint64_t count = 0, start = 0;
        r->getStartTimestamp(start);
        auto all = r->readWindow(0, kMax);
        r->getEventCount(count);
        if (prefix) {
            EXPECT_TRUE(isPrefix(*all, original));
        } else {
            EXPECT_TRUE(isBlocksOf(*all, original));
        }
        EXPECT_EQ(all->size(), count);
        size_t triggers = 0;
        r->addTriggerInCallback([&](const EventTriggerIn&) { ++triggers; });
        r->seek(start);
        std::vector<Event2D> seq = readAllSequential(*r, 7, 100000);
        EXPECT_TRUE(sameEvents(seq, *all));
        EXPECT_LE(triggers, 3u);
        o.events = all->size();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "a read after open threw: " << e.what();
    }
    return o;
}

TEST(FormatDamage, TruncationAtEveryByteKeepsTheCompleteBlocks) {
    TempDir dir;
    const std::string good = dir.file("good.bvx"), cut = dir.file("cut.bvx");
    std::vector<Event2D> events = writeSmallRecording(good);
    std::vector<uint8_t> bytes = readBytes(good);
    ASSERT_LT(bytes.size(), 2000u);
    size_t lastCount = 0;
    for (size_t n = 0; n <= bytes.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        writeBytes(cut, bytes, n);
        Outcome o = probe(cut, events, true);
        if (!o.opened) {
            EXPECT_LT(n, 49u);  // only a cut inside the header (49 bytes) is refused
            continue;
        }
        EXPECT_GE(o.events, lastCount);  // a longer file never recovers less
        lastCount = o.events;
    }
    EXPECT_EQ(lastCount, events.size());
    // Without footer, the file just before its footer recovers everything.
    writeSmallRecording(cut, false);
    EXPECT_EQ(probe(cut, events, true).events, events.size());
}

TEST(FormatDamage, RandomBitFlipsAreRefusedOrReadAsWholeBlocks) {
    TempDir dir;
    const std::string good = dir.file("good.bvx"), bad = dir.file("bad.bvx");
    for (bool footer : {true, false}) {
        std::vector<Event2D> events = writeSmallRecording(good, footer);
        std::vector<uint8_t> bytes = readBytes(good);
        std::mt19937_64 rng(footer ? 11 : 12);
        size_t opened = 0;
        for (int trial = 0; trial < 1500; ++trial) {
            std::vector<uint8_t> damaged = bytes;
            int flips = 1 + int(rng() % 3);
            for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= uint8_t(1u << (rng() % 8));
            writeBytes(bad, damaged, damaged.size());
            testing::internal::CaptureStderr();  // the damage reports
            Outcome o = probe(bad, events, false);
            testing::internal::GetCapturedStderr();
            opened += o.opened;
        }
        EXPECT_GT(opened, 0u);
    }
}

TEST(FormatDamage, WhatIsNotARecordingIsRefused) {
    TempDir dir;
    std::vector<uint8_t> good = readBytes((writeSmallRecording(dir.file("g.bvx")), dir.file("g.bvx")));
    std::vector<uint8_t> newerMajor = good;
    brevoxa::format::putU16(newerMajor.data() + 8, 2);
    uint32_t n = brevoxa::format::getU32(newerMajor.data() + 20);
    brevoxa::format::putU32(newerMajor.data() + 40 + n, brevoxa::format::crc32c(newerMajor.data(), 40 + n));
    std::string text = "this is a text file, not a recording\n";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"text", std::vector<uint8_t>(text.begin(), text.end())},
        {"magic_only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"newer_major_version", newerMajor},
        {"zeros", std::vector<uint8_t>(4096, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        writeBytes(path, c.bytes, c.bytes.size());
        EXPECT_FALSE(EvFileReader::createFileReader(path));
    }
    EXPECT_FALSE(EvFileReader::createFileReader(dir.path.string()));  // a directory
    EXPECT_FALSE(EvFileReader::createFileReader(dir.file("missing.bvx")));
    EXPECT_FALSE(EvFileReader::createFileReader(""));
}

class ReaderFaults : public ::testing::Test {
protected:
    void SetUp() override { writeSmallRecording(path); }
    void TearDown() override { brevoxa_sim::clearReaderFaults(); }
    TempDir dir;
    std::string path = dir.file("r.bvx");
};

TEST_F(ReaderFaults, OperationThrowsAfterTheGivenCallsCountedOverAllReaders) {
    auto a = EvFileReader::createFileReader(path);
    auto b = EvFileReader::createFileReader(path);
    ASSERT_TRUE(a && b);
    brevoxa_sim::setReaderFault("readWindow", 2, brevoxa_sim::ReaderFaultKind::Throw, "disk on fire");
    EXPECT_NO_THROW(a->readWindow(0, 100));
    EXPECT_NO_THROW(b->readWindow(0, 100));
    for (int i = 0; i < 2; ++i) {  // and it stays failing
        try {
            a->readWindow(0, 100);
            FAIL() << "expected the fault";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "disk on fire");
        }
    }
    EXPECT_NO_THROW(a->readNext(10));  // other operations are unaffected
    brevoxa_sim::setReaderFault("readWindow", 0, brevoxa_sim::ReaderFaultKind::None);
    EXPECT_NO_THROW(b->readWindow(0, 100));
}

TEST_F(ReaderFaults, EveryOperationCanBeMadeToThrow) {
    auto r = EvFileReader::createFileReader(path);
    ASSERT_TRUE(r);
    uint64_t v = 0;
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"isOpen", [&] { r->isOpen(); }},
        {"getStartTimestamp", [&] { r->getStartTimestamp(v); }},
        {"getEndTimestamp", [&] { r->getEndTimestamp(v); }},
        {"getEventCount", [&] { r->getEventCount(v); }},
        {"atEnd", [&] { r->atEnd(); }},
        {"seek", [&] { r->seek(0); }},
        {"currentTimestamp", [&] { r->currentTimestamp(); }},
        {"readNext", [&] { r->readNext(10); }},
        {"readWindow", [&] { r->readWindow(0, 10); }},
        {"addTriggerInCallback", [&] { r->addTriggerInCallback([](const EventTriggerIn&) {}); }},
        {"removeTriggerInCallback", [&] { r->removeTriggerInCallback(1); }},
        {"getWidth", [&] { r->getWidth(); }},
        {"getHeight", [&] { r->getHeight(); }},
        {"createFileReader", [&] { EvFileReader::createFileReader(path); }},
    };
    for (const auto& [name, call] : ops) {
        SCOPED_TRACE(name);
        brevoxa_sim::setReaderFault(name, 0, brevoxa_sim::ReaderFaultKind::Throw, name);
        EXPECT_THROW(call(), std::runtime_error);
        brevoxa_sim::clearReaderFaults();
        EXPECT_NO_THROW(call());
    }
}

TEST_F(ReaderFaults, NoAdvanceLeavesThePositionAndReturnsNothing) {
    auto r = EvFileReader::createFileReader(path);
    ASSERT_TRUE(r);
    uint64_t before = r->currentTimestamp();
    brevoxa_sim::setReaderFault("readNext", 1, brevoxa_sim::ReaderFaultKind::NoAdvance);
    EXPECT_FALSE(r->readNext(100)->empty());
    uint64_t after = r->currentTimestamp();
    EXPECT_EQ(after, before + 100);
    for (int i = 0; i < 3; ++i) {
        auto got = r->readNext(1000);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
        EXPECT_EQ(r->currentTimestamp(), after);
    }
}

}  // namespace
