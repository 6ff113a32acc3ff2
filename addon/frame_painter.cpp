// Polarity frames of a time range of an open recording, read and painted on
// two threads of their own for the exports (lib/frame-painter.js): one reads
// the next windows' events ahead while the other paints. Frame k shows, per
// pixel, the polarity of the latest event of [from + k * period, + window),
// cut at `to`: 2 for a non-zero polarity, 1 for zero, 0 where none fell, as
// lib/render-frames.js paints it. The frames go into buffers that JavaScript
// lends once (slots): the painting thread fills a free slot, hands it over
// in frame order and waits while none is free, so a slow consumer (ffmpeg's
// pipe, the PNG deflate) holds it back with a bounded number of frames in
// flight and no frame buffer is made per frame.
#include <node_api.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_arrays.h"
#include "open_recording.h"

namespace brevoxa_recordings {

namespace {

using namespace brevoxa_native;

// What a slot holds once painted.
enum class Layout {
    // width x height RGBA pixels, through a table of 256 packed words.
    Rgba = 0,
    // The palette indices as a PNG's image data before deflate: each row
    // after a filter byte 0 (none).
    PngRows = 1,
};

struct Plan {
    uint64_t fromUs = 0, toUs = 0, periodUs = 1, windowUs = 1;
    // Events of a window are read and painted this much recording time at a
    // time, so a dense window never needs all its events at once.
    uint64_t pieceUs = 1;
    size_t count = 0;
    size_t width = 0, height = 0;
    Layout layout = Layout::Rgba;
    uint32_t table[256] = {};

    size_t slotBytes() const { return layout == Layout::Rgba ? width * height * 4 : (width + 1) * height; }
};

// A message from the thread: frame `index` is in `slot`, or (index -1) the
// thread has ended, with `error` when it failed.
struct Delivery {
    long long index = -1;
    size_t slot = 0;
    bool failed = false;
    std::string error;
};

class FramePainter {
public:
    FramePainter(napi_env env, OpenRecording* rec, const Plan& plan) : env_(env), rec_(rec), plan_(plan) {}
    FramePainter(const FramePainter&) = delete;
    FramePainter& operator=(const FramePainter&) = delete;
    ~FramePainter() { halt(); }

    // Takes the slots (Uint8Arrays of slotBytes each) and the recording's
    // handle (kept alive by references) and starts the threads.
    void start(napi_value handle, napi_value slots, napi_value deliver) {
        uint32_t n = 0;
        napi_get_array_length(env_, slots, &n);
        if (n == 0) throw std::runtime_error("a painter needs at least one slot");
        for (uint32_t i = 0; i < n; ++i) {
            napi_value slot = nullptr;
            napi_get_element(env_, slots, i, &slot);
            size_t length = 0;
            uint8_t* data = const_cast<uint8_t*>(typedArrayIn<uint8_t>(env_, slot, napi_uint8_array, length, "a slot"));
            if (length != plan_.slotBytes())
                throw std::runtime_error("a slot must hold " + std::to_string(plan_.slotBytes()) + " bytes");
            napi_ref ref = nullptr;
            napi_create_reference(env_, slot, 1, &ref);
            slotRefs_.push_back(ref);
            slots_.push_back(data);
        }
        free_.assign(n, true);
        napi_create_reference(env_, handle, 1, &handleRef_);
        napi_value name = makeString(env_, "brevoxa frame painter");
        if (napi_create_threadsafe_function(env_, deliver, nullptr, name, 0, 1, nullptr, nullptr, this, callJs,
                                            &tsfn_) != napi_ok)
            throw std::runtime_error("cannot start the frame painter");
        napi_add_env_cleanup_hook(env_, cleanup, this);
        hooked_ = true;
        reader_ = std::move(rec_->reader);
        rec_->lent = true;
        readThread_ = std::thread([this] { readAhead(); });
        paintThread_ = std::thread([this] { paint(); });
        // Named from here, so they carry their names from the start; they
        // show in a debugger and top -H.
        pthread_setname_np(readThread_.native_handle(), "bvx-frame-read");
        pthread_setname_np(paintThread_.native_handle(), "bvx-frame-paint");
    }

    // The slot's frame has been used: the thread may paint into it again.
    void release(size_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot >= free_.size()) throw std::runtime_error("no such slot");
        free_[slot] = true;
        wake_.notify_all();
    }

    // Ends the threads after the piece each is at; the end is still
    // delivered.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }

private:
    // A piece of a frame's window as read, for the painting thread.
    struct Piece {
        size_t frame = 0;
        std::vector<brevoxa::Event2D> events;
        bool last = false;  // the window's last piece
    };
    // Pieces read ahead of the painting: the next frames' events are
    // decoded while one is painted, at most this many pieces (of about
    // PIECE_EVENTS of lib/frame-painter.js each) held.
    static constexpr size_t kPiecesAhead = 4;

    // The reading thread: each window's events in pieces of pieceUs, the
    // first piece after a seek to the window's start (windows may overlap
    // or leave gaps), every window at least one piece.
    void readAhead() {
        std::string error;
        try {
            brevoxa::EvFileReader& reader = *reader_;
            for (size_t k = 0; k < plan_.count; ++k) {
                const uint64_t start = plan_.fromUs + k * plan_.periodUs;
                const uint64_t end = std::min(start + plan_.windowUs, plan_.toUs);
                reader.seek(start);
                for (uint64_t at = start;;) {
                    const uint64_t step = std::min(plan_.pieceUs, end - at);
                    brevoxa::EventBuffer read = step > 0 ? reader.readNext(step) : nullptr;
                    at += step;
                    Piece piece;
                    piece.frame = k;
                    piece.last = at >= end;
                    {
                        std::unique_lock<std::mutex> lock(mutex_);
                        wake_.wait(lock, [&] { return stop_ || ahead_.size() < kPiecesAhead; });
                        if (stop_) return;
                        if (!spares_.empty()) {
                            piece.events = std::move(spares_.back());
                            spares_.pop_back();
                        }
                    }
                    // Copied into a vector of our own, so the reader keeps
                    // reusing its buffer and nothing large is made per read.
                    if (read) piece.events.assign(read->begin(), read->end());
                    read.reset();
                    std::lock_guard<std::mutex> lock(mutex_);
                    ahead_.push_back(std::move(piece));
                    wake_.notify_all();
                    if (at >= end) break;
                }
            }
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "the recording could not be read";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        readDone_ = true;
        readError_ = std::move(error);
        wake_.notify_all();
    }

    // The painting thread: the pieces painted in order into the event layer
    // (later events win), each frame composed into a free slot and handed
    // to JavaScript.
    void paint() {
        Delivery end;
        std::vector<uint8_t> layer(plan_.width * plan_.height);
        bool fresh = true;  // the next piece starts a frame
        Piece piece;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (piece.events.capacity() > 0) {
                    piece.events.clear();
                    spares_.push_back(std::move(piece.events));
                }
                wake_.wait(lock, [&] { return stop_ || readDone_ || !ahead_.empty(); });
                if (stop_) break;
                if (ahead_.empty()) {
                    end.failed = !readError_.empty();
                    end.error = readError_;
                    break;
                }
                piece = std::move(ahead_.front());
                ahead_.pop_front();
                wake_.notify_all();
            }
            if (fresh) std::fill(layer.begin(), layer.end(), uint8_t(0));
            for (const brevoxa::Event2D& e : piece.events) {
                if (e.x < plan_.width && e.y < plan_.height) layer[size_t(e.y) * plan_.width + e.x] = e.p ? 2 : 1;
            }
            fresh = piece.last;
            if (!piece.last) continue;
            size_t slot = 0;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || std::find(free_.begin(), free_.end(), true) != free_.end(); });
                if (stop_) break;
                slot = static_cast<size_t>(std::find(free_.begin(), free_.end(), true) - free_.begin());
                free_[slot] = false;
            }
            compose(layer, slots_[slot]);
            auto* frame = new Delivery{static_cast<long long>(piece.frame), slot, false, {}};
            if (napi_call_threadsafe_function(tsfn_, frame, napi_tsfn_blocking) != napi_ok) {
                delete frame;
                break;  // the environment is going away
            }
        }
        auto* last = new Delivery(std::move(end));
        if (napi_call_threadsafe_function(tsfn_, last, napi_tsfn_blocking) != napi_ok) delete last;
        napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    }

    // The slot's pixels from the event layer. A layer under the events (a
    // grey frame of the recording per frame) would be drawn here: pixels
    // without an event (0) take the base image instead of the table's
    // colour.
    void compose(const std::vector<uint8_t>& layer, uint8_t* out) const {
        const size_t w = plan_.width, h = plan_.height;
        if (plan_.layout == Layout::Rgba) {
            for (size_t i = 0; i < w * h; ++i) std::memcpy(out + 4 * i, &plan_.table[layer[i]], 4);
            return;
        }
        for (size_t y = 0; y < h; ++y) {
            out[y * (w + 1)] = 0;
            std::memcpy(out + y * (w + 1) + 1, layer.data() + y * w, w);
        }
    }

    // On the JavaScript thread: a frame to JavaScript, or the end (the
    // thread joined and the reader given back first).
    static void callJs(napi_env env, napi_value deliver, void* context, void* data) {
        auto* painter = static_cast<FramePainter*>(context);
        auto* delivery = static_cast<Delivery*>(data);
        const Delivery d = std::move(*delivery);
        delete delivery;
        if (!env) return;  // torn down: the clean-up hook joins the thread
        if (d.index < 0) painter->finish();
        napi_value args[3] = {};
        napi_create_int64(env, d.index, &args[0]);
        napi_create_int64(env, static_cast<int64_t>(d.slot), &args[1]);
        args[2] = d.failed ? makeString(env, d.error) : makeNull(env);
        napi_value undefined = nullptr, result = nullptr;
        napi_get_undefined(env, &undefined);
        napi_call_function(env, undefined, deliver, 3, args, &result);
    }

    // Joins the thread and gives the reader and the slots back.
    void finish() {
        halt();
        rec_->reader = std::move(reader_);
        rec_->lent = false;
        for (napi_ref ref : slotRefs_) napi_delete_reference(env_, ref);
        slotRefs_.clear();
        if (handleRef_) napi_delete_reference(env_, handleRef_);
        handleRef_ = nullptr;
    }

    // Stops and joins the threads. The handle is not touched: when the
    // environment is torn down it may be gone, and the reader goes with
    // the painter.
    void halt() {
        stop();
        if (paintThread_.joinable()) paintThread_.join();
        if (readThread_.joinable()) readThread_.join();
        if (hooked_) napi_remove_env_cleanup_hook(env_, cleanup, this);
        hooked_ = false;
    }

    static void cleanup(void* arg) {
        auto* painter = static_cast<FramePainter*>(arg);
        painter->hooked_ = false;
        painter->halt();
    }

    napi_env env_;
    OpenRecording* rec_;
    std::unique_ptr<brevoxa::EvFileReader> reader_;  // the handle's, while lent
    const Plan plan_;
    std::vector<uint8_t*> slots_;
    std::vector<napi_ref> slotRefs_;
    napi_ref handleRef_ = nullptr;
    napi_threadsafe_function tsfn_ = nullptr;
    bool hooked_ = false;
    std::thread readThread_, paintThread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<bool> free_;
    std::deque<Piece> ahead_;
    std::vector<std::vector<brevoxa::Event2D>> spares_;  // painted pieces' vectors, for reuse
    bool readDone_ = false;
    std::string readError_;
    bool stop_ = false;
};

FramePainter* painterOf(napi_env env, napi_value value) {
    void* data = nullptr;
    if (typeOf(env, value) != napi_external || napi_get_value_external(env, value, &data) != napi_ok || !data)
        throw std::runtime_error("not a frame painter");
    return static_cast<FramePainter*>(data);
}

uint64_t wholeOption(napi_env env, napi_value options, const char* name) {
    napi_value value = nullptr;
    napi_get_named_property(env, options, name, &value);
    return saturatingToU64(numberArg(env, value));
}

// paintFrames(handle, plan, slots, deliver) -> painter
// plan: { fromUs, toUs, periodUs, windowUs, pieceUs, count, width, height,
// layout (0 RGBA, 1 PNG rows), table (Uint32Array of 256, for RGBA) },
// checked by lib/frame-painter.js; slots: Uint8Arrays of a frame's bytes
// each; deliver(index, slot, null) for each frame in order, then
// deliver(-1, 0, error or null) once the thread has ended.
napi_value paintFrames(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 4);
        if (args.size() < 4 || typeOf(env, args[3]) != napi_function)
            throw std::runtime_error("paintFrames needs a handle, a plan, slots and a callback");
        void* data = nullptr;
        if (typeOf(env, args[0]) != napi_external || napi_get_value_external(env, args[0], &data) != napi_ok || !data)
            throw std::runtime_error("not an open handle");
        auto* rec = static_cast<OpenRecording*>(data);
        rec->own();
        Plan plan;
        plan.fromUs = wholeOption(env, args[1], "fromUs");
        plan.toUs = wholeOption(env, args[1], "toUs");
        plan.periodUs = std::max<uint64_t>(1, wholeOption(env, args[1], "periodUs"));
        plan.windowUs = std::max<uint64_t>(1, wholeOption(env, args[1], "windowUs"));
        plan.pieceUs = std::max<uint64_t>(1, wholeOption(env, args[1], "pieceUs"));
        plan.count = static_cast<size_t>(wholeOption(env, args[1], "count"));
        plan.width = static_cast<size_t>(wholeOption(env, args[1], "width"));
        plan.height = static_cast<size_t>(wholeOption(env, args[1], "height"));
        plan.layout = wholeOption(env, args[1], "layout") == 1 ? Layout::PngRows : Layout::Rgba;
        if (plan.layout == Layout::Rgba) {
            napi_value table = nullptr;
            napi_get_named_property(env, args[1], "table", &table);
            size_t n = 0;
            const uint32_t* words = typedArrayIn<uint32_t>(env, table, napi_uint32_array, n, "table");
            if (n != 256) throw std::runtime_error("the colour table must hold 256 words");
            std::copy(words, words + 256, plan.table);
        }
        auto* painter = new FramePainter(env, rec, plan);
        napi_value external = nullptr;
        if (napi_create_external(
                env, painter, [](napi_env, void* p, void*) { delete static_cast<FramePainter*>(p); }, nullptr,
                &external) != napi_ok) {
            delete painter;
            throw std::runtime_error("cannot make the frame painter");
        }
        painter->start(args[0], args[2], args[3]);
        return external;
    });
}

// releaseFrame(painter, slot): the slot's frame is used.
napi_value releaseFrame(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 2);
        if (args.size() < 2) throw std::runtime_error("releaseFrame needs a painter and a slot");
        painterOf(env, args[0])->release(static_cast<size_t>(numberArg(env, args[1])));
        return makeUndefined(env);
    });
}

// stopFrames(painter): no frames after the one being painted.
napi_value stopFrames(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        std::vector<napi_value> args = getArgs(env, info, 1);
        if (args.empty()) throw std::runtime_error("stopFrames needs a painter");
        painterOf(env, args[0])->stop();
        return makeUndefined(env);
    });
}

}  // namespace

void defineFramePainter(napi_env env, napi_value exports) {
    const napi_property_descriptor functions[] = {
        {"paintFrames", nullptr, paintFrames, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"releaseFrame", nullptr, releaseFrame, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"stopFrames", nullptr, stopFrames, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(functions) / sizeof(functions[0]), functions);
}

}  // namespace brevoxa_recordings
