/*
 * Connects to a PulseAudio server through a threaded mainloop, runs queries on it and opens record
 * streams. Each request is made with the mainloop lock held; wait_until then sleeps on the
 * mainloop, and the callbacks that run on the mainloop's thread (state changes, query answers, a
 * deadline timer) wake it with pa_threaded_mainloop_signal. Queries go through ask and run, which
 * wait until the operation stops running or the client's timeout passes. A RecordStream keeps a
 * reference to its Client, whose mainloop it locks when destroyed, so the client must outlive it.
 * Its read callback stamps each chunk with a monotonic time taken from its arrival, and its state
 * callback turns a broken stream into one end().
 */
#include "pulse.h"

#include "c_handle.h"
#include "clock.h"
#include "guard.h"
#include "output.h"

#include <pulse/rtclock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavu::pulse {

namespace {

// Lives on wait_until's stack. The timer callback sets `passed` on the mainloop thread, and the
// waiter reads it under the lock.
struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool passed = false;
};

// Signalling wakes wait_until so that it sees the deadline even while `done` is still false.
void deadline_passed(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                     void* userdata) noexcept {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->mainloop, 0);
}

// PulseAudio may leave the name or description null; they become empty strings. A source is a
// monitor when monitor_of_sink names a sink.
SourceInfo to_source(const pa_source_info& info) {
    return SourceInfo{info.name != nullptr ? info.name : "",
                      info.description != nullptr ? info.description : "",
                      info.monitor_of_sink != PA_INVALID_INDEX};
}

} // namespace

std::expected<std::unique_ptr<Client>, std::string>
Client::connect(const std::string& app_name, std::chrono::milliseconds timeout) {
    // The constructor is private, hence new. Each early return destroys the half-built client, and
    // the destructor copes with a null mainloop or context.
    std::unique_ptr<Client> client(new Client());
    client->timeout_ = timeout;
    client->mainloop_ = pa_threaded_mainloop_new();
    if (client->mainloop_ == nullptr) {
        return std::unexpected(std::string("cannot start the PulseAudio client"));
    }
    client->context_ =
        pa_context_new(pa_threaded_mainloop_get_api(client->mainloop_), app_name.c_str());
    if (client->context_ == nullptr) {
        return std::unexpected(std::string("cannot start the PulseAudio client"));
    }
    // Set before the thread starts so that no state change is missed. The raw pointer stays valid
    // because the destructor stops the thread before clearing the callback.
    pa_context_set_state_callback(client->context_, Client::on_context_state, client.get());
    if (pa_threaded_mainloop_start(client->mainloop_) < 0) {
        return std::unexpected(std::string("cannot start the PulseAudio client thread"));
    }

    // Declared after `client`, the lock is released before a failed return destroys the client,
    // whose destructor stops the thread. wait_until gives up the lock while it sleeps.
    Lock lock(client->mainloop_);
    if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected("cannot reach the PulseAudio server: " + client->last_error());
    }
    // Settled means ready, or failed or terminated. Waiting for READY alone would sleep until the
    // timeout after a refusal.
    const auto settled = [&] {
        const auto state = pa_context_get_state(client->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!client->wait_until(settled, timeout)) {
        return std::unexpected(std::string("the PulseAudio server did not answer in time"));
    }
    if (pa_context_get_state(client->context_) != PA_CONTEXT_READY) {
        return std::unexpected("cannot reach the PulseAudio server: " + client->last_error());
    }
    // Set only now, so a failure while connecting comes back as an error and on_lost_ hears only
    // of a connection that was made.
    client->ready_ = true;
    return client;
}

// Signals every state change for whoever waits. ready_ is cleared before the callback, so on_lost_
// runs once. Anything it throws is only warned of, since nothing may pass into PulseAudio.
void Client::on_context_state(pa_context* context, void* self) noexcept {
    auto* client = static_cast<Client*>(self);
    pa_threaded_mainloop_signal(client->mainloop_, 0);
    if (client->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        client->ready_ = false;
        if (client->on_lost_) {
            guarded(client->on_lost_, [](std::string_view what) {
                warn("the loss of the sound server could not be told: " + std::string(what));
            });
        }
    }
}

void Client::on_lost(LostCallback callback) {
    // on_lost_ is read on the mainloop thread, so it is replaced under the lock.
    Lock lock(mainloop_);
    on_lost_ = std::move(callback);
}

bool Client::connected() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

// The thread is stopped first so that no callback runs during the teardown; the mainloop is freed
// last, after the context that uses it.
Client::~Client() {
    if (mainloop_ == nullptr) {
        return;
    }
    pa_threaded_mainloop_stop(mainloop_);
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(mainloop_);
}

std::string Client::last_error() const {
    return pa_strerror(pa_context_errno(context_));
}

// Must be called with the lock held. The deadline is in microseconds: a timeout of 2000 ms puts it
// 2,000,000 µs past now. Any signal rechecks both conditions. Should the timer not be made, only
// `done` ends the wait. The last call to `done` decides the outcome, so an answer that comes
// together with the deadline still counts.
bool Client::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) {
        return true;
    }
    Deadline deadline{mainloop_};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
        deadline_passed, &deadline);
    while (!done() && !deadline.passed) {
        pa_threaded_mainloop_wait(mainloop_);
    }
    // Freed before `deadline` leaves scope, so the callback cannot reach a stale stack object.
    if (timer != nullptr) {
        pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
    }
    return done();
}

// A null operation means the request could not be sent. The handle unrefs the operation on every
// return. Cancelling on timeout keeps the callback from writing into an answer that ask no longer
// holds.
std::expected<void, std::string> Client::run(pa_operation* operation, const std::string& what) {
    if (operation == nullptr) {
        return std::unexpected("cannot ask PulseAudio for " + what + ": " + last_error());
    }
    const CHandle<pa_operation, pa_operation_unref> owned(operation);
    const bool finished = wait_until(
        [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout_);
    if (!finished) {
        pa_operation_cancel(operation);
        return std::unexpected("PulseAudio did not answer in time about " + what);
    }
    return {};
}

std::expected<ServerInfo, std::string> Client::server_info() {
    // The callback fills the fields only when info is given; otherwise they stay empty.
    return ask<ServerInfo>("the server", [this](Answer<ServerInfo>* answer) {
        return pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* userdata) noexcept {
                auto* answer = static_cast<Answer<ServerInfo>*>(userdata);
                answer->take([&] {
                    if (info != nullptr) {
                        answer->value.default_source =
                            info->default_source_name ? info->default_source_name : "";
                        answer->value.default_sink =
                            info->default_sink_name ? info->default_sink_name : "";
                    }
                });
            },
            answer);
    });
}

std::expected<std::vector<SourceInfo>, std::string> Client::sources() {
    using Sources = std::vector<SourceInfo>;
    return ask<Sources>("the audio inputs", [this](Answer<Sources>* answer) {
        // Called once for each source and then once with null info at the end of the list. Only
        // the non-null calls add to the list, and ask waits for the operation's state, not for the
        // number of signals.
        return pa_context_get_source_info_list(
            context_,
            [](pa_context*, const pa_source_info* info, int, void* userdata) noexcept {
                auto* answer = static_cast<Answer<Sources>*>(userdata);
                answer->take([&] {
                    if (info != nullptr) {
                        answer->value.push_back(to_source(*info));
                    }
                });
            },
            answer);
    });
}

std::expected<SourceInfo, std::string> Client::source(const std::string& name) {
    using Source = std::optional<SourceInfo>;
    // For an unknown name the callback gets only null info, so the optional stays empty. `found`
    // fails only when the query itself fails.
    auto found = ask<Source>("the audio input " + name, [&](Answer<Source>* answer) {
        return pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_source_info* info, int, void* userdata) noexcept {
                auto* answer = static_cast<Answer<Source>*>(userdata);
                answer->take([&] {
                    if (info != nullptr) {
                        answer->value = to_source(*info);
                    }
                });
            },
            answer);
    });
    if (!found) {
        return std::unexpected(found.error());
    }
    if (!*found) {
        return std::unexpected("there is no audio input named '" + name + "'");
    }
    return **found;
}

RecordStream::RecordStream(Client& client, int channels, int rate)
    : client_(client), channels_(channels), rate_(rate) {}

// The lock is needed because stream callbacks run on the mainloop thread. They are cleared before
// the disconnect, so its state change cannot call end() on an object being destroyed.
RecordStream::~RecordStream() {
    if (stream_ == nullptr) {
        return;
    }
    Client::Lock lock(client_.mainloop_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

// end() is called only after record() succeeded, since earlier failures come back as its error,
// and only once, through ended_.
void RecordStream::on_state(pa_stream* stream, void* self) noexcept {
    auto* record = static_cast<RecordStream*>(self);
    pa_threaded_mainloop_signal(record->client_.mainloop_, 0);
    const auto state = pa_stream_get_state(stream);
    if (!PA_STREAM_IS_GOOD(state) && record->started_ && !record->ended_) {
        guarded([&] { record->end(record->device_ + " stopped: " + record->client_.last_error()); },
                [](std::string_view what) {
                    warn("the end of a sound input could not be told: " + std::string(what));
                });
    }
}

void RecordStream::end(const std::string& reason) {
    // Set first, so that reads arriving after the end are only dropped.
    ended_ = true;
    if (on_end_) {
        on_end_(reason);
    }
}

// Sound that cannot be taken in ends the stream, as a lost device does: what its reader
// already has stays, and the recording goes on without it.
void RecordStream::on_read(pa_stream* stream, size_t, void* self) noexcept {
    // Once ended, what still arrives is discarded so that it does not pile up in the server's
    // buffer.
    auto* record = static_cast<RecordStream*>(self);
    if (record->ended_) {
        record->drop_all(stream);
        return;
    }
    guarded([&] { record->deliver(stream); },
            [&](std::string_view what) {
                record->drop_all(stream);
                record->end(record->device_ + " failed: " + std::string(what));
            });
}

void RecordStream::drop_all(pa_stream* stream) {
    // Holes are dropped too. A peek error stops the loop and leaves the rest.
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        pa_stream_drop(stream);
    }
}

void RecordStream::deliver(pa_stream* stream) {
    const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(channels_);

    // Sound is stamped by its arrival: what is readable now ends about now. The server's
    // latency figures are not used; they lag behind when a sink changes its buffering (and
    // null sinks report latencies they never have), which would shift the sound by hundreds
    // of milliseconds. With small fragments the arrival is within a fragment or two of the
    // capture.
    const std::size_t readable = pa_stream_readable_size(stream);
    // For 48 kHz stereo, frame_bytes is 8; 3840 readable bytes are 480 frames, so 480 ×
    // 1,000,000,000 / 48,000 = 10,000,000 ns, and the first sample is dated 10 ms before now.
    // Multiplying before dividing keeps the nanoseconds.
    std::int64_t start_ns =
        monotonic_ns() - static_cast<std::int64_t>(readable / frame_bytes) * 1'000'000'000 / rate_;

    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        const std::size_t frames = bytes / frame_bytes;
        // A hole (no data) is left for the time stamps to bridge with silence.
        if (data != nullptr && on_data_) {
            on_data_(start_ns, std::span(static_cast<const float*>(data),
                                         frames * static_cast<std::size_t>(channels_)));
        }
        // Each chunk's stamp follows from the one before plus its duration.
        start_ns += static_cast<std::int64_t>(frames) * 1'000'000'000 / rate_;
        pa_stream_drop(stream);
    }
}

std::expected<std::unique_ptr<RecordStream>, std::string>
Client::record(const std::string& device, int channels, int rate,
               std::chrono::milliseconds fragment, DataCallback on_data, EndCallback on_end,
               bool pinned) {
    std::unique_ptr<RecordStream> record(new RecordStream(*this, channels, rate));
    // The label used in messages; an empty device means the default source.
    record->device_ = device.empty() ? std::string("the default audio input") : device;
    record->on_data_ = std::move(on_data);
    record->on_end_ = std::move(on_end);

    // 32-bit floats in native byte order match the float span the data callback gets.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate),
                              static_cast<std::uint8_t>(channels)};
    // Declared after `record`, the lock is released before a failed return destroys the stream,
    // whose destructor takes the lock itself.
    Lock lock(mainloop_);
    record->stream_ = pa_stream_new(context_, "Recording", &spec, nullptr);
    if (record->stream_ == nullptr) {
        return std::unexpected("cannot record from " + record->device_ + ": " + last_error());
    }
    pa_stream_set_state_callback(record->stream_, RecordStream::on_state, record.get());
    pa_stream_set_read_callback(record->stream_, RecordStream::on_read, record.get());

    // Small fragments keep the time stamps close to the moment of capture.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // Converts the fragment to bytes: 20 ms at 48 kHz stereo float is 960 frames of 8 bytes, 7680
    // bytes. A maxlength of -1 leaves the largest buffer to the server.
    attributes.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &spec));
    // ADJUST_LATENCY has the server size its buffering to fragsize; DONT_MOVE keeps a pinned
    // stream on its device.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
        (pinned ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(record->stream_, device.empty() ? nullptr : device.c_str(),
                                 &attributes, flags) < 0) {
        return std::unexpected("cannot record from " + record->device_ + ": " + last_error());
    }
    const auto settled = [&] {
        const auto state = pa_stream_get_state(record->stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!wait_until(settled, timeout_)) {
        return std::unexpected("PulseAudio did not start recording from " + record->device_ +
                               " in time");
    }
    if (pa_stream_get_state(record->stream_) != PA_STREAM_READY) {
        return std::unexpected("cannot record from " + record->device_ + ": " + last_error());
    }
    // From here on, on_state reports a broken stream through end() instead of through this call's
    // result.
    record->started_ = true;
    return record;
}

} // namespace mavu::pulse
