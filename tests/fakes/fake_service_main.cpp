// The stand-in service as a program of its own, for the road test and for trying the program by
// hand against it. Serves until it is sent SIGTERM or SIGINT.
//
//   fake_service [--port N] [--data DIR] [--token T] [--workspace ID] [--name TEXT]
//                [--callback-port N]
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections. With --data, every
// request is appended to DIR/requests.jsonl as one JSON object and storage uploads are kept
// under DIR/storage/. Replies are scripted with
//   POST /_control/script  {"endpoint": NAME, "replies": [REPLY or null, ...]}
//   POST /_control/always  {"endpoint": NAME, "reply": REPLY or null}
// where REPLY is {"status", "body", "contentType", "reset", "stallMs"} and status 0 (or none)
// keeps the endpoint's own reply. Endpoint names are those of fake_service.h.
#include "fake_service.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

[[noreturn]] void usage(std::string_view problem) {
    std::cerr << "fake_service: " << problem << "\n"
              << "usage: fake_service [--port N] [--data DIR] [--token T] [--workspace ID] "
                 "[--name TEXT] [--callback-port N]\n";
    std::exit(2);
}

int port_number(std::string_view text) {
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || port > 65535) usage("not a port: " + std::string(text));
        port = port * 10 + (c - '0');
    }
    if (text.empty() || port > 65535) usage("not a port: " + std::string(text));
    return port;
}

} // namespace

int main(int argc, char** argv) {
    fake_service::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) usage("missing value for " + std::string(arg));
        std::string value = argv[++i];
        if (arg == "--port")
            options.port = port_number(value);
        else if (arg == "--data")
            options.data_dir = value;
        else if (arg == "--token")
            options.token = value;
        else if (arg == "--workspace")
            options.workspace_id = value;
        else if (arg == "--name")
            options.user_name = value;
        else if (arg == "--callback-port")
            options.callback_port = port_number(value);
        else
            usage("unknown option " + std::string(arg));
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before the server's threads start

    try {
        fake_service::FakeService service(options);
        std::cout << "listening on " << service.base_url() << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::cerr << "fake_service: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
