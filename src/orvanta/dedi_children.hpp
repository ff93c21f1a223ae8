// The engine's generator child processes: forked for one connection each, collected however
// they end, and signalled only while they are still this process's uncollected children.
//
// One registry serves the whole process. Its lock covers "is this pid still ours" together
// with every signal sent to it and every collection of it: a pid is forgotten in the same
// step that collects it, so no signal can reach a process that took over the number. A
// collector thread collects the children that end by themselves; it is woken by SIGCHLD
// (a handler that only writes to a pipe, and calls a handler that was installed before it)
// and looks once a second in any case. It collects only the children registered here: any
// other child of the process is left to the code that started it.
//
// Any thread may call the registry. A forked child must not: it holds a copy of the lock in
// whatever state the fork found it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace iseqlib {

// The process id of the generator child of the most recent "start" on any connection; 0
// before the first and once a "stop" has taken it. Written by the registry when it forks a
// child and taken by "stop", both under the registry's lock; in a generator child it is 0.
inline std::atomic<int> procid{0};

class Generator_Children {
  public:
    // What "stop" did with the child that procid named.
    enum class Stop_Outcome {
        nothing,       // no child named, or it is no longer (or not yet) ours to act on
        collected,     // it had ended by itself: collected, nothing signalled
        killed,        // SIGKILL sent, then collected
        kill_refused,  // the signal was refused; waited until it ended, then collected
    };
    struct Stop_Result {
        Stop_Outcome outcome;
        pid_t pid;
    };

    // The registry of this process: made on first use (then the collector starts and the
    // SIGCHLD handler is installed) and never destroyed.
    static Generator_Children& instance();

    // A new owner identity: the children of one owner are one connection's streams.
    static std::uint64_t new_owner();

    // Forks a generator child for `owner`. In the parent the child is registered, procid names
    // it and its pid is returned; in the child 0 is returned (procid is 0 there); a failed
    // fork returns -1 with errno set and changes nothing.
    pid_t fork_for(std::uint64_t owner);

    // "stop": takes procid (leaving 0) and, when it names a child still registered, collects
    // it if it has ended or else kills it with SIGKILL and waits until it is collected.
    Stop_Result stop_latest();

    // Ends the child of `owner` that still runs, if any: SIGKILL, then waits until it is
    // collected. Returns its pid when it was killed here, else 0 (no child, already ended,
    // or being ended by another thread, whose end is waited for).
    pid_t end_owned(std::uint64_t owner);

    // Kills every registered child still running and waits until all are collected.
    void end_all();

    // Waits at most `seconds` until `pid` is no registered child any more. True when it is
    // not (or was never) registered; `*status` then holds its wait status if this registry
    // collected it among its last few hundred children, else -1.
    bool wait_collected(pid_t pid, double seconds, int* status = nullptr);

    // How many children are registered (running, or ended and not yet collected).
    std::size_t registered() const;

    Generator_Children(const Generator_Children&) = delete;
    Generator_Children& operator=(const Generator_Children&) = delete;

  private:
    struct Child {
        std::uint64_t owner;
        std::uint64_t serial;  // tells this child from a later one given the same number
        bool ending;           // a thread has signalled it and collects it; nobody else may
    };

    Generator_Children();

    // Collects every registered child that has ended and is not being ended by a thread.
    // Lock held.
    void collect_ended_locked();
    // Forgets `pid` (collected, or collected by code outside the registry) and notes its
    // status. Lock held.
    void forget_locked(pid_t pid, int status);
    // Waits until the child `serial` registered as `pid` has been forgotten. Lock held.
    void wait_forgotten_locked(std::unique_lock<std::mutex>& lock, pid_t pid, std::uint64_t serial);
    // Ends the registered `pid`, which no thread is ending: collects it when it has ended
    // (forgets it when code outside the registry collected it), else kills it with SIGKILL
    // and collects it. Only a child that waitpid has just found running is signalled. Lock
    // held on entry and on return.
    Stop_Outcome end_locked(std::unique_lock<std::mutex>& lock, pid_t pid);
    // Signals the registered, running `pid` with SIGKILL, waits for its end outside the lock
    // and collects it. Lock held on entry and on return; returns whether the kill succeeded.
    bool kill_and_collect(std::unique_lock<std::mutex>& lock, pid_t pid);
    // Wakes the collector (from a thread; the signal handler writes on its own).
    void wake_collector() const;
    void run_collector();

    mutable std::mutex _mutex;
    std::condition_variable _collected;
    std::map<pid_t, Child> _children;
    std::map<std::uint64_t, pid_t> _by_owner;
    std::deque<std::pair<pid_t, int>> _recent;  // (pid, wait status), newest last
    std::uint64_t _next_serial = 1;
    int _wake_read = -1;  // the collector's end of its wake-up pipe, or -1
    bool _collector_running = false;
};

// In a freshly forked generator child, before it writes anything: drops what other threads
// had left in standard output's buffer at the fork (the server writes it), restores the
// default action of SIGPIPE and SIGCHLD (so that a send to a client that has gone ends the
// child) and closes every descriptor above the standard ones but `keep`, so that the child
// holds no listening socket, pipe or other client's connection open after the server has
// closed them.
void prepare_generator_child(int keep);

}  // namespace iseqlib
