/*
 * Starts a program as a child process with its standard output and error redirected, and applies
 * its limits and user in the child. It also waits for, signals and collects children by number.
 * The free functions poll with waitpid or waitid every 5 ms until a deadline, and do nothing for a
 * number <= 0. Child prepares argv and the target descriptors before fork. It keeps the child's
 * number until a wait or kill_and_reap collects it and then sets it to -1, so no later call
 * reaches a reused number.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace child_process {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor, opened close-on-exec, that the child's stream is to become; -1 to inherit.
// For a pipe, `*read_end` receives the caller's end. False when it cannot be opened.
bool open_target(const Output& o, int* target, int* read_end) {
    *target = -1;
    switch (o.kind) {
        case Output::Kind::inherit:
        case Output::Kind::closed:  // closed in the child
            return true;
        case Output::Kind::file:
            *target = open(o.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            return *target >= 0;
        case Output::Kind::null:
            *target = open("/dev/null", O_WRONLY | O_CLOEXEC);
            return *target >= 0;
        case Output::Kind::pipe: {
            int fds[2];
            // A null read_end, as the constructor passes for standard error, refuses a pipe, so
            // only standard output can be one.
            if (read_end == nullptr || pipe2(fds, O_CLOEXEC) != 0)
                return false;
            *read_end = fds[0];
            *target = fds[1];
            return true;
        }
    }
    // Reached only for a value outside the enum's kinds.
    return false;
}

void close_fd(int* fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

}  // namespace

bool wait_child(pid_t pid, double seconds, int* status) {
    if (pid <= 0)
        return false;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int st = 0;
        // With WNOHANG this returns 0 while the child runs, so the loop polls rather than blocking
        // past the deadline.
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (status)
                *status = st;
            return true;
        }
        // EINTR is retried; any other error, such as a number that is no child of this process,
        // ends the wait at once.
        if (r < 0 && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool child_ended(pid_t pid, double seconds) {
    if (pid <= 0)
        return false;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child uncollected, so a later wait still gets its status; with
        // WNOHANG the zeroed si_pid stays 0 while it runs.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;
        if (info.si_pid == pid)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool is_uncollected_child(pid_t pid) {
    if (pid <= 0)
        return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void kill_and_reap(pid_t pid, int* status) {
    if (pid <= 0)
        return;
    int st = 0;
    // 0 means still running; pid means it had already ended and is now collected without a signal;
    // -1 means there is no such child, so nothing is killed.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == 0) {
        kill(pid, SIGKILL);
        // Blocks until the killed child is collected, retrying only on EINTR.
        while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
    }
    if (r == pid && status)
        *status = st;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& cwd, Output out, Output err, const Limits& limits) {
    // Everything the child needs is made here: between fork and exec it only calls what is
    // safe in a child of a process that may run threads.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the list ended by a null pointer; the pointers come from program and args, which
    // outlive the exec in the child.
    argv.push_back(nullptr);
    int out_target = -1, err_target = -1;
    const bool ready =
        open_target(out, &out_target, &_out_fd) && open_target(err, &err_target, nullptr);
    // No fork when a target could not be opened; pid is then -1 and only the cleanup below runs.
    const pid_t pid = ready ? fork() : -1;
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // dup2 leaves the new descriptor open across exec; the originals close there.
        if ((out_target >= 0 && dup2(out_target, 1) < 0) ||
            (err_target >= 0 && dup2(err_target, 2) < 0))
            _exit(126);
        if (out.kind == Output::Kind::closed)
            close(1);
        if (err.kind == Output::Kind::closed)
            close(2);
        // Groups are dropped and the gid set before setuid, since after setuid the process may no
        // longer change them; the gid takes the user's number.
        if (limits.user != 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(limits.user)) != 0 ||
             setuid(limits.user) != 0))
            _exit(126);
        for (const auto& r : limits.resources) {
            // The soft and hard limits get the same value, e.g. {RLIMIT_NOFILE, 64} gives 64 for
            // both.
            const rlimit value{r.second, r.second};
            if (setrlimit(r.first, &value) != 0)
                _exit(126);
        }
        for (const auto& r : limits.soft_and_hard) {
            if (setrlimit(r.first, &r.second) != 0)
                _exit(126);
        }
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; 127 tells this apart from the 126 of a failed setup step.
        _exit(127);
    }
    // The parent closes its copies of the write ends, so a reader of the pipe sees end of file
    // once the child closes its own.
    close_fd(&out_target);
    close_fd(&err_target);
    if (pid < 0) {
        close_fd(&_out_fd);
        return;
    }
    _pid = pid;
    _started = true;
}

Child::~Child() {
    kill_and_reap();
    close_output();
}

void Child::close_output() {
    close_fd(&_out_fd);
}

bool Child::wait(double seconds, int* status) {
    // On success _status holds the wait status and the number is cleared, since it may be reused
    // once collected; on timeout both stay as they were.
    if (!wait_child(_pid, seconds, &_status))
        return false;
    _pid = -1;
    if (status)
        *status = _status;
    return true;
}

bool Child::signal(int sig) {
    return _pid > 0 && kill(_pid, sig) == 0;
}

void Child::kill_and_reap() {
    // Clearing _pid even when nothing was collected makes every later signal or wait a no-op.
    child_process::kill_and_reap(_pid, &_status);
    _pid = -1;
}

}  // namespace child_process
