// A program run as a child process by a test, and the waiting on children that a test must
// do without ever hanging or touching a process that is not its own.
//
// Every call that signals or collects takes care that the process number is > 0: kill(-1, ...)
// reaches every process the user may signal, and waitpid(-1, ...) collects any child. A child
// that has been collected has its number cleared, since the number may be reused. Test code
// only; a Child belongs to the thread that started it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace child_process {

// Waits for the child `pid` to end, at most `seconds` (0: only looks); true, with its wait
// status in `*status` when given, when it ended and was collected. Never signals anything;
// false for pid <= 0.
bool wait_child(pid_t pid, double seconds, int* status);

// True when the child `pid` has ended within `seconds`, without collecting it; false for
// pid <= 0.
bool child_ended(pid_t pid, double seconds);

// True when `pid` is a child of this process that has not been collected.
bool is_uncollected_child(pid_t pid);

// Kills (when still running) and collects the child `pid`, its wait status in `*status` when
// given; nothing for pid <= 0 or a process that is no uncollected child of this one.
void kill_and_reap(pid_t pid, int* status = nullptr);

// Where one of a child's standard streams goes.
struct Output {
    enum class Kind { inherit, file, pipe, null, closed };
    Kind kind = Kind::inherit;
    std::string path;  // for Kind::file: created or truncated, relative to the caller's cwd

    static Output inherit() { return {}; }
    static Output file(const std::string& path) { return {Kind::file, path}; }
    // The read end stays with the caller (Child::output_fd); only standard output.
    static Output pipe() { return {Kind::pipe, {}}; }
    static Output null() { return {Kind::null, {}}; }
    // The child starts without the stream: its descriptor is closed.
    static Output closed() { return {Kind::closed, {}}; }
};

// What the child is limited to, set in the child just before it runs the program; the
// calling process keeps its own limits and user.
struct Limits {
    // Resource limits (e.g. RLIMIT_NOFILE), each set as both the soft and the hard limit.
    std::vector<std::pair<int, rlim_t>> resources;
    // When not 0: the child runs as this user and group, with no supplementary groups, so that
    // per-user limits (RLIMIT_NPROC) count its processes alone. Needs root; without it the
    // child does not run the program (exit status 126).
    uid_t user = 0;
    // Resource limits whose soft limit differs from the hard one, set after `resources`.
    std::vector<std::pair<int, rlimit>> soft_and_hard;
};

// `program` run with `args` (its argv[0] is `program`) in the directory `cwd` (empty: the
// caller's), standard input inherited. The descriptors opened here reach the child only as
// its standard streams. When the object ends, a child still running is killed and
// collected.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          Output out, Output err, const Limits& limits = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when the child could not be started (no fork, pipe or output file); then every other
    // call does nothing.
    bool started() const { return _started; }
    // The child's number while it has not been collected, else -1.
    pid_t pid() const { return _pid; }

    // The read end of the standard output pipe (Output::pipe), or -1; owned by the object.
    int output_fd() const { return _out_fd; }
    // Closes the read end: a child writing on finds its reader gone.
    void close_output();

    // True when the child has ended, without collecting it.
    bool ended() const { return child_ended(_pid, 0); }
    // Waits at most `seconds` for the child to end and collects it; true with its wait status
    // (also kept in status()) when it did.
    bool wait(double seconds, int* status = nullptr);
    // Sends `sig` while the child has not been collected; true when it was sent.
    bool signal(int sig);
    // Kills the child if it still runs, and collects it.
    void kill_and_reap();
    // The wait status once collected, else -1.
    int status() const { return _status; }

  private:
    bool _started = false;
    pid_t _pid = -1;
    int _out_fd = -1;
    int _status = -1;
};

}  // namespace child_process
