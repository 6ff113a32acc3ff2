// Format detection and dispatch.
#include "format/recording_open.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "format/block_reader.h"
#include "format/field/aedat2_reader.h"
#include "format/field/aedat3_reader.h"
#include "format/field/aedat4_reader.h"
#include "format/field/hdf5_reader.h"
#include "format/field/import_reader.h"
#include "format/field/nmnist_reader.h"
#include "format/field/numpy_reader.h"
#include "format/field/text_reader.h"
#include "format/own/format_codec.h"
#include "format/own/format_reader.h"

namespace brevoxa {
namespace format {

namespace {

// What a clone without git-lfs holds in place of a large file.
constexpr char kLfsPointer[] = "version https://git-lfs.github.com/spec/";

std::string lfsPointerError(const uint8_t* head, size_t n) {
    std::string error = "a Git LFS pointer, not the recording: run \"git lfs pull\" in its repository to fetch it";
    const char* text = reinterpret_cast<const char*>(head);
    for (size_t i = 0; i + 6 < n; ++i) {
        if ((i == 0 || text[i - 1] == '\n') && std::memcmp(text + i, "size ", 5) == 0) {
            size_t end = i + 5;
            while (end < n && text[end] >= '0' && text[end] <= '9' && end - i < 25) ++end;
            if (end > i + 5) error += " (" + std::string(text + i + 5, end - i - 5) + " bytes)";
            break;
        }
    }
    return error;
}

}  // namespace

OpenedRecording openRecordingSource(std::unique_ptr<ByteSource> source, std::string& error, const OpenOptions& options,
                                    const std::string& name) {
    OpenedRecording opened;
    // An import opened again unchanged with the same options takes the scan
    // kept from its last open.
    const ImportScanScope keptScans(*source, name,
                                    options.chip + '|' + std::to_string(options.sensorWidth) + 'x' +
                                        std::to_string(options.sensorHeight) + '|' +
                                        std::to_string(int(options.timeUnit)) + '|' + options.columns);
    uint8_t head[4096];
    const size_t n = size_t(std::min<uint64_t>(sizeof head, source->size()));
    if (n > 0 && !source->readAt(0, head, n)) {
        error = "cannot read the file's first bytes";
        return opened;
    }
    auto take = [&opened](ImportOpened imported) {
        opened.reader = std::move(imported.reader);
        opened.indexState = std::move(imported.indexState);
        opened.notes = std::move(imported.notes);
        opened.hasSpan = imported.anyRecord;
        opened.spanStartUs = imported.minTime;
        opened.spanEndUs = imported.maxTime;
    };
    if (n == 0) {
        error = "the file is empty";
    } else if (n >= sizeof kFileMagic && std::memcmp(head, kFileMagic, sizeof kFileMagic) == 0) {
        opened.format = "brevoxa";
        // A damaged block found when read has no caller to tell but stderr.
        auto report = [name](const std::string& note) {
            std::fprintf(stderr, "brevoxa driver: recording %s: %s, found when read\n", name.c_str(), note.c_str());
        };
        opened.reader = openRecordingReader(std::move(source), error, &opened.notes, &opened.indexState, 0, report);
        if (!opened.reader) error = "brevoxa recording: " + error;  // as the importers name theirs
        if (opened.reader) opened.hasSpan = recordingTimeSpan(*opened.reader, opened.spanStartUs, opened.spanEndUs);
    } else if (looksLikeAedat4(head, n)) {
        opened.format = "aedat4";
        opened.reader = openAedat4Reader(std::move(source), error);
        if (const Aedat4Summary* summary = opened.reader ? aedat4Summary(*opened.reader) : nullptr) {
            opened.hasSpan = summary->anyRecord;
            opened.spanStartUs = summary->minTime;
            opened.spanEndUs = summary->maxTime;
            opened.indexState = summary->tableUsed      ? "file data table"
                                : summary->tableIgnored ? "file data table ignored (" + summary->tableNote +
                                                              "), index rebuilt from the packets"
                                                        : "packets walked at open (no usable data table)";
            const uint64_t skipped = summary->otherPackets;
            auto note = [&opened](std::string text) {
                opened.indexState += "; " + text;
                opened.notes.push_back(std::move(text));
            };
            if (summary->tableIgnored)
                opened.notes.push_back("file data table ignored (" + summary->tableNote +
                                       "), index rebuilt from the packets");
            if (skipped) note(std::to_string(skipped) + " packets of other streams skipped");
            if (summary->skippedFrames)
                note(std::to_string(summary->skippedFrames) + " frame" + (summary->skippedFrames == 1 ? "" : "s") +
                     " skipped (first at " + summary->firstFrameSkip + ")");
            if (summary->damagedPackets)
                note(std::to_string(summary->damagedPackets) + " damaged packet" +
                     (summary->damagedPackets == 1 ? "" : "s") + " skipped (first at " + summary->firstDamage + ")");
            if (summary->outsideSensor)
                note(std::to_string(summary->outsideSensor) + " events outside the " + std::to_string(summary->width) +
                     " x " + std::to_string(summary->height) + " sensor skipped");
            if (summary->droppedTailBytes) {
                opened.notes.push_back("torn last packet dropped (" + std::to_string(summary->droppedTailBytes) +
                                       " bytes)");
                opened.indexState += "; torn last packet dropped";
            }
        }
    } else if (looksLikeAedat3(head, n)) {
        opened.format = "aedat3";
        take(openAedat3Reader(std::move(source), error));
    } else if (looksLikeAedat2(head, n)) {
        opened.format = "aedat2";
        take(openAedat2Reader(std::move(source), error,
                              Aedat2Assumed{options.chip, options.sensorWidth, options.sensorHeight}));
    } else if (n >= 9 && std::memcmp(head, "#!AER-DAT", 9) == 0) {
        const char* end = static_cast<const char*>(std::memchr(head, '\r', std::min<size_t>(n, 20)));
        std::string version(reinterpret_cast<const char*>(head) + 9,
                            end ? end : reinterpret_cast<const char*>(head) + std::min<size_t>(n, 12));
        error = "AEDAT " + version + " is not read (AEDAT 2.0, 3.1 and 4.0 are)";
    } else if (n >= sizeof kLfsPointer - 1 && std::memcmp(head, kLfsPointer, sizeof kLfsPointer - 1) == 0) {
        error = lfsPointerError(head, n);
    } else if (looksLikeNpy(head, n)) {
        opened.format = "npy";
        take(openNpyReader(std::move(source), error,
                           NumpyOptions{options.columns, options.sensorWidth, options.sensorHeight}));
    } else if (looksLikeZip(head, n)) {
        opened.format = "npz";
        take(openNpzReader(std::move(source), error,
                           NumpyOptions{options.columns, options.sensorWidth, options.sensorHeight}));
    } else if (looksLikeHdf5(*source, head, n)) {
        opened.format = "hdf5";
        take(openHdf5Reader(std::move(source), error,
                            Hdf5Options{options.timeUnit, options.sensorWidth, options.sensorHeight}));
    } else if (isNmnistName(name) && (nmnistMismatch(head, n, source->size()).empty() || !looksLikeText(head, n))) {
        const std::string mismatch = nmnistMismatch(head, n, source->size());
        if (mismatch.empty()) {
            opened.format = "nmnist";
            take(openNmnistReader(std::move(source), error, options.sensorWidth, options.sensorHeight));
        } else {
            error = "a .bin file that is not an N-MNIST / N-Caltech101 event list: " + mismatch;
        }
    } else if (looksLikeText(head, n)) {
        std::string format;
        take(openTextReader(std::move(source), format, error, options.timeUnit));
        opened.format = format.empty() ? "text" : format;
    } else {
        error =
            "not a recording of a known format (brevoxa, AEDAT 4.0, 3.1 or 2.0, text or CSV event list, "
            "NumPy .npy or .npz, HDF5, N-MNIST / N-Caltech101 .bin)";
    }
    if (opened.reader && opened.hasSpan && opened.spanEndUs > kMaxRecordingTimeUs) {
        static const std::pair<const char*, const char*> kNames[] = {
            {"brevoxa", "recording"}, {"aedat4", "AEDAT 4.0"}, {"aedat3", "AEDAT 3.1"}, {"aedat2", "AEDAT 2.0"},
            {"text", "text"},         {"csv", "CSV"},          {"hdf5", "HDF5"}};
        std::string what = opened.format;
        for (const auto& [format, shown] : kNames)
            if (opened.format == format) what = shown;
        error = what + ": holds a time of " + std::to_string(opened.spanEndUs) + " us, past 2^53 - 1 us (" +
                std::to_string(kMaxRecordingTimeUs) +
                "), the largest time exact as a JavaScript number; such recordings are not read";
        opened.reader.reset();
    }
    if (!opened.reader) {
        opened.indexState.clear();
        opened.notes.clear();
        opened.hasSpan = false;
        opened.spanStartUs = opened.spanEndUs = 0;
    }
    return opened;
}

OpenedRecording openRecordingFile(const std::string& path, std::string& error, const OpenOptions& options) {
    auto source = openFileSource(path, error);
    if (!source) return {};
    return openRecordingSource(std::move(source), error, options, path);
}

}  // namespace format

std::unique_ptr<EvFileReader> EvFileReader::createFileReader(const std::string& path) {
    format::consultReaderFault("createFileReader");
    std::string error;
    format::OpenedRecording opened = format::openRecordingFile(path, error);
    // The interface has no way to say why, nor what open found: both go to
    // stderr, once.
    if (!opened.reader && !error.empty())
        std::fprintf(stderr, "brevoxa driver: cannot open recording %s: %s\n", path.c_str(), error.c_str());
    for (const std::string& note : opened.notes)
        std::fprintf(stderr, "brevoxa driver: recording %s: %s\n", path.c_str(), note.c_str());
    return std::move(opened.reader);
}

}  // namespace brevoxa
