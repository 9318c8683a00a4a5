#include "xvfb_server.h"

#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

std::unique_ptr<XvfbServer> XvfbServer::start(const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    UniqueFd read_end(fds[0]), write_end(fds[1]);

    // The launcher becomes Xvfb on a display no other X server uses; the server writes its
    // number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {MAVU_X_SERVER, "3",         "-screen", "0",
                                     screen,        "-nolisten", "tcp",     "-noreset"};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    write_end.reset();

    std::string number;
    while (true) {
        pollfd p{read_end.get(), POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        char c;
        ssize_t n = ::read(read_end.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    std::unique_ptr<XvfbServer> server(new XvfbServer(pid, ":" + number));
    ::setenv("DISPLAY", server->display_.c_str(), 1);
    return server;
}

XvfbServer::~XvfbServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A server a test killed outright leaves its socket file behind; the number stays taken
    // (and skipped by every launcher) until it goes.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
        struct stat st = {};
        if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket.c_str());
    }
}
