// Shared by the recording suites: a temporary folder and a full read of a
// recording (finished or still being written) through the public reader.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brevoxa/brevoxa.h"

namespace recording_test {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brevoxa-rec-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

struct Contents {
    bool opened = false;
    uint64_t declaredCount = 0;  // what the reader reports before reading
    std::vector<brevoxa::Event2D> events;
    std::vector<brevoxa::EventTriggerIn> triggers;
};

inline Contents readAll(const std::string& path) {
    Contents out;
    auto reader = brevoxa::EvFileReader::createFileReader(path);
    if (!reader || !reader->isOpen()) return out;
    out.opened = true;
    reader->getEventCount(out.declaredCount);
    reader->addTriggerInCallback([&out](const brevoxa::EventTriggerIn& t) { out.triggers.push_back(t); });
    uint64_t start = 0;
    reader->getStartTimestamp(start);
    reader->seek(start);
    while (!reader->atEnd()) {
        auto buffer = reader->readNext(10000);
        if (buffer) out.events.insert(out.events.end(), buffer->begin(), buffer->end());
    }
    return out;
}

}  // namespace recording_test
