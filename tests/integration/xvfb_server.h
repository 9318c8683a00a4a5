// A private X server for tests and benchmarks that need a real display.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

class XvfbServer {
public:
    // Starts Xvfb on a display no other X server uses and points DISPLAY at it. Nothing when Xvfb is not
    // installed or does not come up.
    static std::unique_ptr<XvfbServer> start(const std::string& screen = "1440x900x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};
