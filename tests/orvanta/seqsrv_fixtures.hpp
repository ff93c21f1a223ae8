// Helpers for the TCP server's tests: socket pairs, bounded reads, listing records, client
// threads, child processes that are always reaped, and (from engine_fixtures.hpp) reads
// whose template means are known exactly.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "dedi_children.hpp"
#include "engine_fixtures.hpp"
#include "seqsrv.hpp"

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
    while (engine_test::count(got, marker) < count && Clock::now() < deadline) {
        if (!readable(fd, 20))
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The names carried by a run of 256-byte listing records; fails when the bytes are not
// whole records or a record has no NUL.
inline std::multiset<std::string> record_names(const std::string& bytes) {
    std::multiset<std::string> names;
    EXPECT_EQ(bytes.size() % 256, 0u) << bytes.size();
    for (std::size_t at = 0; at + 256 <= bytes.size(); at += 256) {
        const std::string rec = bytes.substr(at, 256);
        const std::size_t nul = rec.find('\0');
        EXPECT_NE(nul, std::string::npos);
        names.insert(rec.substr(0, nul));
    }
    return names;
}

// One client thread of the server (dedi_manage_cmd<float>) on the server's end of `sp`; the
// thread owns its client record and frees it.
class Served_Client {
  public:
    explicit Served_Client(Sock_Pair& sp) : _sp(sp) {
        seqsrv::ClientParams* cp = new seqsrv::ClientParams{};
        cp->sockfd = sp.fd[0];
        _thread = std::thread([this, cp] {
            seqsrv::Seq_Server::dedi_manage_cmd<float>(cp);
            _done = true;
        });
    }
    // Closes the client's end and waits for the thread, which closes the server's end.
    ~Served_Client() {
        _sp.close_end(1);
        for (int i = 0; i < 1000 && !_done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!_done) {
            ADD_FAILURE() << "a client thread did not end";
            shutdown(_sp.fd[0], SHUT_RDWR);
        }
        _thread.join();
        _sp.fd[0] = -1;
    }

  private:
    Sock_Pair& _sp;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// Waits at most `seconds` until the generator child `pid` has been collected by the server's
// own registry (which collects every generator child: a test must not wait on one itself);
// its wait status in `*status` when given. False for pid <= 0.
inline bool wait_generator(pid_t pid, double seconds, int* status = nullptr) {
    return pid > 0 && iseqlib::Generator_Children::instance().wait_collected(pid, seconds, status);
}

using child_process::is_uncollected_child;

// A child of the test that only waits to be killed: a process that is no generator, which
// the server must never signal. Killed and collected when the object ends, if not before.
class Bystander {
  public:
    Bystander() {
        std::fflush(stdout);
        _pid = fork();
        if (_pid == 0) {
            for (;;)
                ::pause();
        }
    }
    ~Bystander() { child_process::kill_and_reap(_pid); }
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;

    // Its number while it has not been collected; -1 when the fork failed or once ended.
    pid_t pid() const { return _pid; }
    // Kills and collects it; returns its wait status.
    int end() {
        int status = -1;
        child_process::kill_and_reap(_pid, &status);
        _pid = -1;
        return status;
    }

  private:
    pid_t _pid = -1;
};

// One process as /proc shows it.
struct Proc_Entry {
    pid_t pid;
    char state;  // 'R', 'S', ..., 'Z' for one that has ended and not been collected
};

// The child processes of `parent` (Linux: read from /proc/<pid>/stat).
inline std::vector<Proc_Entry> children_of(pid_t parent) {
    std::vector<Proc_Entry> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            found.push_back(Proc_Entry{static_cast<pid_t>(pid), state});
    }
    closedir(proc);
    return found;
}

// How many of `parent`'s children have ended and not been collected.
inline std::size_t defunct_children_of(pid_t parent) {
    std::size_t n = 0;
    for (const Proc_Entry& c : children_of(parent))
        n += c.state == 'Z' ? 1 : 0;
    return n;
}

using engine_test::write_template_read;

}  // namespace seqsrv_test
