// Stand-in until the AEDAT 4.0 reader lands: recognises the version line,
// reads nothing.
#include "format/aedat4_reader.h"

#include <cstring>

std::unique_ptr<brevoxa::EvFileReader> openAedat4Reader(std::unique_ptr<brevoxa::format::ByteSource>, std::string& error) {
    error = "AEDAT 4.0 reading is not built yet";
    return nullptr;
}

bool looksLikeAedat4(const uint8_t* head, size_t n) {
    static const char kLine[] = "#!AER-DAT4.0";
    return n >= sizeof kLine - 1 && std::memcmp(head, kLine, sizeof kLine - 1) == 0;
}
