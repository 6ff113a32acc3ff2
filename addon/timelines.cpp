// A recording's playback timeline for lib/recordings.js, on a thread of
// Node's pool: from the file's block index at once, or exact (every block
// decoded, on the decode pool) with progress.
#include <node_api.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "event_arrays.h"
#include "format/byte_source.h"
#include "format/recording_open.h"
#include "format/timeline_bins.h"

namespace brevoxa_recordings {

namespace {

using brevoxa_native::guarded;
using brevoxa_native::makeFractionReporter;
using brevoxa_native::makeString;
using brevoxa_native::ObjectBuilder;
using brevoxa_native::reportFraction;
using brevoxa_native::typeOf;
using brevoxa_native::valueToString;

// A file source that reports the share of the file read through it, for
// the open of a file without an index (its scan reads it whole).
class ReportingSource : public brevoxa::format::ByteSource {
public:
    ReportingSource(std::unique_ptr<ByteSource> inner, std::function<void(double)> report)
        : inner_(std::move(inner)), report_(std::move(report)) {}
    uint64_t size() const override { return inner_->size(); }
    bool fileIdentity(brevoxa::format::FileIdentity& out) const override { return inner_->fileIdentity(out); }
    bool readAt(uint64_t offset, void* out, size_t n) const override {
        const bool ok = inner_->readAt(offset, out, n);
        if (reporting_.load(std::memory_order_acquire)) {
            const uint64_t size = std::max<uint64_t>(inner_->size(), 1);
            const uint64_t bytes = read_.fetch_add(n, std::memory_order_relaxed) + n;
            uint64_t next = next_.load(std::memory_order_relaxed);
            // The scan may read some bytes twice: never more than nearly done.
            if (bytes >= next && next_.compare_exchange_strong(next, bytes + size / 100 + 1))
                report_(std::min(0.99, double(bytes) / double(size)));
        }
        return ok;
    }
    // Reads after the open are not the open's.
    void stopReporting() { reporting_.store(false, std::memory_order_release); }

private:
    std::unique_ptr<ByteSource> inner_;
    std::function<void(double)> report_;
    mutable std::atomic<uint64_t> read_{0}, next_{0};
    std::atomic<bool> reporting_{true};
};

struct TimelineJob {
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
    napi_threadsafe_function report = nullptr;
    std::string path;
    bool exact = false;
    bool indexed = false;  // the reader keeps a block index (index mode)
    brevoxa::format::TimelineBins bins;
    std::string error;
    double nextReport = 0;
};

napi_value binsObject(napi_env env, const brevoxa::format::TimelineBins& bins) {
    double *t = nullptr, *c = nullptr, *tt = nullptr;
    int16_t* id = nullptr;
    napi_value stamps = newTypedArray(env, napi_float64_array, bins.stamps.size(), &t);
    napi_value counts = newTypedArray(env, napi_float64_array, bins.counts.size(), &c);
    for (size_t i = 0; i < bins.stamps.size(); ++i) {
        t[i] = double(bins.stamps[i]);
        c[i] = double(bins.counts[i]);
    }
    napi_value triggerT = newTypedArray(env, napi_float64_array, bins.rising.size(), &tt);
    napi_value triggerId = newTypedArray(env, napi_int16_array, bins.rising.size(), &id);
    for (size_t i = 0; i < bins.rising.size(); ++i) {
        tt[i] = double(bins.rising[i].t);
        // The module's timeline gives a pulse's id as its low 8 bits, signed.
        id[i] = int8_t(uint8_t(bins.rising[i].id & 0xff));
    }
    return ObjectBuilder(env)
        .number("binUs", double(bins.binUs))
        .boolean("exact", bins.exact)
        .set("t", stamps)
        .set("c", counts)
        .set("triggers", ObjectBuilder(env).set("t", triggerT).set("id", triggerId).value())
        .value();
}

void report(TimelineJob& job, double fraction) {
    if (job.report) reportFraction(job.report, fraction);
}

void runJob(napi_env, void* data) {
    auto* job = static_cast<TimelineJob*>(data);
    try {
        std::unique_ptr<brevoxa::format::ByteSource> file = brevoxa::format::openFileSource(job->path, job->error);
        brevoxa::format::OpenedRecording opened;
        if (file) {
            ReportingSource* reporting = nullptr;
            if (!job->exact && job->report) {
                auto source = std::make_unique<ReportingSource>(std::move(file), [job](double f) { report(*job, f); });
                reporting = source.get();
                file = std::move(source);
            }
            opened = brevoxa::format::openRecordingSource(std::move(file), job->error, {}, job->path);
            if (reporting && opened.reader) reporting->stopReporting();
        }
        if (!opened.reader) {
            job->error =
                "cannot open recording " + job->path + ": " + (job->error.empty() ? "not readable" : job->error);
            return;
        }
        if (!job->exact) {
            job->indexed = brevoxa::format::timelineFromIndex(*opened.reader, job->bins);
            return;
        }
        brevoxa::format::exactTimeline(*opened.reader, job->bins, [job](double fraction) {
            if (fraction >= job->nextReport) {
                job->nextReport = fraction + 0.01;
                report(*job, fraction);
            }
            return true;
        });
    } catch (const std::exception& e) {
        job->error = e.what();
    }
}

void finishJob(napi_env env, napi_status, void* data) {
    std::unique_ptr<TimelineJob> job(static_cast<TimelineJob*>(data));
    if (job->report) napi_release_threadsafe_function(job->report, napi_tsfn_release);
    if (!job->error.empty()) {
        napi_value error = nullptr;
        napi_create_error(env, nullptr, makeString(env, job->error), &error);
        napi_reject_deferred(env, job->deferred, error);
    } else if (!job->exact && !job->indexed) {
        napi_value null = nullptr;
        napi_get_null(env, &null);
        napi_resolve_deferred(env, job->deferred, null);
    } else {
        napi_value result = nullptr;
        try {
            result = binsObject(env, job->bins);
        } catch (const std::exception& e) {
            napi_value error = nullptr;
            napi_create_error(env, nullptr, makeString(env, e.what()), &error);
            napi_reject_deferred(env, job->deferred, error);
            napi_delete_async_work(env, job->work);
            return;
        }
        napi_resolve_deferred(env, job->deferred, result);
    }
    napi_delete_async_work(env, job->work);
}

// timelineAsync(path, exact, onProgress?) -> Promise<bins | null>. Not
// exact: from the block index (null when the file keeps none), with
// onProgress(fraction) as the open reads a file without an index. Exact:
// onProgress(fraction) as the blocks are decoded.
napi_value timelineAsync(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = brevoxa_native::getArgs(env, info, 3);
        if (args.empty() || typeOf(env, args[0]) != napi_string)
            throw std::runtime_error("a recording path is required");
        auto job = std::make_unique<TimelineJob>();
        job->path = valueToString(env, args[0]);
        if (args.size() > 1) napi_get_value_bool(env, args[1], &job->exact);
        napi_value name = makeString(env, "brevoxa timeline");
        if (args.size() > 2 && typeOf(env, args[2]) == napi_function) {
            job->report = makeFractionReporter(env, args[2], "brevoxa timeline", "the timeline");
        }
        napi_value promise = nullptr;
        napi_create_promise(env, &job->deferred, &promise);
        napi_create_async_work(env, nullptr, name, runJob, finishJob, job.get(), &job->work);
        napi_queue_async_work(env, job->work);
        job.release();
        return promise;
    });
}

}  // namespace

void defineTimelines(napi_env env, napi_value exports) {
    const napi_property_descriptor functions[] = {
        {"timelineAsync", nullptr, timelineAsync, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(functions) / sizeof(functions[0]), functions);
}

}  // namespace brevoxa_recordings
