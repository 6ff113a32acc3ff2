// The trigger callbacks of a recording reader: registered by id, and run
// for the pulses a sequential read met once the read is done.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "brevoxa/file_reader.h"

namespace brevoxa::format {

class TriggerCallbacks {
public:
    uint32_t add(TriggerInCallback callback) {
        const uint32_t id = nextId_++;
        if (nextId_ == 0) nextId_ = 1;
        callbacks_.emplace_back(id, std::move(callback));
        return id;
    }

    bool remove(uint32_t id) {
        auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [id](const auto& c) { return c.first == id; });
        if (it == callbacks_.end()) return false;
        callbacks_.erase(it);
        return true;
    }

    bool empty() const { return callbacks_.empty(); }

    // Every callback for each pulse, in order, then pending is emptied. A
    // callback may remove callbacks (itself too): the run works on a copy
    // and skips the ones removed meanwhile.
    void fire(std::vector<EventTriggerIn>& pending) {
        if (pending.empty()) return;
        const auto callbacks = callbacks_;
        for (const EventTriggerIn& t : pending) {
            for (const auto& [id, fn] : callbacks) {
                const bool registered = std::any_of(callbacks_.begin(), callbacks_.end(),
                                                    [id = id](const auto& c) { return c.first == id; });
                if (registered && fn) fn(t);
            }
        }
        pending.clear();
    }

private:
    std::vector<std::pair<uint32_t, TriggerInCallback>> callbacks_;
    uint32_t nextId_ = 1;
};

}  // namespace brevoxa::format
