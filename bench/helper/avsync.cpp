// A picture and sound event source for measuring how well a recording keeps them together:
// about once a second it plays a short beep through a low-latency PulseAudio stream and, at
// the moment that beep reaches the sink, turns the whole screen white for a tenth of a second.
// The period is not a whole number of video frames, so the flashes fall at every phase of the
// frame interval and the average offset is not biased by one phase.
// Prints "flash <monotonic ns>" as each flash is on screen.
//   avsync --sink NAME [--count N] [--interval-ms MS]
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kBlockFrames = kRate / 200; // 5 ms
constexpr auto kFlashLength = std::chrono::milliseconds(100);

// Turns the screen white at the times it is given.
class Flasher {
public:
    Flasher() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) {
            std::fprintf(stderr, "avsync: no display\n");
            std::exit(1);
        }
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display_, screen);
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0,
                                static_cast<unsigned>(DisplayWidth(display_, screen)),
                                static_cast<unsigned>(DisplayHeight(display_, screen)), 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~Flasher() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
        XCloseDisplay(display_);
    }

    void flash_at(Clock::time_point when) {
        {
            std::lock_guard guard(lock_);
            next_ = when;
        }
        changed_.notify_all();
    }

private:
    // The flash's time on the monotonic clock, which the recorder stamps its frames with.
    static void report_flash() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("flash %lld\n",
                    static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
        std::fflush(stdout);
    }

    void paint(unsigned long pixel) {
        XSetWindowBackground(display_, window_, pixel);
        XClearWindow(display_, window_);
        XSync(display_, False);
    }

    void run() {
        const int screen = DefaultScreen(display_);
        std::unique_lock guard(lock_);
        while (!done_) {
            changed_.wait(guard, [&] { return done_ || next_.has_value(); });
            if (done_) {
                break;
            }
            const Clock::time_point when = *next_;
            next_.reset();
            guard.unlock();
            std::this_thread::sleep_until(when);
            paint(WhitePixel(display_, screen));
            report_flash();
            std::this_thread::sleep_for(kFlashLength);
            paint(BlackPixel(display_, screen));
            guard.lock();
        }
    }

    Display* display_;
    Window window_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> next_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    std::string sink;
    int count = 1000000;
    long long interval = 1007;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sink") == 0) {
            sink = argv[i + 1];
        } else if (std::strcmp(argv[i], "--count") == 0) {
            count = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--interval-ms") == 0) {
            interval = std::atoll(argv[i + 1]);
        }
    }
    XInitThreads();
    Flasher flasher;

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(pa_usec_to_bytes(5'000, &spec));
    attributes.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* stream =
        pa_simple_new(nullptr, "avsync", PA_STREAM_PLAYBACK, sink.empty() ? nullptr : sink.c_str(),
                      "beeps", &spec, nullptr, &attributes, &error);
    if (stream == nullptr) {
        std::fprintf(stderr, "avsync: %s\n", pa_strerror(error));
        return 1;
    }

    std::vector<float> block(kBlockFrames);
    long long written = 0;
    int beeps = 0;
    const long long beep_frames = kRate / 10;
    long long beep_start = kRate; // the first beep after a second of silence
    while (beeps < count) {
        for (int i = 0; i < kBlockFrames; ++i) {
            const long long frame = written + i;
            const bool in_beep = frame >= beep_start && frame < beep_start + beep_frames;
            block[i] = in_beep ? 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 *
                                                                    (frame - beep_start) / kRate))
                               : 0.0F;
        }
        const bool beep_begins = written <= beep_start && beep_start < written + kBlockFrames;
        if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "avsync: %s\n", pa_strerror(error));
            break;
        }
        written += kBlockFrames;
        if (beep_begins) {
            // Everything written so far is played `latency` from now; the beep starts that
            // much earlier than the end of what was written.
            const pa_usec_t latency = pa_simple_get_latency(stream, &error);
            const auto after_beep =
                std::chrono::microseconds((written - beep_start) * 1'000'000 / kRate);
            flasher.flash_at(Clock::now() + std::chrono::microseconds(latency) - after_beep);
            ++beeps;
            beep_start += interval * kRate / 1000;
        }
    }
    pa_simple_drain(stream, &error);
    pa_simple_free(stream);
    return 0;
}
