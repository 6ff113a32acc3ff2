// AEDAT 2.0 writer: the inverse of the reader (aedat2_reader.cpp), which
// follows jAER's extractors. jAER mirrors x and counts y from the bottom,
// so the raw x is sizeX - 1 - column and the raw y sizeY - 1 - row.
// DVS128 (DVS128.java, class Extractor): x in bits 1-7, y in bits 8-14,
// bit 0 set for an OFF event, bit 15 a special (sync) event. DAVIS
// (DavisBaseCamera.java, DavisEventExtractor; masks of DavisChip.java): y
// in bits 22-30, x in bits 12-21, bit 11 set for ON, bits 11-10 = 01 an
// external-input event; bit 31 (APS/IMU) is never written.
#include "format/field/aedat2_writer.h"

#include <algorithm>
#include <ctime>

namespace brevoxa::format {

namespace {

struct Chip {
    uint16_t width, height;
    const char* className;
};

// The chip classes whose layout the reader knows, by sensor size.
constexpr Chip kChips[] = {
    {128, 128, "ch.unizh.ini.jaer.chip.retina.DVS128"},
    {240, 180, "eu.seebetter.ini.chips.davis.DAVIS240C"},
    {346, 260, "eu.seebetter.ini.chips.davis.Davis346B"},
    {640, 480, "eu.seebetter.ini.chips.davis.Davis640"},
};

std::string chipFor(uint16_t width, uint16_t height) {
    std::string sizes;
    for (const Chip& c : kChips) {
        if (c.width == width && c.height == height) return c.className;
        sizes += (sizes.empty() ? "" : ", ") + std::to_string(c.width) + " x " + std::to_string(c.height);
    }
    throw std::runtime_error("AEDAT 2.0 is written for jAER's chip classes, and none has a " + std::to_string(width) +
                             " x " + std::to_string(height) + " sensor (the sizes there are: " + sizes + ")");
}

constexpr uint64_t kStepLimit = uint64_t(1) << 31;

}  // namespace

Aedat2Writer::Aedat2Writer(const std::string& path, uint16_t width, uint16_t height)
    : chipClass_(chipFor(width, height)),
      width_(width),
      height_(height),
      dvs128_(width == 128 && height == 128),
      file_(path, "AEDAT 2.0") {
    const std::string header = std::string("#!AER-DAT2.0\r\n") +
                               "# This is a raw AE data file - do not edit\r\n"
                               "# Data format is int32 address, int32 timestamp (8 bytes total), repeated for each "
                               "event\r\n"
                               "# Timestamps tick: 1 us\r\n"
                               "# Written by brevoxa-native\r\n"
                               "# AEChip: " +
                               chipClass_ + "\r\n";
    file_.write(header.data(), header.size());
}

void Aedat2Writer::put(uint32_t address, uint64_t t) {
    if (!started_) {
        if (t >= kStepLimit)
            throw std::runtime_error("AEDAT 2.0 holds 32-bit timestamps: the first time must be below 2^31 us, not " +
                                     std::to_string(t) +
                                     " (times counted from the Unix epoch, as DV writes them, do not fit)");
        started_ = true;
    } else if (t < lastT_ || t - lastT_ >= kStepLimit) {
        throw std::runtime_error("AEDAT 2.0 records go forward in time by less than 2^31 us (" + std::to_string(t) +
                                 " after " + std::to_string(lastT_) + ")");
    }
    lastT_ = t;
    const uint32_t raw = uint32_t(t);
    const uint8_t bytes[8] = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address),
                              uint8_t(raw >> 24),     uint8_t(raw >> 16),     uint8_t(raw >> 8),     uint8_t(raw)};
    file_.write(bytes, 8);
}

void Aedat2Writer::flushTriggersUpTo(uint64_t t) {
    size_t k = 0;
    for (; k < triggers_.size() && triggers_[k].t <= t; ++k) put(dvs128_ ? 0x8000u : 0x400u, triggers_[k].t);
    triggers_.erase(triggers_.begin(), triggers_.begin() + std::ptrdiff_t(k));
}

void Aedat2Writer::addEvents(const Event2D* events, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Event2D& e = events[i];
        if (e.x >= width_ || e.y >= height_)
            throw std::runtime_error("AEDAT 2.0: event (" + std::to_string(e.x) + ", " + std::to_string(e.y) +
                                     ") lies outside the " + std::to_string(width_) + " x " + std::to_string(height_) +
                                     " sensor");
        if (!triggers_.empty()) flushTriggersUpTo(e.t);
        const uint32_t rawX = uint32_t(width_ - 1 - e.x), rawY = uint32_t(height_ - 1 - e.y);
        const uint32_t address =
            dvs128_ ? rawY << 8 | rawX << 1 | (e.p ? 0u : 1u) : rawY << 22 | rawX << 12 | (e.p ? 1u << 11 : 0u);
        put(address, e.t);
    }
}

void Aedat2Writer::addTrigger(const EventTriggerIn& trigger) {
    if (trigger.id != 0)
        throw std::runtime_error("AEDAT 2.0 holds trigger channel 0 (the external input), not " +
                                 std::to_string(trigger.id));
    if (!trigger.p) return;
    auto at = std::upper_bound(triggers_.begin(), triggers_.end(), trigger.t,
                               [](uint64_t t, const EventTriggerIn& x) { return t < x.t; });
    triggers_.insert(at, trigger);
}

void Aedat2Writer::finish() {
    if (!file_.isOpen()) return;
    flushTriggersUpTo(~uint64_t(0));
    file_.close();
}

}  // namespace brevoxa::format
