// The fake service as a separate process for benchmarks: prints its base URL and serves until
// it is sent SIGTERM or SIGINT. Storage uploads are counted, not hashed.
#include "fake_service.h"

#include <csignal>
#include <iostream>

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // before the server's threads start

    fake_service::FakeService service;
    service.set_hash_bodies(false);
    std::cout << service.base_url() << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
