// A scripted capture helper for tests. Each run reads its behaviour from the environment:
//
//   MAVU_FAKE_SCRIPT  steps, one per line (default: "wait_term" then "create_outputs"):
//       stdout TEXT / stderr TEXT   write TEXT (escapes \n \r \t \\ \xHH; no newline added)
//       sleep MS                    pause
//       wait_term                   block until a SIGTERM arrives (at once if one came already)
//       ignore_term                 from now on SIGTERM is only recorded
//       repeat_until_term MS TEXT   write TEXT to stdout every MS until a SIGTERM arrives
//       repeat N MS TEXT            write TEXT to stdout N times, MS apart
//       wait_file PATH              block until PATH exists
//       create_outputs              create the files named by --output and --webcam-output
//       create_video                create only the file named by --output
//       close_stdout / close_stderr
//       exit CODE                   end the run now
//   MAVU_FAKE_LOG     a file that gets one JSON line per event of every run:
//       {"pid":N,"argv":[...],"stop_signals_blocked":B,"stdin_is_pipe":B} at the start,
//       {"pid":N,"event":"sigterm"} per SIGTERM, {"pid":N,"event":"lifeline_closed"} when a
//       pipe on standard input reaches its end, {"pid":N,"event":"exit","code":C} at the end.
//
// Like the real helper, a run treats the end of a pipe on its standard input (the program is
// gone) as a SIGTERM, even while it ignores SIGTERM.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> term_count{0};
volatile sig_atomic_t ignoring_term = 0;
int log_fd = -1;
char sigterm_line[128];
std::size_t sigterm_line_len = 0;

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void log_event(const nlohmann::json& line) {
    if (log_fd >= 0) write_all(log_fd, line.dump() + "\n");
}

void on_term(int) {
    if (log_fd >= 0) {
        ssize_t ignored = ::write(log_fd, sigterm_line, sigterm_line_len);
        (void)ignored;
    }
    if (!ignoring_term) term_count.fetch_add(1);
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char c = text[++i];
        if (c == 'n')
            out.push_back('\n');
        else if (c == 'r')
            out.push_back('\r');
        else if (c == 't')
            out.push_back('\t');
        else if (c == 'x' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else
            out.push_back(c);
    }
    return out;
}

void pause_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void finish(int code) {
    log_event({{"pid", ::getpid()}, {"event", "exit"}, {"code", code}});
    ::_exit(code);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (const char* log = std::getenv("MAVU_FAKE_LOG"))
        log_fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int len = std::snprintf(sigterm_line, sizeof sigterm_line,
                            "{\"event\":\"sigterm\",\"pid\":%d}\n", static_cast<int>(::getpid()));
    sigterm_line_len = static_cast<std::size_t>(len);
    // What the program started us with, before the handler takes over: a SIGTERM that came
    // while it was blocked is delivered once it is unblocked.
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    struct stat in {};
    const bool stdin_is_pipe = ::fstat(0, &in) == 0 && S_ISFIFO(in.st_mode);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Logged only once the handler is in place: tests take this line as "ready for SIGTERM".
    log_event({{"pid", ::getpid()},
               {"argv", args},
               {"stop_signals_blocked", sigismember(&blocked, SIGTERM) == 1},
               {"stdin_is_pipe", stdin_is_pipe}});
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
    if (stdin_is_pipe) {
        std::thread([] {
            char discard[64];
            ssize_t n;
            while ((n = ::read(0, discard, sizeof discard)) > 0 || (n < 0 && errno == EINTR)) {
            }
            log_event({{"pid", ::getpid()}, {"event", "lifeline_closed"}});
            term_count.fetch_add(1);
        }).detach();
    }

    std::string output, webcam_output;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--output") output = args[i + 1];
        if (args[i] == "--webcam-output") webcam_output = args[i + 1];
    }

    const char* env_script = std::getenv("MAVU_FAKE_SCRIPT");
    std::istringstream script(env_script ? env_script : "wait_term\ncreate_outputs\n");
    std::string line;
    while (std::getline(script, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line = line.substr(start);
        std::string step = line.substr(0, line.find(' '));
        std::string rest = line.size() > step.size() ? line.substr(step.size() + 1) : "";
        if (step == "stdout")
            write_all(1, unescape(rest));
        else if (step == "stderr")
            write_all(2, unescape(rest));
        else if (step == "sleep")
            pause_ms(std::stol(rest));
        else if (step == "wait_term") {
            while (term_count == 0)
                pause_ms(1);
        } else if (step == "ignore_term")
            ignoring_term = 1;
        else if (step == "repeat_until_term") {
            long every = std::stol(rest.substr(0, rest.find(' ')));
            std::string text = unescape(rest.substr(rest.find(' ') + 1));
            while (term_count == 0) {
                write_all(1, text);
                pause_ms(every);
            }
        } else if (step == "repeat") {
            std::istringstream fields(rest);
            long count = 0, every = 0;
            fields >> count >> every;
            std::string text;
            std::getline(fields >> std::ws, text);
            for (long i = 0; i < count; ++i) {
                write_all(1, unescape(text));
                pause_ms(every);
            }
        } else if (step == "wait_file") {
            struct stat st {};
            while (::stat(rest.c_str(), &st) != 0)
                pause_ms(1);
        } else if (step == "create_outputs") {
            if (!output.empty()) std::ofstream(output) << "video";
            if (!webcam_output.empty()) std::ofstream(webcam_output) << "webcam";
        } else if (step == "create_video") {
            if (!output.empty()) std::ofstream(output) << "video";
        } else if (step == "close_stdout")
            ::close(1);
        else if (step == "close_stderr")
            ::close(2);
        else if (step == "exit")
            finish(std::stoi(rest));
        else {
            write_all(2, "fake mavu-capture: unknown step: " + step + "\n");
            finish(99);
        }
    }
    finish(0);
}
