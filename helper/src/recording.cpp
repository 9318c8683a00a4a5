#include "recording.h"

#include "audio_recorder.h"
#include "av.h"
#include "camera_recorder.h"
#include "clock.h"
#include "mp4_file.h"
#include "output.h"
#include "pulse.h"
#include "screen_recorder.h"
#include "video_encoder.h"
#include "signals.h"
#include "x11.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mavu {
namespace {

using namespace std::chrono_literals;

std::string describe_seconds(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string size_text(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Collects the faults reported by worker threads and wakes the main loop. The first one is told
// the program at once ("ERROR:" on stdout); later ones only go to stderr.
class Failures {
public:
    explicit Failures(const Wakeup& wakeup) : wakeup_(wakeup) {}
    void report(const Fault& fault) {
        {
            std::lock_guard guard(lock_);
            if (any_) {
                warn(fault.detail);
                return;
            }
            any_ = true;
        }
        report_error(fault);
        wakeup_.notify();
    }
    bool any() {
        std::lock_guard guard(lock_);
        return any_;
    }

private:
    const Wakeup& wakeup_;
    std::mutex lock_;
    bool any_ = false;
};

// "FINISHING" when the files begin to be finished, then "FINISHING <what is left>" at least once
// a second from a thread of its own until they are complete, however long the encoders take to
// drain on a busy machine.
class FinishingProgress {
public:
    explicit FinishingProgress(std::function<std::string()> describe)
        : describe_(std::move(describe)) {
        emit_line("FINISHING");
        thread_ = std::thread([this] {
            std::unique_lock guard(lock_);
            while (!done_) {
                if (!changed_.wait_for(guard, kProgressPeriod, [this] { return done_; })) {
                    guard.unlock();
                    emit_line("FINISHING " + describe_());
                    guard.lock();
                }
            }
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
    std::function<std::string()> describe_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

int fail_start(const Fault& fault) {
    report_error(fault);
    return 1;
}

std::expected<ScreenSource, std::string> screen_source(Display* display,
                                                       const RecordOptions& options) {
    ScreenSource source;
    source.display_name = DisplayString(display);
    if (options.mode == CaptureMode::Window) {
        const auto geometry = x11::window_geometry(display, *options.window);
        if (!geometry) {
            return std::unexpected("there is no window " + std::to_string(*options.window));
        }
        if (!geometry->viewable) {
            return std::unexpected("window " + std::to_string(*options.window) +
                                   " is not on screen");
        }
        const int screen_width = DisplayWidth(display, DefaultScreen(display));
        const int screen_height = DisplayHeight(display, DefaultScreen(display));
        const int left = std::max(geometry->x, 0);
        const int top = std::max(geometry->y, 0);
        const int right = std::min(geometry->x + geometry->width, screen_width);
        const int bottom = std::min(geometry->y + geometry->height, screen_height);
        if (left == geometry->x && top == geometry->y && right - left == geometry->width &&
            bottom - top == geometry->height) {
            // The window's own picture, wherever it moves.
            source.window = *options.window;
            source.width = geometry->width;
            source.height = geometry->height;
            emit_line("Recording window " + std::to_string(*options.window) + " (" +
                      size_text(geometry->width, geometry->height) + ") at " +
                      std::to_string(options.fps) + " fps");
            return source;
        }
        // The X server hands out no picture of a window that reaches past the screen, so the
        // part on screen is recorded where it is now.
        if (right - left < 2 || bottom - top < 2) {
            return std::unexpected("window " + std::to_string(*options.window) +
                                   " is off the screen");
        }
        warn("window " + std::to_string(*options.window) +
             " reaches past the screen; recording the part on screen, where it is now");
        source.x = left;
        source.y = top;
        source.width = even_down(right - left);
        source.height = even_down(bottom - top);
        emit_line("Recording " + size_text(source.width, source.height) + "+" +
                  std::to_string(left) + "+" + std::to_string(top) + " of window " +
                  std::to_string(*options.window) + " at " + std::to_string(options.fps) + " fps");
        return source;
    }

    const auto monitors = x11_monitors::list(display);
    const auto monitor = *x11::choose_monitor(monitors, options.display);
    if (options.display && monitor.id != *options.display) {
        warn("there is no display " + std::to_string(*options.display) +
             "; recording the main display");
    }
    const auto region = region_for(
        monitor, options.mode == CaptureMode::Area ? options.crop : std::optional<Crop>{});
    if (!region) {
        return std::unexpected(region.error());
    }
    source.x = region->x;
    source.y = region->y;
    source.width = region->width;
    source.height = region->height;
    emit_line("Recording " + size_text(region->width, region->height) + "+" +
              std::to_string(region->x) + "+" + std::to_string(region->y) + " of display " +
              std::to_string(monitor.id) + " at " + std::to_string(options.fps) + " fps");
    return source;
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
    auto signals = StopSignals::install();
    auto wakeup = Wakeup::create();
    if (!signals || !wakeup) {
        const std::string detail = !signals ? signals.error() : wakeup.error();
        return fail_start({"The recorder failed: " + detail, detail});
    }
    Failures failures(*wakeup);
    const auto report = [&failures](const Fault& fault) { failures.report(fault); };

    // The grabs only fail when the X server goes away (the end of the session); this
    // connection tells the main loop so.
    auto server = x11::ServerWatch::open();
    if (!server) {
        return fail_start({"The screen cannot be read", server.error()});
    }

    // The display is only needed to work out what to record; the grabs have a connection of
    // their own, and a closed one cannot end the process should the X server go away
    // mid-recording.
    const auto source = [&]() -> std::expected<ScreenSource, Fault> {
        auto display = x11::open_display();
        if (!display) {
            return std::unexpected(Fault{"The screen cannot be read", display.error()});
        }
        // Under Wayland the grab of the screen would give black pictures; X11 programs' windows
        // still have pictures of their own.
        if (options.mode != CaptureMode::Window && x11::is_xwayland(display->get())) {
            const std::string name = DisplayString(display->get());
            return std::unexpected(Fault{std::string(x11::kScreenNeedsX11Session),
                                         "the X server " + in_quotes(name) +
                                             " is XWayland, which has no picture of the screen"});
        }
        auto found = screen_source(display->get(), options);
        if (!found) {
            return std::unexpected(Fault{options.mode == CaptureMode::Window
                                             ? "The window cannot be recorded"
                                             : "The area to record is not on the screen",
                                         found.error()});
        }
        return *found;
    }();
    if (!source) {
        return fail_start(source.error());
    }
    // Between the start and the first frame stand only the screen grabber and the sound's
    // inputs, which are opened side by side: the sound is heard from before the first frame.
    // The encoder (its set-up takes longest) is set up meanwhile and after; the first pictures
    // wait for it in the capture queue.
    auto encoder_config = ScreenRecorder::encoder_config(*source, options.fps);
    if (!encoder_config) {
        return fail_start({"The area to record is too small", encoder_config.error()});
    }
    auto file = Mp4File::create(options.output);
    if (!file) {
        return fail_start(file.error());
    }
    (*file)->on_fault(report);
    struct Encoder {
        std::unique_ptr<VideoEncoder> encoder;
        std::string error;
    };
    auto video_encoder = std::async(std::launch::async, [config = *encoder_config] {
        auto opened = VideoEncoder::open(config);
        return opened ? Encoder{std::move(*opened), {}} : Encoder{nullptr, opened.error()};
    });
    struct Sound {
        // The client outlives the recorder that reads from it.
        std::unique_ptr<pulse::Client> client; // none when it could not be reached
        std::unique_ptr<AudioRecorder> audio;  // none when no input could be opened
    };
    std::future<Sound> sound;
    if (options.mic || options.system_audio) {
        sound = std::async(std::launch::async, [&options, &failures, &file] {
            Sound found;
            auto client = pulse::Client::connect("mavu-capture", 2s);
            if (!client) {
                report_warning({"No sound server is running; recording without sound",
                                "recording without sound: " + client.error()});
                return found;
            }
            found.client = std::move(*client);
            // Without its server the sound cannot go on, and neither does the recording: it
            // ends with what it has, as at a stop.
            found.client->on_lost([&failures] {
                failures.report({"The sound server stopped",
                                 "the sound server went away; the recording ends here"});
            });
            const auto inputs = audio_inputs(*found.client, options);
            if (!inputs.empty()) {
                if (auto opened = AudioRecorder::open(*found.client, inputs, **file); !opened) {
                    if (opened.error().words.empty()) {
                        warn(opened.error().detail);
                    } else {
                        report_warning(opened.error());
                    }
                } else {
                    found.audio = std::move(*opened);
                }
            }
            return found;
        });
    }
    // Read by the recorders' threads, so it outlives them.
    std::atomic<std::int64_t> origin_ns{0};
    auto screen = ScreenRecorder::open(*source, options.fps);
    if (!screen) {
        return fail_start({"The screen cannot be read", screen.error()});
    }

    // The camera runs on the screen's time line from its first frame, so it is opened first.
    std::unique_ptr<CameraRecorder> camera;
    if (options.webcam) {
        auto input = camera_input(options.webcam_device);
        auto opened = input ? CameraRecorder::open(*input, *options.webcam_output)
                            : std::unexpected(input.error());
        if (!opened) {
            report_warning({input ? "The camera cannot be opened; recording without it"
                                  : "No camera was found; recording without it",
                            "recording without the camera: " + opened.error()});
        } else {
            camera = std::move(*opened);
            emit_line("Camera: " + input->url);
        }
    }

    if (sound.valid()) {
        sound.wait();
    }
    (*screen)->start_capture(origin_ns, [](std::int64_t) { emit_line("FIRST_FRAME"); }, report);
    if (camera) {
        camera->start(origin_ns, report);
    }
    // From here a failure may come after the first frame was announced. Until the file starts
    // it holds no picture: it is removed as the recorders stop going out of scope.
    auto encoder = video_encoder.get();
    if (!encoder.encoder) {
        return fail_start({"The recorder failed: the video encoder cannot be opened",
                           encoder.error});
    }
    if (auto attached = (*screen)->attach(std::move(encoder.encoder), **file); !attached) {
        return fail_start({"The recorder failed: the video track cannot be set up",
                           attached.error()});
    }

    std::unique_ptr<pulse::Client> pulse_client;
    std::unique_ptr<AudioRecorder> audio;
    if (sound.valid()) {
        Sound found = sound.get();
        pulse_client = std::move(found.client);
        audio = std::move(found.audio);
    }
    if (audio) {
        if (auto added = audio->add_stream(); !added) {
            return fail_start({"The recorder failed: the sound track cannot be set up",
                               added.error()});
        }
    }

    if (auto started = (*file)->start(); !started) {
        return fail_start(started.error());
    }
    (*screen)->start_encoding();
    if (audio) {
        audio->start(origin_ns, report);
    }

    // Besides a stop signal, the end of the program that started us (see Lifeline) or of the
    // X server ends the recording, and so does a fault a worker thread reports; either way the
    // files are finished as at a stop.
    std::vector<EndWatch> watches;
    const auto lifeline = Lifeline::from_stdin();
    if (lifeline) {
        watches.push_back({lifeline->fd(), [&lifeline] { return lifeline->ended(); },
                           "the program that started the recording is gone; finishing the "
                           "recording",
                           false});
    }
    watches.push_back({server->fd(), [&server] { return server->lost(); },
                       "the X display went away; the recording ends here", true});
    const StopCause cause = wait_for_stop(*signals, *wakeup, watches);
    if (cause.ended != nullptr) {
        if (cause.ended->failure) {
            failures.report({"The screen can no longer be read", cause.ended->why});
        } else {
            warn(cause.ended->why);
        }
    }

    // Finish. Further signals stay blocked and pending: nothing interrupts this part. Capture,
    // sound and camera stop at once; what they captured is encoded and written.
    const std::int64_t stop_ns = monotonic_ns();
    (*screen)->request_stop();
    if (audio) {
        audio->request_stop(stop_ns);
    }
    if (camera) {
        camera->request_stop();
    }
    enum class Step { Video, Sound, Index, Camera };
    std::atomic<Step> step{Step::Video};
    FinishingProgress progress([&step, &screen] {
        switch (step.load()) {
        case Step::Video: {
            const std::size_t waiting = (*screen)->frames_waiting();
            return waiting == 0 ? std::string("the last frames")
                                : std::to_string(waiting) + " frames left";
        }
        case Step::Sound:
            return std::string("the sound");
        case Step::Index:
            return std::string("writing the index");
        case Step::Camera:
            return std::string("the camera video");
        }
        return std::string();
    });
    const auto video = (*screen)->finish();
    step = Step::Sound;
    if (audio) {
        audio->finish(video ? video->end_ns : 0);
    }
    step = Step::Index;
    bool saved = false;
    if (!video) {
        failures.report({"No picture of the screen could be taken",
                         "no frame was captured; nothing was saved"});
    } else if (auto finished = (*file)->finish(); !finished) {
        failures.report(finished.error());
    } else {
        saved = true;
    }
    step = Step::Camera;
    std::optional<std::expected<VideoSummary, Fault>> camera_saved;
    if (camera) {
        camera_saved = camera->finish();
    }
    progress.done();

    if (saved) {
        emit_line("Saved " + options.output.string() + " (" + std::to_string(video->frames) +
                  " frames, " + describe_seconds(video->end_ns - origin_ns.load()) + ", " +
                  std::to_string(video->dropped) + " dropped)");
        if (audio) {
            emit_line("Sound: " + audio->summary());
        }
    }
    if (camera_saved) {
        if (!*camera_saved) {
            // A fault that ended the recording has been told already; a camera that gave no
            // picture is a loss the user must know of.
            const Fault& fault = camera_saved->error();
            if (failures.any()) {
                warn("the camera recording was not saved: " + fault.detail);
            } else {
                report_warning({"The camera video could not be saved",
                                "the camera recording was not saved: " + fault.detail});
            }
        } else {
            emit_line("Saved " + options.webcam_output->string() + " (" +
                      std::to_string((*camera_saved)->frames) + " frames, " +
                      std::to_string((*camera_saved)->dropped) + " dropped)");
        }
    }
    return failures.any() ? 1 : 0;
}

} // namespace mavu
