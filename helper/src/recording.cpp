#include "recording.h"

#include "audio_recorder.h"
#include "av.h"
#include "camera_recorder.h"
#include "clock.h"
#include "guard.h"
#include "monitor.h"
#include "mp4_file.h"
#include "options.h"
#include "output.h"
#include "pulse.h"
#include "recorder.h"
#include "screen_recorder.h"
#include "signals.h"
#include "video_encoder.h"
#include "x11.h"
#include "x11_monitors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mavu {
namespace {

using namespace std::chrono_literals;

std::string size_text(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Collects the faults reported by worker threads and wakes the main loop. report_error tells
// the program the first one at once ("ERROR:" on stdout); later ones only go to stderr.
class Failures {
public:
    explicit Failures(const Wakeup& wakeup) : wakeup_(wakeup) {}
    void report(const Fault& fault) {
        report_error(fault);
        any_ = true;
        wakeup_.notify();
    }
    bool any() const { return any_; }

private:
    const Wakeup& wakeup_;
    std::atomic<bool> any_{false};
};

// "FINISHING" when the files begin to be finished, then "FINISHING <what is left>" at least once
// a second from a thread of its own until they are complete, however long the encoders take to
// drain on a busy machine. Should the lines fail, the files are finished all the same.
class FinishingProgress {
public:
    explicit FinishingProgress(std::function<std::string()> describe)
        : describe_(std::move(describe)) {
        emit_line("FINISHING");
        thread_ = std::thread([this] {
            guarded([this] { tell_until_done(); },
                    [](std::string_view what) { warn("no more progress lines: " + std::string(what)); });
        });
    }
    ~FinishingProgress() { done(); }
    FinishingProgress(const FinishingProgress&) = delete;
    FinishingProgress& operator=(const FinishingProgress&) = delete;

    void done() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    static constexpr auto kProgressPeriod = 500ms;

    void tell_until_done() {
        std::unique_lock guard(lock_);
        while (!done_) {
            if (!changed_.wait_for(guard, kProgressPeriod, [this] { return done_; })) {
                guard.unlock();
                emit_line("FINISHING " + describe_());
                guard.lock();
            }
        }
    }

    std::function<std::string()> describe_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// One step of the finish, whatever it throws: a fault when it kept nothing.
template <class Step> std::expected<void, Fault> finish_step(Step step) {
    return guarded(step, [](std::string_view what) -> std::expected<void, Fault> {
        return std::unexpected(recorder_fault(what));
    });
}

std::string at_fps(const RecordOptions& options) {
    return " at " + std::to_string(options.fps) + " fps";
}

// A window is recorded by its own picture, wherever it moves. The X server hands out no
// picture of a window that reaches past the screen, so then the part on screen is recorded
// where it is now.
std::expected<ScreenSource, std::string> window_source(Display* display,
                                                       const RecordOptions& options) {
    const unsigned long window = *options.window;
    const std::string name = "window " + std::to_string(window);
    const auto geometry = x11::window_geometry(display, window);
    if (!geometry) {
        return std::unexpected("there is no " + name);
    }
    if (!geometry->viewable) {
        return std::unexpected(name + " is not on screen");
    }
    ScreenSource source;
    source.display_name = DisplayString(display);
    const int left = std::max(geometry->x, 0);
    const int top = std::max(geometry->y, 0);
    const int right = std::min(geometry->x + geometry->width,
                               DisplayWidth(display, DefaultScreen(display)));
    const int bottom = std::min(geometry->y + geometry->height,
                                DisplayHeight(display, DefaultScreen(display)));
    if (left == geometry->x && top == geometry->y && right - left == geometry->width &&
        bottom - top == geometry->height) {
        source.window = window;
        source.width = geometry->width;
        source.height = geometry->height;
        emit_line("Recording " + name + " (" + size_text(geometry->width, geometry->height) + ")" +
                  at_fps(options));
        return source;
    }
    if (right - left < 2 || bottom - top < 2) {
        return std::unexpected(name + " is off the screen");
    }
    warn(name + " reaches past the screen; recording the part on screen, where it is now");
    source.x = left;
    source.y = top;
    source.width = even_down(right - left);
    source.height = even_down(bottom - top);
    emit_line("Recording " + size_text(source.width, source.height) + "+" + std::to_string(left) +
              "+" + std::to_string(top) + " of " + name + at_fps(options));
    return source;
}

// A display, or an area of it.
std::expected<ScreenSource, std::string> display_source(Display* display,
                                                        const RecordOptions& options) {
    const auto monitors = x11_monitors::list(display);
    const auto monitor = *x11_monitors::by_id_or_main(monitors, options.display);
    if (options.display && monitor.id != *options.display) {
        warn("there is no display " + std::to_string(*options.display) +
             "; recording the main display");
    }
    const auto region = region_for(
        monitor, options.mode == CaptureMode::Area ? options.crop : std::optional<Crop>{});
    if (!region) {
        return std::unexpected(region.error());
    }
    emit_line("Recording " + size_text(region->width, region->height) + "+" +
              std::to_string(region->x) + "+" + std::to_string(region->y) + " of display " +
              std::to_string(monitor.id) + at_fps(options));
    return ScreenSource{DisplayString(display), std::nullopt, region->x, region->y, region->width,
                        region->height};
}

// What the options ask to record. The display is only needed to work this out; the grabs have
// a connection of their own, and a closed one cannot end the process should the X server go
// away mid-recording.
std::expected<ScreenSource, Fault> find_source(const RecordOptions& options) {
    auto display = x11::open_display();
    if (!display) {
        return std::unexpected(Fault{"The screen cannot be read", display.error()});
    }
    // Under Wayland the grab of the screen would give black pictures; X11 programs' windows
    // still have pictures of their own.
    if (options.mode != CaptureMode::Window) {
        if (auto refused = x11::refuse_on_xwayland(display->get())) {
            return std::unexpected(std::move(*refused));
        }
    }
    auto found = options.mode == CaptureMode::Window ? window_source(display->get(), options)
                                                      : display_source(display->get(), options);
    if (!found) {
        return std::unexpected(Fault{options.mode == CaptureMode::Window
                                         ? "The window cannot be recorded"
                                         : "The area to record is not on the screen",
                                     found.error()});
    }
    return *found;
}

std::vector<AudioRecorder::Input> audio_inputs(pulse::Client& client,
                                               const RecordOptions& options) {
    std::vector<AudioRecorder::Input> inputs;
    if (options.mic) {
        if (options.mic_device) {
            inputs.push_back({*options.mic_device, "microphone " + *options.mic_device});
        } else if (auto source = client.source("@DEFAULT_SOURCE@"); !source) {
            report_warning({"No microphone was found; recording without it",
                            "recording without a microphone: " + source.error()});
        } else if (source->is_monitor) {
            // Without a microphone PulseAudio makes a monitor the default input; recording it
            // would only repeat the system sound.
            report_warning({"No microphone was found; recording without it",
                            "recording without a microphone: there is none"});
        } else {
            inputs.push_back({source->name, "microphone " + source->name});
        }
    }
    if (options.system_audio) {
        inputs.push_back({"@DEFAULT_MONITOR@", "system audio", false});
    }
    return inputs;
}

// The camera runs on the screen's time line from its first frame, so it is opened before the
// screen starts. One that cannot be opened leaves the recording without it.
std::unique_ptr<CameraRecorder> open_camera(const RecordOptions& options) {
    if (!options.webcam) {
        return nullptr;
    }
    auto input = camera_input(options.webcam_device);
    auto opened = input ? CameraRecorder::open(*input, *options.webcam_output)
                        : std::unexpected(input.error());
    if (!opened) {
        report_warning({input ? "The camera cannot be opened; recording without it"
                              : "No camera was found; recording without it",
                        "recording without the camera: " + opened.error()});
        return nullptr;
    }
    emit_line("Camera: " + input->url);
    return std::move(*opened);
}

struct OpenedEncoder {
    std::unique_ptr<VideoEncoder> encoder; // none when it could not be opened
    std::string error;
};

// The encoder's set-up takes longest of all; it runs while capture starts.
std::future<OpenedEncoder> open_encoder(const VideoEncoder::Config& config) {
    return std::async(std::launch::async, [config] {
        return guarded(
            [&config] {
                auto opened = VideoEncoder::open(config);
                return opened ? OpenedEncoder{std::move(*opened), {}}
                              : OpenedEncoder{nullptr, opened.error()};
            },
            [](std::string_view what) { return OpenedEncoder{nullptr, std::string(what)}; });
    });
}

// A recording of the screen with its sound and camera, in phases: open() opens the screen and
// the inputs, start() starts them on a common time line and the file, wait() returns when the
// recording is to end, and finish() completes the files and says what was saved.
class Recording {
public:
    static std::expected<std::unique_ptr<Recording>, Fault> open(const RecordOptions& options);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording() = default;

    std::expected<void, Fault> start();
    void wait();
    // The exit status.
    int finish();

private:
    struct Sound {
        // The client outlives the recorder that reads from it.
        std::unique_ptr<pulse::Client> client; // none when it could not be reached
        std::unique_ptr<AudioRecorder> audio;  // none when no input could be opened
    };

    Recording(const RecordOptions& options, StopSignals signals, Wakeup wakeup,
              x11::ServerWatch server)
        : options_(options), signals_(std::move(signals)), wakeup_(std::move(wakeup)),
          server_(std::move(server)) {}
    std::expected<void, Fault> open_recorders(const ScreenSource& source,
                                              const VideoEncoder::Config& encoder);
    std::future<Sound> open_sound();
    Sound connect_sound();
    std::expected<void, Fault> add_tracks();
    std::vector<Recorder*> recorders() const;
    void report_saved(bool saved, const std::optional<std::expected<void, Fault>>& camera);

    const RecordOptions& options_;
    StopSignals signals_;
    Wakeup wakeup_;
    Failures failures_{wakeup_};
    const FaultHandler report_ = [this](const Fault& fault) { failures_.report(fault); };
    // The grabs only fail when the X server goes away (the end of the session); this
    // connection tells the main loop so.
    x11::ServerWatch server_;
    // Read by the recorders' threads, so it outlives them.
    Timeline timeline_;
    std::unique_ptr<Mp4File> file_;
    std::future<OpenedEncoder> encoder_;
    std::unique_ptr<pulse::Client> pulse_;
    std::unique_ptr<ScreenRecorder> screen_;
    std::unique_ptr<AudioRecorder> sound_;
    std::unique_ptr<CameraRecorder> camera_;
};

std::expected<std::unique_ptr<Recording>, Fault> Recording::open(const RecordOptions& options) {
    auto signals = StopSignals::install();
    auto wakeup = Wakeup::create();
    if (!signals || !wakeup) {
        const std::string detail = !signals ? signals.error() : wakeup.error();
        return std::unexpected(recorder_fault(detail));
    }
    auto server = x11::ServerWatch::open();
    if (!server) {
        return std::unexpected(Fault{"The screen cannot be read", server.error()});
    }
    const auto source = find_source(options);
    if (!source) {
        return std::unexpected(source.error());
    }
    const auto encoder = ScreenRecorder::encoder_config(*source, options.fps);
    if (!encoder) {
        return std::unexpected(Fault{"The area to record is too small", encoder.error()});
    }
    std::unique_ptr<Recording> recording(
        new Recording(options, std::move(*signals), std::move(*wakeup), std::move(*server)));
    if (auto opened = recording->open_recorders(*source, *encoder); !opened) {
        return std::unexpected(opened.error());
    }
    return recording;
}

// Between the start and the first frame stand only the screen grabber and the sound's inputs,
// which are opened side by side: the sound is heard from before the first frame. The encoder
// is set up meanwhile and after; the first pictures wait for it in the capture queue.
std::expected<void, Fault> Recording::open_recorders(const ScreenSource& source,
                                                     const VideoEncoder::Config& encoder) {
    auto file = Mp4File::create(options_.output);
    if (!file) {
        return std::unexpected(file.error());
    }
    file_ = std::move(*file);
    file_->on_fault(report_);
    encoder_ = open_encoder(encoder);
    auto sound = open_sound();
    auto screen = ScreenRecorder::open(source, options_.fps);
    if (!screen) {
        return std::unexpected(Fault{"The screen cannot be read", screen.error()});
    }
    screen_ = std::move(*screen);
    camera_ = open_camera(options_);
    if (sound.valid()) {
        Sound found = sound.get();
        pulse_ = std::move(found.client);
        sound_ = std::move(found.audio);
    }
    return {};
}

std::future<Recording::Sound> Recording::open_sound() {
    if (!options_.mic && !options_.system_audio) {
        return {};
    }
    return std::async(std::launch::async, [this] {
        return guarded([this] { return connect_sound(); },
                       [](std::string_view what) {
                           report_warning({"The sound cannot be recorded; recording without it",
                                           "recording without sound: " + std::string(what)});
                           return Sound{};
                       });
    });
}

Recording::Sound Recording::connect_sound() {
    Sound found;
    auto client = pulse::Client::connect("mavu-capture", 2s);
    if (!client) {
        report_warning({"No sound server is running; recording without sound",
                        "recording without sound: " + client.error()});
        return found;
    }
    found.client = std::move(*client);
    // Without its server the sound cannot go on, and neither does the recording: it ends with
    // what it has, as at a stop.
    found.client->on_lost([this] {
        failures_.report(
            {"The sound server stopped", "the sound server went away; the recording ends here"});
    });
    const auto inputs = audio_inputs(*found.client, options_);
    if (inputs.empty()) {
        return found;
    }
    auto opened = AudioRecorder::open(*found.client, inputs, *file_);
    if (!opened) {
        if (opened.error().words.empty()) {
            warn(opened.error().detail);
        } else {
            report_warning(opened.error());
        }
        return found;
    }
    found.audio = std::move(*opened);
    return found;
}

std::expected<void, Fault> Recording::start() {
    screen_->on_first_frame([](std::int64_t) { emit_line("FIRST_FRAME"); });
    screen_->start(timeline_, report_);
    if (camera_) {
        camera_->start(timeline_, report_);
    }
    // From here a failure may come after the first frame was announced. Until the file starts
    // it holds no picture: it is removed as the recorders stop going out of scope.
    if (auto added = add_tracks(); !added) {
        return added;
    }
    if (auto started = file_->start(); !started) {
        return started;
    }
    screen_->start_encoding();
    if (sound_) {
        sound_->start(timeline_, report_);
    }
    return {};
}

std::expected<void, Fault> Recording::add_tracks() {
    auto encoder = encoder_.get();
    if (!encoder.encoder) {
        return std::unexpected(
            Fault{"The recorder failed: the video encoder cannot be opened", encoder.error});
    }
    if (auto attached = screen_->attach(std::move(encoder.encoder), *file_); !attached) {
        return std::unexpected(
            Fault{"The recorder failed: the video track cannot be set up", attached.error()});
    }
    if (sound_) {
        if (auto added = sound_->add_stream(); !added) {
            return std::unexpected(
                Fault{"The recorder failed: the sound track cannot be set up", added.error()});
        }
    }
    return {};
}

// Besides a stop signal, the end of the program that started us (see Lifeline) or of the X
// server ends the recording, and so does a fault a worker thread reports; either way the files
// are finished as at a stop.
void Recording::wait() {
    std::vector<EndWatch> watches;
    const auto lifeline = Lifeline::from_stdin();
    if (lifeline) {
        watches.push_back({lifeline->fd(), [&lifeline] { return lifeline->ended(); },
                           "the program that started the recording is gone; finishing the "
                           "recording",
                           false});
    }
    watches.push_back({server_.fd(), [this] { return server_.lost(); },
                       "the X display went away; the recording ends here", true});
    const StopCause cause = wait_for_stop(signals_, wakeup_, watches);
    if (cause.ended != nullptr) {
        if (cause.ended->failure) {
            failures_.report({"The screen can no longer be read", cause.ended->why});
        } else {
            warn(cause.ended->why);
        }
    }
}

// The screen first: it says where the time line ends, and so where the sound does.
std::vector<Recorder*> Recording::recorders() const {
    std::vector<Recorder*> all{screen_.get()};
    if (sound_) {
        all.push_back(sound_.get());
    }
    if (camera_) {
        all.push_back(camera_.get());
    }
    return all;
}

// Further signals stay blocked and pending: nothing interrupts the finish. Capture, sound and
// camera stop at once; what they captured is encoded and written, the screen's and the sound's
// into the file, whose index is written before the camera's file is finished.
int Recording::finish() {
    const std::int64_t stop_ns = monotonic_ns();
    for (Recorder* recorder : recorders()) {
        recorder->request_stop(stop_ns);
    }
    std::atomic<Recorder*> step{screen_.get()}; // none while the index is written
    FinishingProgress progress([&step] {
        Recorder* now = step.load();
        return now != nullptr ? now->left() : std::string("writing the index");
    });
    const auto finish_one = [&step](Recorder& recorder) {
        step = &recorder;
        return finish_step([&recorder] { return recorder.finish(); });
    };
    auto video = finish_one(*screen_);
    if (sound_) {
        if (auto done = finish_one(*sound_); !done) {
            failures_.report(done.error());
        }
    }
    step = nullptr;
    if (video) {
        video = finish_step([this] { return file_->finish(); });
    }
    if (!video) {
        failures_.report(video.error());
    }
    std::optional<std::expected<void, Fault>> camera;
    if (camera_) {
        camera = finish_one(*camera_);
    }
    progress.done();
    report_saved(video.has_value(), camera);
    return failures_.any() ? 1 : 0;
}

void Recording::report_saved(bool saved,
                             const std::optional<std::expected<void, Fault>>& camera) {
    if (saved) {
        const VideoSummary& video = screen_->summary();
        emit_line("Saved " + options_.output.string() + " (" + std::to_string(video.frames) +
                  " frames, " + describe_seconds(video.end_ns - timeline_.origin_ns.load()) +
                  ", " + std::to_string(video.dropped) + " dropped)");
        if (sound_) {
            emit_line("Sound: " + sound_->summary());
        }
    }
    if (!camera) {
        return;
    }
    if (!*camera) {
        // A fault that ended the recording has been told already; a camera that gave no
        // picture is a loss the user must know of.
        const Fault& fault = camera->error();
        if (failures_.any()) {
            warn("the camera recording was not saved: " + fault.detail);
        } else {
            report_warning({"The camera video could not be saved",
                            "the camera recording was not saved: " + fault.detail});
        }
        return;
    }
    emit_line("Saved " + options_.webcam_output->string() + " (" +
              std::to_string(camera_->summary().frames) + " frames, " +
              std::to_string(camera_->summary().dropped) + " dropped)");
}

} // namespace

std::expected<CaptureRegion, std::string> region_for(const Monitor& monitor,
                                                     const std::optional<Crop>& crop) {
    CaptureRegion region{monitor.id, monitor.x, monitor.y, even_down(monitor.width),
                         even_down(monitor.height)};
    if (crop) {
        const int left = std::max(crop->x, 0);
        const int top = std::max(crop->y, 0);
        const int right = std::min(crop->x + crop->width, monitor.width);
        const int bottom = std::min(crop->y + crop->height, monitor.height);
        region.x = monitor.x + left;
        region.y = monitor.y + top;
        region.width = even_down(right - left);
        region.height = even_down(bottom - top);
    }
    if (region.width < 2 || region.height < 2) {
        return std::unexpected(
            "the area " +
            (crop ? std::to_string(crop->x) + "," + std::to_string(crop->y) + "," +
                        std::to_string(crop->width) + "," + std::to_string(crop->height)
                  : std::string("of the display")) +
            " leaves nothing to record on display " + std::to_string(monitor.id) + " (" +
            size_text(monitor.width, monitor.height) + ")");
    }
    return region;
}

int run_recording(const RecordOptions& options) {
    av::set_up_logging();
    auto recording = Recording::open(options);
    if (!recording) {
        report_error(recording.error());
        return 1;
    }
    if (auto started = (*recording)->start(); !started) {
        report_error(started.error());
        return 1;
    }
    (*recording)->wait();
    return (*recording)->finish();
}

} // namespace mavu
