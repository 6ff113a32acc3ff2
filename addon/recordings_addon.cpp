// The recordings addon behind lib/recordings.js: any readable recording
// opened through the driver's format code, windows of it handed out as typed
// arrays, and the writers of the formats the driver writes. It links the
// format library itself, so it reads and writes the same way in a build of
// the module against another vendor's SDK.
#include <node_api.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "brevoxa/file_reader.h"
#include "event_arrays.h"
#include "format/decode_pool.h"
#include "format/field/aedat2_writer.h"
#include "format/field/aedat4_writer.h"
#include "format/field/hdf5_writer.h"
#include "format/field/numpy_writer.h"
#include "format/own/format_writer.h"
#include "format/recording_open.h"
#include "format/side_streams.h"
#include "napi_helpers.h"
#include "open_recording.h"
#include "threads/helper_pool.h"

namespace {

using namespace brevoxa_native;
using brevoxa::Event2D;
using brevoxa::EventTriggerIn;
using brevoxa_recordings::newTypedArray;
using brevoxa_recordings::OpenRecording;
using brevoxa_recordings::typedArrayIn;

// What a writer handle holds: one of the driver's writers, by format.
struct OpenWriter {
    std::unique_ptr<brevoxa::format::FormatFileWriter> brec;
    std::unique_ptr<brevoxa::format::Aedat4Writer> aedat4;
    // Other tools' formats: NumPy (no trigger pulses) and AEDAT 2.0.
    std::unique_ptr<brevoxa::format::NpyWriter> npy;
    std::unique_ptr<brevoxa::format::NpzWriter> npz;
    std::unique_ptr<brevoxa::format::Aedat2Writer> aedat2;
    std::unique_ptr<brevoxa::format::Hdf5Writer> hdf5;  // no trigger pulses either
    bool isOpen() const { return brec || aedat4 || npy || npz || aedat2 || hdf5; }
    std::vector<Event2D> staged;
    std::vector<EventTriggerIn> stagedTriggers;
    uint16_t width = 0, height = 0;
    double lastT = 0;         // events come in time order across appends
    double lastTriggerT = 0;  // and so do trigger pulses
    double lastImuT = 0;      // IMU samples
    double lastFrameT = 0;    // and frames
    bool keepsStreams() const { return brec || aedat4; }
};

// A time for a message: whole numbers without a fraction.
std::string timeText(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", t);
    return text;
}

template <typename T>
void finalizeExternal(napi_env, void* data, void*) {
    delete static_cast<T*>(data);
}

template <typename T>
T* externalOf(napi_env env, napi_value value) {
    void* data = nullptr;
    if (typeOf(env, value) != napi_external || napi_get_value_external(env, value, &data) != napi_ok || !data)
        throw std::runtime_error("not an open handle");
    return static_cast<T*>(data);
}

// A property of an options object, or null when it is absent or undefined.
napi_value optionOf(napi_env env, napi_value options, const char* name) {
    bool has = false;
    if (napi_has_named_property(env, options, name, &has) != napi_ok || !has) return nullptr;
    napi_value value = nullptr;
    napi_get_named_property(env, options, name, &value);
    return typeOf(env, value) == napi_undefined ? nullptr : value;
}

// The open options lib/recordings.js has checked: { chip, sensorWidth, sensorHeight, timeUnit, columns }.
brevoxa::format::OpenOptions openOptionsOf(napi_env env, napi_value options) {
    brevoxa::format::OpenOptions out;
    if (!options || typeOf(env, options) != napi_object) return out;
    if (napi_value chip = optionOf(env, options, "chip")) {
        if (typeOf(env, chip) != napi_string) throw std::runtime_error("the chip option must be a string");
        out.chip = valueToString(env, chip);
    }
    if (napi_value columns = optionOf(env, options, "columns")) {
        if (typeOf(env, columns) != napi_string) throw std::runtime_error("the columns option must be a string");
        out.columns = valueToString(env, columns);
    }
    napi_value width = optionOf(env, options, "sensorWidth");
    napi_value height = optionOf(env, options, "sensorHeight");
    if (width || height) {
        const double w = width && typeOf(env, width) == napi_number ? valueToDouble(env, width) : 0;
        const double h = height && typeOf(env, height) == napi_number ? valueToDouble(env, height) : 0;
        if (!(w >= 1 && w <= 65535 && h >= 1 && h <= 65535) || w != double(uint16_t(w)) || h != double(uint16_t(h)))
            throw std::runtime_error("the sensor option needs a whole width and height from 1 to 65535");
        out.sensorWidth = uint16_t(w);
        out.sensorHeight = uint16_t(h);
    }
    if (napi_value unit = optionOf(env, options, "timeUnit")) {
        const std::string name = typeOf(env, unit) == napi_string ? valueToString(env, unit) : std::string();
        if (!brevoxa::format::timeUnitFromName(name, out.timeUnit))
            throw std::runtime_error("timeUnit must be 'us', 'ms', 's', 'ns' or 'auto'");
    }
    return out;
}

napi_value stringArray(napi_env env, const std::vector<std::string>& texts) {
    napi_value array = nullptr;
    napi_create_array_with_length(env, texts.size(), &array);
    for (size_t i = 0; i < texts.size(); ++i) napi_set_element(env, array, uint32_t(i), makeString(env, texts[i]));
    return array;
}

// [handle, info] of an opened recording, as open() and openAsync() give it;
// info.notes: what the format code found at open (a torn tail dropped,
// packets skipped, damaged blocks).
napi_value openedPair(napi_env env, brevoxa::format::OpenedRecording opened) {
    uint64_t start = 0, end = 0, count = 0;
    opened.reader->getStartTimestamp(start);
    opened.reader->getEndTimestamp(end);
    opened.reader->getEventCount(count);
    // Every time the file holds, whatever its reported range says: IMU
    // samples and frames included.
    uint64_t spanStart = std::min({start, end, opened.hasSpan ? opened.spanStartUs : start});
    uint64_t spanEnd = std::max({start, end, opened.hasSpan ? opened.spanEndUs : end});
    size_t imuCount = 0, frameCount = 0;
    if (const brevoxa::format::StreamsSource* side = brevoxa::format::streamsOf(*opened.reader)) {
        const auto& imu = side->imuSamples();
        const auto& frames = side->frameIndex();
        imuCount = imu.size();
        frameCount = frames.size();
        const bool any = count > 0 || opened.hasSpan;
        auto widen = [&](uint64_t lo, uint64_t hi, bool first) {
            spanStart = first ? lo : std::min(spanStart, lo);
            spanEnd = first ? hi : std::max(spanEnd, hi);
        };
        if (!imu.empty()) widen(imu.front().t, imu.back().t, !any);
        if (!frames.empty()) widen(frames.front().t, frames.back().t, !any && imu.empty());
    }
    napi_value details = ObjectBuilder(env)
                             .string("format", opened.format)
                             .number("width", opened.reader->getWidth())
                             .number("height", opened.reader->getHeight())
                             .number("startUs", static_cast<double>(start))
                             .number("endUs", static_cast<double>(end))
                             .number("spanStartUs", static_cast<double>(spanStart))
                             .number("spanEndUs", static_cast<double>(spanEnd))
                             .number("eventCount", static_cast<double>(count))
                             .number("triggerCount", static_cast<double>(opened.reader->getTriggerCount()))
                             .number("imuCount", static_cast<double>(imuCount))
                             .number("frameCount", static_cast<double>(frameCount))
                             .string("writer", opened.reader->getWriter())
                             .string("indexState", opened.indexState)
                             .set("notes", stringArray(env, opened.notes))
                             .value();
    auto* handle = new OpenRecording{std::move(opened.reader)};
    napi_value external = nullptr;
    napi_create_external(env, handle, finalizeExternal<OpenRecording>, nullptr, &external);
    napi_value pair = nullptr;
    napi_create_array_with_length(env, 2, &pair);
    napi_set_element(env, pair, 0, external);
    napi_set_element(env, pair, 1, details);
    return pair;
}

std::string openRefusal(const std::string& path, const std::string& error) {
    return "cannot open recording " + path + ": " + (error.empty() ? "not readable" : error);
}

// open(path, options?) -> [handle, info]
napi_value openRecording(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.empty() || typeOf(env, args[0]) != napi_string)
            throw std::runtime_error("a recording path is required");
        const std::string path = valueToString(env, args[0]);
        const brevoxa::format::OpenOptions options = openOptionsOf(env, args.size() > 1 ? args[1] : nullptr);
        std::string error;
        brevoxa::format::OpenedRecording opened = brevoxa::format::openRecordingFile(path, error, options);
        if (!opened.reader) throw std::runtime_error(openRefusal(path, error));
        return openedPair(env, std::move(opened));
    });
}

// What an open in the background reports while it reads: the share of the
// file's bytes its readers have taken, every hundredth at most. Shared by the
// job and its file source, which outlives the open inside the reader.
struct OpenProgress {
    napi_threadsafe_function report = nullptr;
    std::atomic<bool> active{true};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> nextReport{0};
    uint64_t size = 0;
};

// A file source that counts the bytes read through it, for OpenProgress.
class CountingSource : public brevoxa::format::ByteSource {
public:
    CountingSource(std::unique_ptr<ByteSource> inner, std::shared_ptr<OpenProgress> progress)
        : inner_(std::move(inner)), progress_(std::move(progress)) {}
    uint64_t size() const override { return inner_->size(); }
    bool fileIdentity(brevoxa::format::FileIdentity& out) const override { return inner_->fileIdentity(out); }
    bool readAt(uint64_t offset, void* out, size_t n) const override {
        const bool ok = inner_->readAt(offset, out, n);
        OpenProgress& p = *progress_;
        if (!p.active.load(std::memory_order_acquire)) return ok;
        const uint64_t bytes = p.bytes.fetch_add(n, std::memory_order_relaxed) + n;
        uint64_t next = p.nextReport.load(std::memory_order_relaxed);
        if (bytes >= next && p.nextReport.compare_exchange_strong(next, bytes + p.size / 100 + 1)) {
            // The scan may read some bytes twice: never more than nearly done.
            reportFraction(p.report, std::min(0.99, double(bytes) / double(std::max<uint64_t>(p.size, 1))));
        }
        return ok;
    }

private:
    std::unique_ptr<ByteSource> inner_;
    std::shared_ptr<OpenProgress> progress_;
};

struct OpenJob {
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
    std::string path;
    brevoxa::format::OpenOptions options;
    std::shared_ptr<OpenProgress> progress = std::make_shared<OpenProgress>();
    brevoxa::format::OpenedRecording opened;
    std::string error;
};

// openAsync(path, options?, onProgress?) -> Promise<[handle, info]>: the same
// open on a thread of the pool, onProgress(fraction) called as it reads.
napi_value openRecordingAsync(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 3);
        if (args.empty() || typeOf(env, args[0]) != napi_string)
            throw std::runtime_error("a recording path is required");
        auto job = std::make_unique<OpenJob>();
        job->path = valueToString(env, args[0]);
        job->options = openOptionsOf(env, args.size() > 1 ? args[1] : nullptr);
        napi_value callback = args.size() > 2 && typeOf(env, args[2]) == napi_function ? args[2] : nullptr;
        napi_value name = makeString(env, "brevoxa open");
        if (callback) {
            job->progress->report = makeFractionReporter(env, callback, "brevoxa open", "the open");
        } else {
            job->progress->active = false;
        }
        napi_value promise = nullptr;
        napi_create_promise(env, &job->deferred, &promise);
        napi_create_async_work(
            env, nullptr, name,
            [](napi_env, void* data) {
                auto* job = static_cast<OpenJob*>(data);
                std::unique_ptr<brevoxa::format::ByteSource> source =
                    brevoxa::format::openFileSource(job->path, job->error);
                if (!source) return;
                job->progress->size = source->size();
                try {
                    job->opened = brevoxa::format::openRecordingSource(
                        std::make_unique<CountingSource>(std::move(source), job->progress), job->error, job->options,
                        job->path);
                } catch (const std::exception& e) {
                    job->error = e.what();
                }
                // Later reads of the open recording happen on the main thread.
                job->progress->active.store(false, std::memory_order_release);
            },
            [](napi_env env, napi_status, void* data) {
                std::unique_ptr<OpenJob> job(static_cast<OpenJob*>(data));
                if (job->progress->report) napi_release_threadsafe_function(job->progress->report, napi_tsfn_release);
                if (job->opened.reader) {
                    napi_resolve_deferred(env, job->deferred, openedPair(env, std::move(job->opened)));
                } else {
                    napi_value message = makeString(env, openRefusal(job->path, job->error)), error = nullptr;
                    napi_create_error(env, nullptr, message, &error);
                    napi_reject_deferred(env, job->deferred, error);
                }
                napi_delete_async_work(env, job->work);
            },
            job.get(), &job->work);
        napi_queue_async_work(env, job->work);
        job.release();
        return promise;
    });
}

// The events of a read in the layout JavaScript gets them, filled in place:
// the arrays handed out are these vectors' own memory (external
// ArrayBuffers), so a read of the whole file holds its events once, not once
// in the reader's 16-byte form and again in typed arrays.
struct EventColumns {
    std::vector<double> t;
    std::vector<uint16_t> x, y;
    std::vector<uint8_t> p;

    void reserve(size_t n) {
        t.reserve(n);
        x.reserve(n);
        y.reserve(n);
        p.reserve(n);
    }
    void append(const Event2D* e, size_t n) {
        const size_t at = t.size();
        t.resize(at + n);
        x.resize(at + n);
        y.resize(at + n);
        p.resize(at + n);
        for (size_t i = 0; i < n; ++i) {
            t[at + i] = static_cast<double>(e[i].t);
            x[at + i] = e[i].x;
            y[at + i] = e[i].y;
            p[at + i] = e[i].p;
        }
    }
};

// A typed array over a vector's memory, which the array then owns. A slack
// of more than an eighth is given back first.
template <typename T>
napi_value adoptedArray(napi_env env, napi_typedarray_type type, std::vector<T>&& values) {
    if (values.empty()) {
        T* data = nullptr;
        return newTypedArray<T>(env, type, 0, &data);
    }
    if (values.capacity() - values.size() > values.size() / 8) values.shrink_to_fit();
    auto* owned = new std::vector<T>(std::move(values));
    napi_value buffer = nullptr, array = nullptr;
    if (napi_create_external_arraybuffer(
            env, owned->data(), owned->size() * sizeof(T),
            [](napi_env, void*, void* hint) { delete static_cast<std::vector<T>*>(hint); }, owned,
            &buffer) != napi_ok) {
        delete owned;
        throw std::runtime_error("cannot hand the read's events to JavaScript");
    }
    napi_create_typedarray(env, type, owned->size(), buffer, 0, &array);
    return array;
}

// Events a read asks the reader for at a time: its 16-byte buffer stays
// small beside the result.
constexpr uint64_t kReadPieceEvents = uint64_t(1) << 20;

// The IMU samples and frames with from <= t < to (empty for the formats
// that hold none): imu { t, ax, ay, az, gx, gy, gz, temperature } as typed
// arrays, frames [{ t, exposureStartUs, exposureEndUs, width, height, pixels }].
void sideStreams(napi_env env, const brevoxa::EvFileReader& reader, uint64_t from, uint64_t to, napi_value& imuOut,
                 napi_value& framesOut) {
    static const std::vector<brevoxa::format::ImuSample> noImu;
    static const std::vector<brevoxa::format::FrameInfo> noFrames;
    const brevoxa::format::StreamsSource* side = brevoxa::format::streamsOf(reader);
    const auto& imu = side ? side->imuSamples() : noImu;
    const auto& frames = side ? side->frameIndex() : noFrames;
    auto imuAt = [&](uint64_t t) {
        return std::lower_bound(imu.begin(), imu.end(), t,
                                [](const brevoxa::format::ImuSample& s, uint64_t v) { return s.t < v; });
    };
    const auto imuFirst = imuAt(from), imuLast = imuAt(to);
    const size_t n = static_cast<size_t>(imuLast - imuFirst);
    double* t = nullptr;
    float* columns[7] = {};
    static const char* const kNames[7] = {"ax", "ay", "az", "gx", "gy", "gz", "temperature"};
    ObjectBuilder imuObject(env);
    imuObject.set("t", newTypedArray(env, napi_float64_array, n, &t));
    for (int c = 0; c < 7; ++c) imuObject.set(kNames[c], newTypedArray(env, napi_float32_array, n, &columns[c]));
    for (size_t i = 0; i < n; ++i) {
        const brevoxa::format::ImuSample& s = imuFirst[static_cast<ptrdiff_t>(i)];
        t[i] = static_cast<double>(s.t);
        const float values[7] = {s.ax, s.ay, s.az, s.gx, s.gy, s.gz, s.temperature};
        for (int c = 0; c < 7; ++c) columns[c][i] = values[c];
    }
    imuOut = imuObject.value();

    auto frameAt = [&](uint64_t v) {
        return static_cast<size_t>(
            std::lower_bound(frames.begin(), frames.end(), v,
                             [](const brevoxa::format::FrameInfo& f, uint64_t w) { return f.t < w; }) -
            frames.begin());
    };
    const size_t first = frameAt(from), last = frameAt(to);
    napi_create_array_with_length(env, last - first, &framesOut);
    std::vector<uint8_t> bytes;
    for (size_t i = first; i < last; ++i) {
        const brevoxa::format::FrameInfo& f = frames[i];
        side->readFramePixels(i, bytes);
        // Grey samples of 8 or 16 bits (little-endian in the file, as here).
        const size_t samples = size_t(f.width) * f.height;
        napi_value pixels = nullptr;
        if (f.bytesPerPixel == 2) {
            uint16_t* data = nullptr;
            pixels = newTypedArray(env, napi_uint16_array, samples, &data);
            std::memcpy(data, bytes.data(), samples * 2);
        } else {
            uint8_t* data = nullptr;
            pixels = newTypedArray(env, napi_uint8_array, samples, &data);
            std::memcpy(data, bytes.data(), samples);
        }
        napi_value frame = ObjectBuilder(env)
                               .number("t", static_cast<double>(f.t))
                               .number("exposureStartUs", static_cast<double>(f.exposureStart))
                               .number("exposureEndUs", static_cast<double>(f.exposureEnd))
                               .number("width", f.width)
                               .number("height", f.height)
                               .set("pixels", pixels)
                               .value();
        napi_set_element(env, framesOut, static_cast<uint32_t>(i - first), frame);
    }
}

// read(handle, fromUs, durationUs, expected?) -> { t, x, y, p, triggers: { t, id, p }, imu, frames }
// Events and trigger pulses with from <= t < from + duration, in file order
// (and the IMU samples and frames of that range, by their times);
// expected: about how many events the range holds (the arrays' first size).
napi_value readRange(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 4);
        if (args.size() < 3) throw std::runtime_error("read needs a handle, a start and a duration");
        brevoxa::EvFileReader& reader = externalOf<OpenRecording>(env, args[0])->own();
        const uint64_t from = saturatingToU64(valueToDouble(env, args[1]));
        const uint64_t duration = saturatingToU64(valueToDouble(env, args[2]));
        const uint64_t expected =
            args.size() > 3 && typeOf(env, args[3]) == napi_number ? saturatingToU64(valueToDouble(env, args[3])) : 0;
        std::vector<EventTriggerIn> triggers;
        const uint32_t id =
            reader.addTriggerInCallback([&](const EventTriggerIn& trigger) { triggers.push_back(trigger); });
        EventColumns columns;
        try {
            columns.reserve(static_cast<size_t>(expected));
            // Pieces of about kReadPieceEvents events, by the expected density.
            const uint64_t step =
                expected > kReadPieceEvents
                    ? std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(duration) *
                                                                  static_cast<double>(kReadPieceEvents) /
                                                                  static_cast<double>(expected)))
                    : duration;
            reader.seek(from);
            for (uint64_t done = 0; done < duration;) {
                const uint64_t piece = std::min(step, duration - done);
                brevoxa::EventBuffer events = reader.readNext(piece);
                if (events && !events->empty()) columns.append(events->data(), events->size());
                done += piece;
            }
        } catch (...) {
            reader.removeTriggerInCallback(id);
            throw;
        }
        reader.removeTriggerInCallback(id);
        napi_value t = adoptedArray(env, napi_float64_array, std::move(columns.t));
        napi_value x = adoptedArray(env, napi_uint16_array, std::move(columns.x));
        napi_value y = adoptedArray(env, napi_uint16_array, std::move(columns.y));
        napi_value p = adoptedArray(env, napi_uint8_array, std::move(columns.p));
        double* ttd = nullptr;
        int16_t *tid = nullptr, *tpd = nullptr;
        napi_value tt = newTypedArray(env, napi_float64_array, triggers.size(), &ttd);
        napi_value ti = newTypedArray(env, napi_int16_array, triggers.size(), &tid);
        napi_value tp = newTypedArray(env, napi_int16_array, triggers.size(), &tpd);
        for (size_t i = 0; i < triggers.size(); ++i) {
            ttd[i] = static_cast<double>(triggers[i].t);
            tid[i] = triggers[i].id;
            tpd[i] = triggers[i].p;
        }
        napi_value trig = ObjectBuilder(env).set("t", tt).set("id", ti).set("p", tp).value();
        napi_value imu = nullptr, frames = nullptr;
        const uint64_t to = duration > UINT64_MAX - from ? UINT64_MAX : from + duration;
        sideStreams(env, reader, from, to, imu, frames);
        return ObjectBuilder(env)
            .set("t", t)
            .set("x", x)
            .set("y", y)
            .set("p", p)
            .set("triggers", trig)
            .set("imu", imu)
            .set("frames", frames)
            .value();
    });
}

napi_value closeRecording(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) throw std::runtime_error("close needs a handle");
        OpenRecording* rec = externalOf<OpenRecording>(env, args[0]);
        if (rec->lent) throw std::runtime_error("the recording is in use by a frame export until it ends");
        rec->reader.reset();
        return makeUndefined(env);
    });
}

// createWriter(path, format, width, height, identity, compression) -> handle
napi_value createWriter(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 6);
        if (args.size() < 5) throw std::runtime_error("createWriter needs a path, a format, a size and an identity");
        const std::string path = valueToString(env, args[0]);
        const std::string format = valueToString(env, args[1]);
        const double width = valueToDouble(env, args[2]);
        const double height = valueToDouble(env, args[3]);
        const std::string identity = valueToString(env, args[4]);
        const std::string compression = args.size() > 5 ? valueToString(env, args[5]) : std::string();
        if (!(width >= 1 && width <= 65535 && height >= 1 && height <= 65535))
            throw std::runtime_error("width and height must be whole numbers from 1 to 65535");
        auto writer = std::make_unique<OpenWriter>();
        const auto w = static_cast<uint16_t>(width), h = static_cast<uint16_t>(height);
        if (format == "brevoxa") {
            writer->brec = std::make_unique<brevoxa::format::FormatFileWriter>(path, w, h, identity);
        } else if (format == "aedat4") {
            namespace a4 = brevoxa::format::aedat4;
            a4::Codec codec = a4::Codec::Lz4;
            if (compression == "zstd")
                codec = a4::Codec::Zstd;
            else if (compression == "none")
                codec = a4::Codec::None;
            else if (!compression.empty() && compression != "lz4")
                throw std::runtime_error("unknown AEDAT 4.0 compression " + compression + " (lz4, zstd or none)");
            writer->aedat4 = std::make_unique<brevoxa::format::Aedat4Writer>(path, w, h, codec);
        } else if (format == "npy") {
            writer->npy = std::make_unique<brevoxa::format::NpyWriter>(path);
        } else if (format == "npz") {
            writer->npz = std::make_unique<brevoxa::format::NpzWriter>(path);
        } else if (format == "aedat2") {
            writer->aedat2 = std::make_unique<brevoxa::format::Aedat2Writer>(path, w, h);
        } else if (format == "hdf5") {
            writer->hdf5 = std::make_unique<brevoxa::format::Hdf5Writer>(path, w, h);
        } else {
            throw std::runtime_error("cannot write the format " + format);
        }
        writer->width = w;
        writer->height = h;
        napi_value external = nullptr;
        napi_create_external(env, writer.release(), finalizeExternal<OpenWriter>, nullptr, &external);
        return external;
    });
}

// append(handle, t, x, y, p, triggerT, triggerId, triggerP): events and
// trigger pulses must each come in time order across calls. Everything is
// checked before anything is written, so a refused chunk leaves the file as
// it was.
struct DigitPairs {
    char digits[200];
    constexpr DigitPairs() : digits() {
        for (int i = 0; i < 100; ++i) {
            digits[2 * i] = char('0' + i / 10);
            digits[2 * i + 1] = char('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;
constexpr uint64_t kPowersOf10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// Decimal digits of v (below 10^8) at out, from the last two at a time;
// returns the end.
inline char* putSmall(char* out, uint32_t v) {
    // log10 from the bit length (1233 / 4096 ~ log10 2), then one check.
    const unsigned guess = (unsigned(32 - __builtin_clz(v | 1)) * 1233) >> 12;
    const unsigned length = guess + (v >= kPowersOf10[guess]);
    char* const end = out + (length ? length : 1);
    char* b = end;
    while (v >= 100) {
        b -= 2;
        std::memcpy(b, kDigitPairs.digits + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10)
        std::memcpy(b - 2, kDigitPairs.digits + 2 * v, 2);
    else
        b[-1] = char('0' + v);
    return end;
}

// Exactly eight digits of v (below 10^8), zeros first.
inline void putEight(char* out, uint32_t v) {
    const uint32_t high = v / 10000, low = v % 10000;
    std::memcpy(out, kDigitPairs.digits + 2 * (high / 100), 2);
    std::memcpy(out + 2, kDigitPairs.digits + 2 * (high % 100), 2);
    std::memcpy(out + 4, kDigitPairs.digits + 2 * (low / 100), 2);
    std::memcpy(out + 6, kDigitPairs.digits + 2 * (low % 100), 2);
}

// Decimal digits of v at out, in 32-bit pieces of eight; returns the end.
inline char* putDecimal(char* out, uint64_t v) {
    if (v < 100000000) return putSmall(out, uint32_t(v));
    if (v < 10000000000000000ull) {
        out = putSmall(out, uint32_t(v / 100000000));
    } else {
        out = putSmall(out, uint32_t(v / 10000000000000000ull));
        putEight(out, uint32_t(v / 100000000 % 100000000));
        out += 8;
    }
    putEight(out, uint32_t(v % 100000000));
    return out + 8;
}

// The lines of events [i, end) from out on; out has room for
// kLongestLine bytes per event.
constexpr size_t kLongestLine = 16 + 1 + 5 + 1 + 5 + 1 + 1 + 1;  // 2^53 has 16 digits
char* putLines(char* at, const double* t, const uint16_t* x, const uint16_t* y, const uint8_t* p, size_t i, size_t end,
               char separator) {
    for (; i < end; ++i) {
        at = putDecimal(at, uint64_t(t[i]));
        *at++ = separator;
        at = putDecimal(at, x[i]);
        *at++ = separator;
        at = putDecimal(at, y[i]);
        *at++ = separator;
        *at++ = p[i] ? '1' : '0';
        *at++ = '\n';
    }
    return at;
}

// The first event from `from` on whose time cannot be written, or end.
size_t firstUnwritable(const double* t, size_t from, size_t end) {
    for (size_t i = from; i < end; ++i)
        if (!(t[i] >= 0 && t[i] <= 9007199254740992.0)) return i;
    return end;
}

// formatLines(buffer, used, from, t, x, y, p, separator): the text writer's
// lines "t x y p\n" (separator a space or a comma) of events from..., after
// the buffer's first used bytes, while a longest line still fits. Returns
// [the first event not written, bytes used]. The chunk has been checked
// (times whole, 2^53 at most).
napi_value formatLines(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 8);
        if (args.size() < 8) throw std::runtime_error("formatLines needs a buffer, a position, events and a separator");
        size_t capacity = 0, nt = 0, nx = 0, ny = 0, np = 0;
        char* buffer = reinterpret_cast<char*>(
            const_cast<uint8_t*>(typedArrayIn<uint8_t>(env, args[0], napi_uint8_array, capacity, "buffer")));
        const double usedIn = valueToDouble(env, args[1]);
        const double fromIn = valueToDouble(env, args[2]);
        const double* t = typedArrayIn<double>(env, args[3], napi_float64_array, nt, "t");
        const uint16_t* x = typedArrayIn<uint16_t>(env, args[4], napi_uint16_array, nx, "x");
        const uint16_t* y = typedArrayIn<uint16_t>(env, args[5], napi_uint16_array, ny, "y");
        const uint8_t* p = typedArrayIn<uint8_t>(env, args[6], napi_uint8_array, np, "p");
        const double separatorIn = valueToDouble(env, args[7]);
        if (nx != nt || ny != nt || np != nt) throw std::runtime_error("t, x, y and p must have the same length");
        if (!(usedIn >= 0 && usedIn <= double(capacity)) || !(fromIn >= 0 && fromIn <= double(nt)))
            throw std::runtime_error("formatLines: position outside the buffer or the events");
        if (separatorIn != ' ' && separatorIn != ',')
            throw std::runtime_error("formatLines: separator not a space or a comma");
        const char separator = char(separatorIn);
        const size_t from = size_t(fromIn);
        const size_t end = std::min(nt, from + (capacity - size_t(usedIn)) / kLongestLine);
        const size_t bad = firstUnwritable(t, from, end);
        if (bad < end)
            throw std::runtime_error("event " + std::to_string(bad) + ": time " + timeText(t[bad]) +
                                     " cannot be written");
        const size_t i = end;
        char* const at = putLines(buffer + size_t(usedIn), t, x, y, p, from, end, separator);
        napi_value result = nullptr, next = nullptr, used = nullptr;
        napi_create_array_with_length(env, 2, &result);
        napi_create_double(env, double(i), &next);
        napi_create_double(env, double(at - buffer), &used);
        napi_set_element(env, result, 0, next);
        napi_set_element(env, result, 1, used);
        return result;
    });
}

// writeLines(fd, t, x, y, p, separator): the text writer's lines of a whole
// chunk written to the file descriptor, formatted in pieces side by side on
// the decode threads into one set of buffers while the set before is
// written by a helper thread. The chunk has been checked; returns
// undefined, or throws with the system's reason when a write fails.
napi_value writeLines(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 6);
        if (args.size() < 6) throw std::runtime_error("writeLines needs a file, events and a separator");
        size_t nt = 0, nx = 0, ny = 0, np = 0;
        const double fdIn = valueToDouble(env, args[0]);
        const double* t = typedArrayIn<double>(env, args[1], napi_float64_array, nt, "t");
        const uint16_t* x = typedArrayIn<uint16_t>(env, args[2], napi_uint16_array, nx, "x");
        const uint16_t* y = typedArrayIn<uint16_t>(env, args[3], napi_uint16_array, ny, "y");
        const uint8_t* p = typedArrayIn<uint8_t>(env, args[4], napi_uint8_array, np, "p");
        const double separatorIn = valueToDouble(env, args[5]);
        if (nx != nt || ny != nt || np != nt) throw std::runtime_error("t, x, y and p must have the same length");
        if (!(fdIn >= 0 && fdIn <= 2147483647.0)) throw std::runtime_error("writeLines: not a file descriptor");
        if (separatorIn != ' ' && separatorIn != ',')
            throw std::runtime_error("writeLines: separator not a space or a comma");
        const size_t bad = firstUnwritable(t, 0, nt);
        if (bad < nt)
            throw std::runtime_error("event " + std::to_string(bad) + ": time " + timeText(t[bad]) +
                                     " cannot be written");
        const int fd = int(fdIn);
        const char separator = char(separatorIn);
        constexpr size_t kPieces = 8, kPieceEvents = 32768;
        struct Set {
            std::unique_ptr<char[]> bytes{new char[kPieces * kPieceEvents * kLongestLine]};
            size_t used[kPieces] = {};
        };
        // The set being written, and whether its write is done and how.
        struct Writing {
            std::mutex mutex;
            std::condition_variable done;
            bool busy = false;
            int error = 0;
        };
        static brevoxa::format::DecodePool pool;
        static std::mutex poolInUse;  // one run at a time: another writer formats on its own thread
        // Kept for the thread's next chunks: fresh memory for each would
        // cost more in page faults than the formatting.
        thread_local Set sets[2];
        auto writing = std::make_shared<Writing>();
        auto waitWritten = [&] {
            std::unique_lock<std::mutex> lock(writing->mutex);
            writing->done.wait(lock, [&] { return !writing->busy; });
            return writing->error;
        };
        int error = 0;
        for (size_t from = 0, k = 0; from < nt && !error; ++k) {
            Set& set = sets[k % 2];
            const size_t batch = std::min(nt - from, kPieces * kPieceEvents);
            const size_t pieces = (batch + kPieceEvents - 1) / kPieceEvents;
            auto format = [&](size_t j, unsigned) {
                char* out = set.bytes.get() + j * kPieceEvents * kLongestLine;
                const size_t a = from + j * kPieceEvents, b = std::min(from + batch, a + kPieceEvents);
                set.used[j] = size_t(putLines(out, t, x, y, p, a, b, separator) - out);
            };
            {
                std::unique_lock<std::mutex> shared(poolInUse, std::try_to_lock);
                if (shared.owns_lock())
                    pool.run(pieces, format);
                else
                    for (size_t j = 0; j < pieces; ++j) format(j, 0);
            }
            error = waitWritten();
            if (error) break;
            {
                std::lock_guard<std::mutex> lock(writing->mutex);
                writing->busy = true;
            }
            Set* written = &set;
            brevoxa::threads::HelperPool::shared().post("bvx-write", [writing, written, pieces, fd] {
                int failed = 0;
                for (size_t j = 0; j < pieces && !failed; ++j) {
                    const char* at = written->bytes.get() + j * kPieceEvents * kLongestLine;
                    size_t left = written->used[j];
                    while (left > 0) {
                        const ssize_t n = ::write(fd, at, left);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) {
                            failed = n < 0 ? errno : EIO;
                            break;
                        }
                        at += n;
                        left -= size_t(n);
                    }
                }
                std::lock_guard<std::mutex> lock(writing->mutex);
                writing->error = failed;
                writing->busy = false;
                writing->done.notify_all();
            });
            from += batch;
        }
        if (const int last = waitWritten()) error = last;
        if (error) throw std::runtime_error(std::string("cannot write the recording: ") + std::strerror(error));
        return makeUndefined(env);
    });
}

// linesCheck(t, x, y, p, width, height, lastT): whether a chunk of typed
// arrays passes every check of lib/chunk-input.js as it is (times whole,
// from lastT on, 2^53 at most; coordinates on the sensor; polarities 0 or
// 1), so the text writer can take it without the checks in JavaScript. A
// chunk that does not goes through them for the exact refusal.
napi_value linesCheck(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 7);
        if (args.size() < 7) throw std::runtime_error("linesCheck needs events, the sensor size and the last time");
        size_t nt = 0, nx = 0, ny = 0, np = 0;
        const double* t = typedArrayIn<double>(env, args[0], napi_float64_array, nt, "t");
        const uint16_t* x = typedArrayIn<uint16_t>(env, args[1], napi_uint16_array, nx, "x");
        const uint16_t* y = typedArrayIn<uint16_t>(env, args[2], napi_uint16_array, ny, "y");
        const uint8_t* p = typedArrayIn<uint8_t>(env, args[3], napi_uint8_array, np, "p");
        const double width = valueToDouble(env, args[4]), height = valueToDouble(env, args[5]);
        const double last = valueToDouble(env, args[6]);
        if (nx != nt || ny != nt || np != nt) return makeBool(env, false);
        // Events [from, to), the one before them at `before`: without a
        // branch per event, so the loop stays short.
        auto holds = [&](size_t from, size_t to, double before) {
            bool ok = true;
            for (size_t i = from; i < to && ok; i += 4096) {
                const size_t end = std::min(to, i + 4096);
                for (size_t k = i; k < end; ++k) {
                    const double te = t[k];
                    const bool inRange = te >= before && te <= 9007199254740992.0;
                    const double c = inRange ? te : 0.0;
                    ok &= inRange & (double(int64_t(c)) == c) & (x[k] < width) & (y[k] < height) & (p[k] <= 1);
                    before = te;
                }
            }
            return ok;
        };
        constexpr size_t kPieceEvents = 65536;
        bool ok = true;
        const size_t pieces = (nt + kPieceEvents - 1) / kPieceEvents;
        static brevoxa::format::DecodePool pool;
        static std::mutex poolInUse;  // one run at a time: another check runs on its own thread
        std::unique_lock<std::mutex> shared(poolInUse, std::defer_lock);
        if (pieces >= 4 && shared.try_lock()) {
            std::unique_ptr<bool[]> held(new bool[pieces]);
            pool.run(pieces, [&](size_t j, unsigned) {
                const size_t from = j * kPieceEvents;
                held[j] = holds(from, std::min(nt, from + kPieceEvents), from ? t[from - 1] : last);
            });
            for (size_t j = 0; j < pieces; ++j) ok &= held[j];
        } else {
            ok = holds(0, nt, last);
        }
        napi_value result = nullptr;
        napi_get_boolean(env, ok, &result);
        return result;
    });
}

napi_value appendToWriter(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 8);
        if (args.size() < 8) throw std::runtime_error("append needs a handle, events and triggers");
        OpenWriter* writer = externalOf<OpenWriter>(env, args[0]);
        if (!writer->isOpen()) throw std::runtime_error("the recording is already closed");
        size_t nt = 0, nx = 0, ny = 0, np = 0;
        const double* t = typedArrayIn<double>(env, args[1], napi_float64_array, nt, "t");
        const uint16_t* x = typedArrayIn<uint16_t>(env, args[2], napi_uint16_array, nx, "x");
        const uint16_t* y = typedArrayIn<uint16_t>(env, args[3], napi_uint16_array, ny, "y");
        const uint8_t* p = typedArrayIn<uint8_t>(env, args[4], napi_uint8_array, np, "p");
        if (nx != nt || ny != nt || np != nt) throw std::runtime_error("t, x, y and p must have the same length");
        size_t mt = 0, mi = 0, mp = 0;
        const double* tt = typedArrayIn<double>(env, args[5], napi_float64_array, mt, "triggers.t");
        const int16_t* ti = typedArrayIn<int16_t>(env, args[6], napi_int16_array, mi, "triggers.id");
        const int16_t* tp = typedArrayIn<int16_t>(env, args[7], napi_int16_array, mp, "triggers.p");
        if (mi != mt || mp != mt) throw std::runtime_error("the trigger arrays must have the same length");
        std::vector<Event2D>& staged = writer->staged;
        staged.resize(nt);
        double lastT = writer->lastT;
        for (size_t i = 0; i < nt; ++i) {
            const double te = t[i];
            // Below 2^53, as every reader wants them.
            if (!(te >= lastT) || te >= 9007199254740992.0 || te != static_cast<double>(static_cast<uint64_t>(te)))
                throw std::runtime_error("event " + std::to_string(i) +
                                         " of the chunk: times must be whole microseconds below 2^53 in time order (" +
                                         timeText(te) + " after " + timeText(lastT) + ")");
            if (x[i] >= writer->width || y[i] >= writer->height)
                throw std::runtime_error("event " + std::to_string(i) + " of the chunk lies outside the " +
                                         std::to_string(writer->width) + " x " + std::to_string(writer->height) +
                                         " sensor (" + std::to_string(x[i]) + ", " + std::to_string(y[i]) + ")");
            lastT = te;
            staged[i] = Event2D{static_cast<uint64_t>(te), x[i], y[i], static_cast<uint8_t>(p[i] ? 1 : 0)};
        }
        std::vector<EventTriggerIn>& pulses = writer->stagedTriggers;
        pulses.resize(mt);
        double lastPulse = writer->lastTriggerT;
        for (size_t i = 0; i < mt; ++i) {
            const double at = tt[i];
            if (!(at >= lastPulse) || at >= 9007199254740992.0 || at != static_cast<double>(static_cast<uint64_t>(at)))
                throw std::runtime_error("trigger " + std::to_string(i) +
                                         " of the chunk: times must be whole microseconds below 2^53 in time order (" +
                                         timeText(at) + " after " + timeText(lastPulse) + ")");
            if (ti[i] < 0 || (writer->aedat4 && ti[i] > 1))
                throw std::runtime_error("trigger " + std::to_string(i) + " of the chunk: channel " +
                                         std::to_string(ti[i]) + " cannot be written" +
                                         (writer->aedat4 ? " (AEDAT 4.0 holds channels 0 and 1)" : ""));
            lastPulse = at;
            pulses[i] = EventTriggerIn{static_cast<int16_t>(tp[i] ? 1 : 0), static_cast<uint64_t>(at), ti[i]};
        }
        writer->lastT = lastT;
        writer->lastTriggerT = lastPulse;
        for (const EventTriggerIn& trigger : pulses) {
            if (writer->brec)
                writer->brec->addTrigger(trigger);
            else if (writer->aedat4)
                writer->aedat4->addTrigger(trigger);
            else if (writer->aedat2)
                writer->aedat2->addTrigger(trigger);
        }
        if (writer->brec)
            writer->brec->addEvents(staged.data(), staged.size());
        else if (writer->aedat4)
            writer->aedat4->addEvents(staged.data(), staged.size());
        else if (writer->npy)
            writer->npy->addEvents(staged.data(), staged.size());
        else if (writer->npz)
            writer->npz->addEvents(staged.data(), staged.size());
        else if (writer->hdf5)
            writer->hdf5->addEvents(staged.data(), staged.size());
        else
            writer->aedat2->addEvents(staged.data(), staged.size());
        return makeUndefined(env);
    });
}

// A time lib/ has checked, checked again: whole µs below 2^53, none before
// the one before.
uint64_t streamTime(double t, double& last, const char* what, size_t i) {
    if (!(t >= last) || t >= 9007199254740992.0 || t != static_cast<double>(static_cast<uint64_t>(t)))
        throw std::runtime_error(std::string(what) + " " + std::to_string(i) +
                                 " of the chunk: times must be whole microseconds below 2^53 in time order (" +
                                 timeText(t) + " after " + timeText(last) + ")");
    last = t;
    return static_cast<uint64_t>(t);
}

OpenWriter* streamWriter(napi_env env, napi_value handle) {
    OpenWriter* writer = externalOf<OpenWriter>(env, handle);
    if (!writer->isOpen()) throw std::runtime_error("the recording is already closed");
    if (!writer->keepsStreams()) throw std::runtime_error("this format holds no IMU samples or frames");
    return writer;
}

// appendImu(handle, t, ax, ay, az, gx, gy, gz, temperature): Float64Array
// times, Float32Array values, checked in lib/ before the chunk's events.
napi_value appendImu(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 9);
        if (args.size() < 9) throw std::runtime_error("appendImu needs a handle, times and seven columns");
        OpenWriter* writer = streamWriter(env, args[0]);
        size_t n = 0;
        const double* t = typedArrayIn<double>(env, args[1], napi_float64_array, n, "imu.t");
        const float* columns[7];
        static const char* const kNames[7] = {"imu.ax", "imu.ay", "imu.az",         "imu.gx",
                                              "imu.gy", "imu.gz", "imu.temperature"};
        for (int c = 0; c < 7; ++c) {
            size_t m = 0;
            columns[c] = typedArrayIn<float>(env, args[size_t(c) + 2], napi_float32_array, m, kNames[c]);
            if (m != n) throw std::runtime_error("the IMU arrays must have the same length");
        }
        std::vector<brevoxa::format::ImuSample> samples(n);
        double last = writer->lastImuT;
        for (size_t i = 0; i < n; ++i)
            samples[i] = {streamTime(t[i], last, "IMU sample", i),
                          columns[0][i],
                          columns[1][i],
                          columns[2][i],
                          columns[3][i],
                          columns[4][i],
                          columns[5][i],
                          columns[6][i]};
        writer->lastImuT = last;
        if (writer->brec)
            writer->brec->addImu(samples.data(), n);
        else
            writer->aedat4->addImu(samples.data(), n);
        return makeUndefined(env);
    });
}

// appendFrame(handle, t, exposureStartUs, exposureEndUs, width, height,
// pixels): a grey frame, pixels a Uint8Array or Uint16Array of width x
// height samples, rows from the top; checked in lib/ first.
napi_value appendFrame(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 7);
        if (args.size() < 7) throw std::runtime_error("appendFrame needs a handle, times, a size and pixels");
        OpenWriter* writer = streamWriter(env, args[0]);
        brevoxa::format::FrameInfo frame{};
        double last = writer->lastFrameT;
        frame.t = streamTime(valueToDouble(env, args[1]), last, "frame", 0);
        double noOrder = 0;
        frame.exposureStart = streamTime(valueToDouble(env, args[2]), noOrder, "frame", 0);
        noOrder = 0;
        frame.exposureEnd = streamTime(valueToDouble(env, args[3]), noOrder, "frame", 0);
        const double w = valueToDouble(env, args[4]), h = valueToDouble(env, args[5]);
        if (!(w >= 1 && w <= brevoxa::format::kMaxFrameSide && h >= 1 && h <= brevoxa::format::kMaxFrameSide) ||
            w != double(uint16_t(w)) || h != double(uint16_t(h)))
            throw std::runtime_error("a frame's width and height must be whole numbers from 1 to 32767");
        frame.width = uint16_t(w);
        frame.height = uint16_t(h);
        bool isTyped = false;
        napi_is_typedarray(env, args[6], &isTyped);
        napi_typedarray_type type = napi_int8_array;
        size_t length = 0;
        void* data = nullptr;
        if (isTyped) napi_get_typedarray_info(env, args[6], &type, &length, &data, nullptr, nullptr);
        if (!isTyped || (type != napi_uint8_array && type != napi_uint16_array))
            throw std::runtime_error("a frame's pixels must be a Uint8Array or a Uint16Array");
        if (length != size_t(frame.width) * frame.height)
            throw std::runtime_error("a frame's pixels must be width x height samples");
        frame.bytesPerPixel = type == napi_uint16_array ? 2 : 1;
        // 16-bit samples go out little-endian, as both formats hold them.
        std::vector<uint8_t> bytes(length * frame.bytesPerPixel);
        if (frame.bytesPerPixel == 2) {
            const uint16_t* samples = static_cast<const uint16_t*>(data);
            for (size_t i = 0; i < length; ++i) {
                bytes[2 * i] = uint8_t(samples[i]);
                bytes[2 * i + 1] = uint8_t(samples[i] >> 8);
            }
        } else if (length) {
            std::memcpy(bytes.data(), data, length);
        }
        writer->lastFrameT = last;
        if (writer->brec)
            writer->brec->addFrame(frame, bytes.data());
        else
            writer->aedat4->addFrame(frame, bytes.data());
        return makeUndefined(env);
    });
}

napi_value finishWriter(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) throw std::runtime_error("finish needs a handle");
        OpenWriter* writer = externalOf<OpenWriter>(env, args[0]);
        if (writer->brec) {
            writer->brec->finish();
            writer->brec.reset();
        }
        if (writer->aedat4) {
            writer->aedat4->finish();
            writer->aedat4.reset();
        }
        if (writer->npy) {
            writer->npy->finish();
            writer->npy.reset();
        }
        if (writer->npz) {
            writer->npz->finish();
            writer->npz.reset();
        }
        if (writer->aedat2) {
            writer->aedat2->finish();
            writer->aedat2.reset();
        }
        if (writer->hdf5) {
            writer->hdf5->finish();
            writer->hdf5.reset();
        }
        return makeUndefined(env);
    });
}

napi_value init(napi_env env, napi_value exports) {
    const napi_property_descriptor functions[] = {
        {"open", nullptr, openRecording, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"openAsync", nullptr, openRecordingAsync, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"read", nullptr, readRange, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"close", nullptr, closeRecording, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"createWriter", nullptr, createWriter, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"append", nullptr, appendToWriter, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"appendImu", nullptr, appendImu, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"appendFrame", nullptr, appendFrame, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"finish", nullptr, finishWriter, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"formatLines", nullptr, formatLines, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"linesCheck", nullptr, linesCheck, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"writeLines", nullptr, writeLines, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(functions) / sizeof(functions[0]), functions);
    brevoxa_recordings::defineFilters(env, exports);
    brevoxa_recordings::defineRepresentations(env, exports);
    brevoxa_recordings::defineFramePainter(env, exports);
    brevoxa_recordings::defineTimelines(env, exports);
    return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
