// One PUT of a file with the program's HTTP client, as a process of its own, so the benchmark
// times it the way it times curl: process start and exit included. Prints the response body.
//   mavu_bench_put FILE URL
#include "uploader/http.h"

#include <cstdio>

namespace http = uploader::http;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mavu_bench_put FILE URL\n");
        return 2;
    }
    // As the upload pipeline makes it: a transfer that stalls for a minute fails.
    http::Client client(std::chrono::seconds(60));
    http::Request put;
    put.method = "PUT";
    put.url = argv[2];
    put.headers.emplace_back("Content-Type", "video/mp4");
    auto body = http::open_file_body(argv[1]);
    if (!body) {
        std::fprintf(stderr, "%s\n", body.error().c_str());
        return 1;
    }
    put.body = std::move(*body);
    auto response = client.send(put);
    if (!response || !response->is_success()) {
        std::fprintf(stderr, "%s\n",
                     response ? http::status_error(response->status).c_str()
                              : response.error().c_str());
        return 1;
    }
    std::fwrite(response->body.data(), 1, response->body.size(), stdout);
    return 0;
}
