// The local file server alone, serving one file: prints "{port} /{key}" and serves until killed.
//   mavu_bench_file_server FILE
#include "studio/file_server.h"
#include "state.h"

#include <fmt/core.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: mavu_bench_file_server FILE\n");
        return 2;
    }
    auto bound = bind_file_server_listener();
    if (!bound) {
        fmt::print(stderr, "Failed to bind local file server: {}\n", bound.error());
        return 1;
    }
    state::FILE_SERVER_PORT.set(bound->second);
    auto url = serve_local_file(argv[1]);
    if (!url) return 1;
    fmt::print("{} {}\n", bound->second, url->substr(url->rfind('/')));
    std::fflush(stdout);
    run_file_server(std::move(bound->first));
}
