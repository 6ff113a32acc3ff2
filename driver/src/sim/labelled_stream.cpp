// The labelled stream of the simulator control API: a device of its own and
// the producer a camera's SDK thread runs, driven on sensor time.
#include <functional>
#include <stdexcept>

#include "brevoxa_sim/sim.h"
#include "sdk/world.h"
#include "sim/stream_producer.h"

namespace brevoxa_sim {

using namespace brevoxa;
using namespace brevoxa::driver;

namespace {

constexpr uint64_t kBatchUs = 300;  // as a camera's SDK thread asks

// A number of the other kind becomes the declared one (an int for a float
// parameter, a whole float for an int one); other values stay as they are,
// for the tool to refuse.
ParamValue asDeclared(const ParamValue& value, int32_t type) {
    if (type == static_cast<int32_t>(ParamType::Float) && std::holds_alternative<int>(value))
        return static_cast<float>(std::get<int>(value));
    if (type == static_cast<int32_t>(ParamType::Int) && std::holds_alternative<float>(value)) {
        const float f = std::get<float>(value);
        if (f == static_cast<float>(static_cast<int>(f))) return static_cast<int>(f);
    }
    return value;
}

}  // namespace

struct LabelledStream::State {
    std::shared_ptr<SimDevice> device;
    std::unique_ptr<StreamProducer> producer;
    uint64_t nowUs = 0;
    std::vector<Event2D> batch;
    std::vector<EventTriggerIn> pulses;
    std::vector<uint8_t> labels, input;
};

LabelledStream::LabelledStream(const SimCameraSetup& camera) : state_(std::make_unique<State>()) {
    state_->device = makeSimDevice(camera);
    if (!state_->device) throw std::runtime_error("cannot open recording \"" + camera.replayPath + "\"");
    const SimCameraSetup& setup = state_->device->simSetup();
    state_->producer = std::make_unique<StreamProducer>(
        state_->device->settings(), StreamSetup{state_->device->width(), state_->device->height(), setup.eventRate,
                                                setup.replayPath, std::hash<std::string>{}(setup.serial)});
}

LabelledStream::~LabelledStream() = default;

uint16_t LabelledStream::width() const { return state_->device->width(); }
uint16_t LabelledStream::height() const { return state_->device->height(); }
uint64_t LabelledStream::nowUs() const { return state_->nowUs; }

std::vector<ToolInfo> LabelledStream::tools() const { return state_->device->toolInfos(); }

std::shared_ptr<CameraTool> LabelledStream::tool(ToolType type) const { return state_->device->tool(type); }

bool LabelledStream::setParam(const std::string& publicName, const ParamValue& value) {
    for (const ToolInfo& info : tools()) {
        auto found = tool(info.type);
        if (!found) continue;
        const std::string prefix = info.name + ".";
        if (publicName.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string bare = publicName.substr(prefix.size());
        for (const ParamDescriptor& d : found->descriptors())
            if (d.name == bare) return found->set(bare, asDeclared(value, static_cast<int32_t>(d.type)));
        auto basic = found->getParametersInfo();
        auto entry = basic.find(bare);
        if (entry == basic.end()) continue;
        const ParamValue v = asDeclared(value, entry->second.type);
        switch (v.index()) {
            case 0: return found->setIntParameter(bare, std::get<int>(v));
            case 1: return found->setFloatParameter(bare, std::get<float>(v));
            case 2: return found->setBoolParameter(bare, std::get<bool>(v));
            default: return found->setStringParameter(bare, std::get<std::string>(v));
        }
    }
    return false;
}

void LabelledStream::produce(uint64_t spanUs, std::vector<Event2D>& events, std::vector<EventLabel>& labels,
                             std::vector<EventLabel>* input) {
    State& s = *state_;
    events.clear();
    labels.clear();
    if (input) input->clear();
    const uint64_t endUs = s.nowUs + spanUs;
    while (s.nowUs < endUs) {
        const uint64_t toUs = std::min(endUs, s.nowUs + kBatchUs);
        s.producer->produce(s.nowUs, toUs, s.batch, s.pulses, &s.labels, input ? &s.input : nullptr);
        events.insert(events.end(), s.batch.begin(), s.batch.end());
        for (uint8_t label : s.labels) labels.push_back(static_cast<EventLabel>(label));
        if (input)
            for (uint8_t label : s.input) input->push_back(static_cast<EventLabel>(label));
        s.nowUs = toUs;
    }
}

}  // namespace brevoxa_sim
