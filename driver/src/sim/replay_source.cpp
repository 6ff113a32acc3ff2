// Streams a recording as if live, looping at its end.
#include <algorithm>

#include "brevoxa/file_reader.h"
#include "sim/event_source.h"

namespace brevoxa::driver {

namespace {

class ReplaySource : public EventSource {
public:
    explicit ReplaySource(std::unique_ptr<EvFileReader> reader) : reader_(std::move(reader)) {
        reader_->getStartTimestamp(startUs_);
        reader_->seek(startUs_);
        reader_->addTriggerInCallback([this](const EventTriggerIn& trigger) {
            if (trigger.t < startUs_) return;
            EventTriggerIn moved = trigger;
            moved.t = trigger.t - startUs_ + offsetUs_;
            triggers_.push_back(moved);
        });
    }

    void takeTriggers(std::vector<EventTriggerIn>& out) override {
        out.insert(out.end(), triggers_.begin(), triggers_.end());
        triggers_.clear();
    }

    void produce(uint64_t fromUs, uint64_t toUs, std::vector<Event2D>& out, std::vector<uint8_t>* labels) override {
        const size_t before = out.size();
        if (reader_->atEnd()) {
            // Next lap: the recording's start lands at the current stream time.
            reader_->seek(startUs_);
            offsetUs_ = fromUs;
            if (reader_->atEnd()) return;
        }
        EventBuffer events = reader_->readNext(toUs - fromUs);
        if (!events) return;
        for (const Event2D& e : *events) {
            Event2D moved = e;
            moved.t = e.t - std::min(e.t, startUs_) + offsetUs_;
            // Times stay inside the batch and never go back.
            moved.t = std::clamp(moved.t, std::max(fromUs, lastUs_), toUs - 1);
            lastUs_ = moved.t;
            out.push_back(moved);
        }
        if (labels) labels->resize(labels->size() + out.size() - before, kLabelUnknown);
    }

private:
    std::unique_ptr<EvFileReader> reader_;
    uint64_t startUs_ = 0;
    uint64_t offsetUs_ = 0;
    uint64_t lastUs_ = 0;
    std::vector<EventTriggerIn> triggers_;
};

}  // namespace

std::unique_ptr<EventSource> makeReplaySource(const std::string& path) {
    auto reader = EvFileReader::createFileReader(path);
    if (!reader || !reader->isOpen()) return nullptr;
    return std::make_unique<ReplaySource>(std::move(reader));
}

}  // namespace brevoxa::driver
