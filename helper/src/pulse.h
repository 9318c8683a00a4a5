#pragma once

#include "guard.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavu::pulse {

struct SourceInfo {
    std::string name;
    std::string description;
    bool is_monitor = false;
};

struct ServerInfo {
    std::string default_source;
    std::string default_sink;
};

class RecordStream;

// A connection to the PulseAudio server on a thread of its own. It never starts a server and
// gives up after a short time, so a query cannot hang on a missing or stuck server.
class Client {
public:
    static std::expected<std::unique_ptr<Client>, std::string>
    connect(const std::string& app_name, std::chrono::milliseconds timeout);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Called once, on the client's thread, when the connection to the server breaks after it
    // was made (the server ended or crashed).
    using LostCallback = std::function<void()>;
    void on_lost(LostCallback callback);
    // False once the connection has broken.
    bool connected() const;

    std::expected<ServerInfo, std::string> server_info();
    std::expected<std::vector<SourceInfo>, std::string> sources();
    // Accepts the special names "@DEFAULT_SOURCE@" and "@DEFAULT_MONITOR@".
    std::expected<SourceInfo, std::string> source(const std::string& name);

    // Called on the client's thread with interleaved float samples and the monotonic time of
    // their first sample.
    using DataCallback = std::function<void(std::int64_t start_ns, std::span<const float> samples)>;
    // Called on the client's thread once when the stream stops delivering for good.
    using EndCallback = std::function<void(const std::string& reason)>;

    // Records from `device` (a source name; empty for the default source). A `pinned` stream
    // stays on its device: when the device goes away the stream ends instead of the server
    // moving it to another one.
    std::expected<std::unique_ptr<RecordStream>, std::string>
    record(const std::string& device, int channels, int rate, std::chrono::milliseconds fragment,
           DataCallback on_data, EndCallback on_end, bool pinned = false);

private:
    friend class RecordStream;
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) {
            pa_threaded_mainloop_lock(mainloop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
    };
    Client() = default;
    static void on_context_state(pa_context* context, void* self) noexcept;
    // Waits on the client's thread (lock held) until `done` or the deadline.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    std::expected<void, std::string> run(pa_operation* operation, const std::string& what);

    // What a server query fills in from its callbacks on the client's thread.
    template <class T> struct Answer {
        pa_threaded_mainloop* mainloop;
        T value{};
        std::string failure{}; // why the value could not be filled in

        // Fills the value in from a callback PulseAudio makes and wakes the query. Nothing
        // thrown passes into PulseAudio; the query fails instead.
        template <class Fill> void take(Fill fill) noexcept {
            guarded(fill, [this](std::string_view what) { failure = what; });
            pa_threaded_mainloop_signal(mainloop, 0);
        }
    };
    // Starts the query `request` makes (given its answer) and waits for its outcome.
    template <class T, class Request>
    std::expected<T, std::string> ask(const std::string& what, Request request) {
        Answer<T> answer{mainloop_, {}, {}};
        Lock lock(mainloop_);
        if (auto done = run(request(&answer), what); !done) {
            return std::unexpected(done.error());
        }
        if (!answer.failure.empty()) {
            return std::unexpected("cannot read the answer about " + what + ": " +
                                   answer.failure);
        }
        return std::move(answer.value);
    }
    std::string last_error() const;

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    std::chrono::milliseconds timeout_{2000};
    bool ready_ = false;
    LostCallback on_lost_;
};

// One recording stream; it stops delivering when destroyed.
class RecordStream {
public:
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    const std::string& device() const { return device_; }

private:
    friend class Client;
    RecordStream(Client& client, int channels, int rate);
    static void on_read(pa_stream* stream, size_t bytes, void* self) noexcept;
    static void on_state(pa_stream* stream, void* self) noexcept;
    void deliver(pa_stream* stream);
    void drop_all(pa_stream* stream);
    // The stream delivers nothing more; `on_end_` hears why, once.
    void end(const std::string& reason);

    Client& client_;
    pa_stream* stream_ = nullptr;
    std::string device_;
    int channels_ = 0;
    int rate_ = 0;
    Client::DataCallback on_data_;
    Client::EndCallback on_end_;
    bool started_ = false;
    bool ended_ = false;
};

} // namespace mavu::pulse
