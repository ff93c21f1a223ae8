// Connections that send nothing, held open against a server for as long as this runs: each one
// the server closes is opened again at once, as a client set on keeping a server's connections
// busy would do.
//
//   http_silent PORT CONNECTIONS [SECONDS]
//
// Opens CONNECTIONS connections to 127.0.0.1:PORT and never sends a byte; runs for SECONDS
// (default 60) or until SIGINT or SIGTERM. Prints one line: the connections opened in all and
// how the server ended those it ended (by the status of its reply, or closed without one).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t ended = 0;

void end_run(int) {
    ended = 1;
}

// A new connection to `address`, not waited for; -1 when no socket can be had.
int open_connection(const sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: http_silent PORT CONNECTIONS [SECONDS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const double seconds = argc == 4 ? std::atof(argv[3]) : 60.0;
    std::signal(SIGINT, end_run);
    std::signal(SIGTERM, end_run);

    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    long opened = 0;
    for (auto& p : fds) {
        p = {open_connection(address), POLLIN, 0};
        opened += p.fd >= 0;
    }
    std::map<std::string, long> ends;
    const auto start = std::chrono::steady_clock::now();
    while (ended == 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               seconds) {
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (auto& p : fds) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            // Whatever the server does ends the connection: a reply is read for its status.
            char buffer[512];
            const ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
            const std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
            ++ends[text.compare(0, 9, "HTTP/1.1 ") == 0 && text.size() >= 12
                       ? "reply " + text.substr(9, 3)
                       : "closed without a reply"];
            close(p.fd);
            p.fd = open_connection(address);
            opened += p.fd >= 0;
        }
    }
    std::printf("%ld connections opened for %d held;", opened, count);
    for (const auto& [what, n] : ends)
        std::printf("  %s: %ld;", what.c_str(), n);
    std::printf("\n");
    return 0;
}
