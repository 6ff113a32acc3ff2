// Format detection and dispatch.
#include "format/recording_open.h"

#include <algorithm>
#include <cstring>

#include "format/aedat2_reader.h"
#include "format/aedat3_reader.h"
#include "format/aedat4_reader.h"
#include "format/format_codec.h"
#include "format/format_reader.h"
#include "format/nmnist_reader.h"
#include "format/numpy_reader.h"
#include "format/text_reader.h"

namespace brevoxa::format {

OpenedRecording openRecordingSource(std::unique_ptr<ByteSource> source, std::string& error, const std::string& name,
                                    const OpenOptions& options) {
    OpenedRecording opened;
    uint8_t head[4096];
    const size_t n = size_t(std::min<uint64_t>(sizeof head, source->size()));
    if (n > 0 && !source->readAt(0, head, n)) {
        error = "cannot read the file's first bytes";
        return opened;
    }
    auto take = [&opened](ImportOpened imported) {
        opened.reader = std::move(imported.reader);
        opened.indexState = std::move(imported.indexState);
    };
    if (n >= sizeof kFileMagic && std::memcmp(head, kFileMagic, sizeof kFileMagic) == 0) {
        opened.format = "brevoxa";
        opened.reader = openRecordingReader(std::move(source), error, name, &opened.indexState);
    } else if (looksLikeAedat4(head, n)) {
        opened.format = "aedat4";
        opened.reader = openAedat4Reader(std::move(source), error);
        if (const Aedat4Summary* summary = opened.reader ? aedat4Summary(*opened.reader) : nullptr) {
            opened.indexState =
                summary->tableUsed ? "file data table" : "packets walked at open (no usable data table)";
            const uint64_t skipped = summary->framePackets + summary->imuPackets + summary->otherPackets;
            if (skipped) opened.indexState += "; " + std::to_string(skipped) + " packets of other streams skipped";
            if (summary->droppedTailBytes) opened.indexState += "; torn last packet dropped";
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
    } else if (looksLikeNpy(head, n)) {
        opened.format = "npy";
        take(openNpyReader(std::move(source), error,
                           NumpyOptions{options.columns, options.sensorWidth, options.sensorHeight}));
    } else if (looksLikeZip(head, n)) {
        opened.format = "npz";
        take(openNpzReader(std::move(source), error,
                           NumpyOptions{options.columns, options.sensorWidth, options.sensorHeight}));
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
        take(openTextReader(std::move(source), format, error));
        opened.format = format.empty() ? "text" : format;
    } else {
        error =
            "not a recording of a known format (brevoxa, AEDAT 4.0, 3.1 or 2.0, text or CSV event list, "
            "NumPy .npy or .npz, N-MNIST / N-Caltech101 .bin)";
    }
    if (!opened.reader) opened.indexState.clear();
    return opened;
}

OpenedRecording openRecordingFile(const std::string& path, std::string& error, const OpenOptions& options) {
    auto source = openFileSource(path, error);
    if (!source) return {};
    return openRecordingSource(std::move(source), error, path, options);
}

}  // namespace brevoxa::format
