// AEDAT 4.0 reader entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "brevoxa/file_reader.h"
#include "format/format_index.h"

std::unique_ptr<brevoxa::EvFileReader> openAedat4Reader(std::unique_ptr<brevoxa::format::ByteSource> source, std::string& error);
bool looksLikeAedat4(const uint8_t* head, size_t n);
