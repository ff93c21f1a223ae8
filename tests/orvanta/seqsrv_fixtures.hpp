// Helpers for the TCP server's tests: socket pairs, bounded reads, child processes that are
// always reaped, and (from engine_fixtures.hpp) reads whose template means are known exactly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "engine_fixtures.hpp"

namespace seqsrv_test {

using Clock = std::chrono::steady_clock;

// A connected AF_UNIX stream pair; [0] plays the server's end, [1] the client's.
struct Sock_Pair {
    int fd[2] = {-1, -1};
    Sock_Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
            fd[0] = fd[1] = -1;
    }
    ~Sock_Pair() {
        close_end(0);
        close_end(1);
    }
    Sock_Pair(const Sock_Pair&) = delete;
    Sock_Pair& operator=(const Sock_Pair&) = delete;
    bool ok() const { return fd[0] >= 0 && fd[1] >= 0; }
    void close_end(int i) {
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
};

// True when `fd` has something to read (data or end of file) within `ms` milliseconds.
inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Reads until end of file or `seconds` have passed; `eof` tells which.
inline std::string read_to_eof(int fd, double seconds, bool* eof = nullptr) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    if (eof)
        *eof = false;
    char buf[4096];
    while (Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!readable(fd, static_cast<int>(left.count()) + 1))
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (eof)
                *eof = n == 0;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads until `want` bytes have arrived, end of file, or `seconds` have passed.
inline std::string read_bytes(int fd, std::size_t want, double seconds) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    while (got.size() < want && Clock::now() < deadline) {
        if (!readable(fd, 20))
            continue;
        const ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads until the text holds `count` occurrences of `marker` (or time runs out).
inline std::string read_until_count(int fd, const std::string& marker, std::size_t count,
                                    double seconds) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    char buf[256];
    auto occurrences = [&] {
        std::size_t n = 0;
        for (std::size_t p = got.find(marker); p != std::string::npos; p = got.find(marker, p + 1))
            ++n;
        return n;
    };
    while (occurrences() < count && Clock::now() < deadline) {
        if (!readable(fd, 20))
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Waiting on the generator children that the server forks.
using child_process::child_ended;
using child_process::is_uncollected_child;
using child_process::kill_and_reap;
using child_process::wait_child;

using engine_test::write_template_read;

}  // namespace seqsrv_test
