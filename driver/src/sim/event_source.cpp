#include "sim/event_source.h"

#include <cstring>

namespace brevoxa::driver {

namespace {

// What a source that does not split its work planned: its events, made.
class MadeEvents : public PlannedEvents {
public:
    std::vector<Event2D> events;
    std::vector<uint8_t> labels;

    size_t size() const override { return events.size(); }
    void fill(Event2D* out, uint8_t* outLabels) const override {
        if (events.empty()) return;
        std::memcpy(out, events.data(), events.size() * sizeof(Event2D));
        if (outLabels) std::memcpy(outLabels, labels.data(), labels.size());
    }
};

}  // namespace

std::unique_ptr<PlannedEvents> EventSource::plan(uint64_t fromUs, uint64_t toUs) {
    auto made = std::make_unique<MadeEvents>();
    produce(fromUs, toUs, made->events, &made->labels);
    made->labels.resize(made->events.size(), kLabelUnknown);
    return made;
}

}  // namespace brevoxa::driver
