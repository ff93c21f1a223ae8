#include "dedi_children.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

namespace iseqlib {

namespace {

// How many collected children keep their wait status for wait_collected.
constexpr std::size_t recent_statuses = 256;
// The collector looks at the children this often even when no SIGCHLD woke it (the signal
// may be ignored or taken over by code that installs its own handler later).
constexpr int collector_period_ms = 1000;

// The write end of the collector's wake-up pipe, or -1; read by the signal handler.
std::atomic<int> wake_fd{-1};
// The action SIGCHLD had before the registry installed its own; the handler passes the
// signal on to it.
struct sigaction previous_action;

extern "C" void on_child_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const int fd = wake_fd.load();
    if (fd >= 0) {
        const char byte = 0;
        // A full pipe already holds a wake-up: the write may fail.
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
    if ((previous_action.sa_flags & SA_SIGINFO) != 0) {
        if (previous_action.sa_sigaction != nullptr)
            previous_action.sa_sigaction(sig, info, context);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(sig);
    }
    errno = saved_errno;
}

bool make_nonblocking_pipe(int fds[2]) {
    if (pipe(fds) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        const int fd_flags = fcntl(fds[i], F_GETFD);
        const int fl_flags = fcntl(fds[i], F_GETFL);
        if (fd_flags < 0 || fl_flags < 0 || fcntl(fds[i], F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
            fcntl(fds[i], F_SETFL, fl_flags | O_NONBLOCK) != 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
    }
    return true;
}

// Closes every descriptor above the standard ones but `keep`.
void close_other_descriptors(int keep) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    const unsigned k = static_cast<unsigned>(keep);
    const bool ok =
        keep < 3 ? close_range(3, ~0U, 0) == 0
                 : (keep == 3 || close_range(3, k - 1, 0) == 0) && close_range(k + 1, ~0U, 0) == 0;
    if (ok)
        return;
#endif
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536)
        max_fd = 65536;
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != keep)
            close(fd);
}

}  // namespace

Generator_Children& Generator_Children::instance() {
    // Never destroyed: the collector thread uses it until the process ends.
    static Generator_Children* const registry = new Generator_Children;
    return *registry;
}

std::uint64_t Generator_Children::new_owner() {
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

Generator_Children::Generator_Children() {
    int fds[2];
    if (make_nonblocking_pipe(fds)) {
        _wake_read = fds[0];
        wake_fd = fds[1];
    }
    struct sigaction current;
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        // With SIGCHLD ignored the system collects every child itself: leave it so.
        struct sigaction ours {};
        ours.sa_sigaction = on_child_signal;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
        previous_action = current;
        sigaction(SIGCHLD, &ours, nullptr);
    }
    try {
        std::thread(&Generator_Children::run_collector, this).detach();
        _collector_running = true;
    } catch (const std::system_error& e) {
        std::fprintf(stderr,
                     "dedi> Can't start the collector of generator children (%s): ended "
                     "children are collected at the next start\n",
                     e.what());
    }
}

pid_t Generator_Children::fork_for(std::uint64_t owner) {
    const pid_t pid = fork();
    if (pid == 0) {
        procid = 0;
        return 0;
    }
    if (pid < 0)
        return -1;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A child that ended before this point is still uncollected (nobody else collects a
        // pid it does not know), so its number cannot have been reused.
        _children[pid] = Child{owner, _next_serial++, false};
        _by_owner[owner] = pid;
        procid = pid;
        if (!_collector_running)
            collect_ended_locked();
    }
    // Its SIGCHLD may have come before it was registered.
    wake_collector();
    return pid;
}

Generator_Children::Stop_Result Generator_Children::stop_latest() {
    std::unique_lock<std::mutex> lock(_mutex);
    const pid_t pid = procid.exchange(0);
    if (pid <= 0)
        return {Stop_Outcome::nothing, pid};
    const auto it = _children.find(pid);
    if (it == _children.end() || it->second.ending)
        return {Stop_Outcome::nothing, pid};
    return {end_locked(lock, pid), pid};
}

pid_t Generator_Children::end_owned(std::uint64_t owner) {
    std::unique_lock<std::mutex> lock(_mutex);
    const auto o = _by_owner.find(owner);
    if (o == _by_owner.end())
        return 0;
    const pid_t pid = o->second;
    const auto it = _children.find(pid);
    if (it == _children.end()) {
        _by_owner.erase(o);
        return 0;
    }
    if (it->second.ending) {
        wait_forgotten_locked(lock, pid, it->second.serial);
        return 0;
    }
    return end_locked(lock, pid) == Stop_Outcome::killed ? pid : 0;
}

void Generator_Children::end_all() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_children.empty()) {
        const pid_t pid = _children.begin()->first;
        const Child child = _children.begin()->second;
        if (child.ending) {
            wait_forgotten_locked(lock, pid, child.serial);
            continue;
        }
        end_locked(lock, pid);
    }
}

bool Generator_Children::wait_collected(pid_t pid, double seconds, int* status) {
    std::unique_lock<std::mutex> lock(_mutex);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    if (!_collected.wait_until(lock, deadline, [&] { return _children.count(pid) == 0; }))
        return false;
    if (status != nullptr) {
        *status = -1;
        for (auto r = _recent.rbegin(); r != _recent.rend(); ++r) {
            if (r->first == pid) {
                *status = r->second;
                break;
            }
        }
    }
    return true;
}

std::size_t Generator_Children::registered() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _children.size();
}

void Generator_Children::collect_ended_locked() {
    std::vector<std::pair<pid_t, int>> ended;
    for (const auto& entry : _children) {
        if (entry.second.ending)
            continue;
        int status = 0;
        const pid_t r = waitpid(entry.first, &status, WNOHANG);
        if (r == entry.first)
            ended.emplace_back(entry.first, status);
        else if (r < 0 && errno == ECHILD)
            ended.emplace_back(entry.first, -1);
    }
    for (const auto& e : ended)
        forget_locked(e.first, e.second);
}

void Generator_Children::forget_locked(pid_t pid, int status) {
    const auto it = _children.find(pid);
    if (it == _children.end())
        return;
    const auto o = _by_owner.find(it->second.owner);
    if (o != _by_owner.end() && o->second == pid)
        _by_owner.erase(o);
    _children.erase(it);
    _recent.emplace_back(pid, status);
    if (_recent.size() > recent_statuses)
        _recent.pop_front();
    _collected.notify_all();
}

void Generator_Children::wait_forgotten_locked(std::unique_lock<std::mutex>& lock, pid_t pid,
                                               std::uint64_t serial) {
    _collected.wait(lock, [&] {
        const auto it = _children.find(pid);
        return it == _children.end() || it->second.serial != serial;
    });
}

Generator_Children::Stop_Outcome Generator_Children::end_locked(std::unique_lock<std::mutex>& lock,
                                                                pid_t pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        forget_locked(pid, status);
        return Stop_Outcome::collected;
    }
    if (r < 0) {
        // Collected by code outside the registry: the number is no longer ours.
        forget_locked(pid, -1);
        return Stop_Outcome::nothing;
    }
    // Still our uncollected child, so still the process this number named when it forked.
    return kill_and_collect(lock, pid) ? Stop_Outcome::killed : Stop_Outcome::kill_refused;
}

bool Generator_Children::kill_and_collect(std::unique_lock<std::mutex>& lock, pid_t pid) {
    _children[pid].ending = true;
    const bool killed = kill(pid, SIGKILL) == 0;
    lock.unlock();
    // Only this thread collects the child now; waiting without collecting it keeps its
    // number from being reused until it is forgotten below.
    int rc;
    do {
        siginfo_t info{};
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    lock.lock();
    int status = -1;
    if (waitpid(pid, &status, WNOHANG) != pid)
        status = -1;
    forget_locked(pid, status);
    return killed;
}

void Generator_Children::wake_collector() const {
    const int fd = wake_fd.load();
    if (fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
}

void Generator_Children::run_collector() {
    for (;;) {
        if (_wake_read >= 0) {
            pollfd p{_wake_read, POLLIN, 0};
            poll(&p, 1, collector_period_ms);
            char drain[64];
            while (read(_wake_read, drain, sizeof drain) > 0) {
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(collector_period_ms));
        }
        std::lock_guard<std::mutex> lock(_mutex);
        collect_ended_locked();
    }
}

void prepare_generator_child(int keep) {
    // Whatever standard output's buffer held at the fork was put there by other threads of
    // the server, which write it themselves: written from here too, it would reach the
    // console twice. This thread flushed its own output before it forked.
#if defined(__GLIBC__)
    __fpurge(stdout);
#elif defined(__APPLE__) || defined(__FreeBSD__)
    fpurge(stdout);
#endif
    // The server ignores SIGPIPE (and the process may have started with it blocked); the
    // child ends on it, which is how its stream ends when its client has gone.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    close_other_descriptors(keep);
}

}  // namespace iseqlib
