// The recordings section of the simulator control API: fixture recordings
// and the reader's process-wide fault table.
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "brevoxa_sim/sim.h"
#include "format/block_reader.h"
#include "format/own/format_writer.h"

namespace brevoxa_sim {

void writeFixtureRecording(const std::string& path, const FixtureRecording& recording) {
    brevoxa::format::FormatFileWriter writer(path, recording.width, recording.height, "brevoxa-sim fixture",
                                             recording.startUs, recording.endUs);
    writer.addEvents(recording.events.data(), recording.events.size());
    for (const EventTriggerIn& trigger : recording.triggers) writer.addTrigger(trigger);
    writer.finish(recording.withFooter);
}

namespace {

struct ReaderFault {
    uint64_t callsLeft;
    ReaderFaultKind kind;
    std::string message;
};

std::mutex g_faultMutex;
std::map<std::string, ReaderFault, std::less<>> g_faults;
std::atomic<bool> g_anyFault{false};

}  // namespace

void setReaderFault(const std::string& operation, uint64_t afterCalls, ReaderFaultKind kind,
                    const std::string& message) {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    if (kind == ReaderFaultKind::None)
        g_faults.erase(operation);
    else
        g_faults[operation] = ReaderFault{afterCalls, kind, message};
    g_anyFault.store(!g_faults.empty());
}

void clearReaderFaults() {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_faults.clear();
    g_anyFault.store(false);
}

}  // namespace brevoxa_sim

namespace brevoxa::format {

FaultAction consultReaderFault(const char* operation) {
    using namespace brevoxa_sim;
    if (!g_anyFault.load(std::memory_order_relaxed)) return FaultAction::Proceed;
    std::lock_guard<std::mutex> lock(g_faultMutex);
    auto it = g_faults.find(std::string_view(operation));
    if (it == g_faults.end()) return FaultAction::Proceed;
    ReaderFault& fault = it->second;
    if (fault.callsLeft > 0) {
        --fault.callsLeft;
        return FaultAction::Proceed;
    }
    if (fault.kind == ReaderFaultKind::Throw) throw std::runtime_error(fault.message);
    if (fault.kind == ReaderFaultKind::ThrowNonStandard) throw NonStandardFault{fault.message};
    if (fault.kind == ReaderFaultKind::NoAdvance && std::string_view(operation) == "readNext")
        return FaultAction::NoAdvance;
    return FaultAction::Proceed;
}

}  // namespace brevoxa::format
