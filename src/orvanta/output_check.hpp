// The checks on what a local run writes (standard output, "reads.dat", and the log when it
// carries the raw samples): a write that does not reach its file is said once, with the reason
// the system gave, and the run goes on with its other outputs.
//
// Whether a stream's failure has been said is kept with the stream itself (in its word
// storage), so that every writer of standard output (main's banner, the engine's values, the
// final flush) says it at most once between them. A stream found good has nothing said: a
// stream whose state is cleared (a new buffer, clear()) may be said again when it fails anew.
// A stream and its checks belong to one thread.
#pragma once

#include <cerrno>
#include <cstring>
#include <ios>
#include <iostream>
#include <ostream>

namespace iseqlib {

namespace detail {

// The index of the stream's word that is 1 once its failure has been said.
inline int failure_said_index() {
    static const int index = std::ios_base::xalloc();
    return index;
}

}  // namespace detail

// Marks `os` as failed and, unless its failure has been said already, says on `to` (standard
// error unless that is the stream that failed) "trellum: cannot <action> <name>: " and the
// reason of the system error number `err`.
inline void report_output_failure(std::ostream& os, const char* action, const char* name, int err,
                                  std::ostream& to = std::cerr) {
    os.setstate(std::ios_base::badbit);
    long& said = os.iword(detail::failure_said_index());
    if (said != 0)
        return;
    said = 1;
    to << "trellum: cannot " << action << ' ' << name << ": "
       << (err != 0 ? std::strerror(err) : "unknown reason") << std::endl;
}

// True while everything written to `os` has gone out. Call it right after a write has been
// flushed: the failure is said (on `to`) with the current errno, which is the failed write's
// only until the next system call.
inline bool output_ok(std::ostream& os, const char* name, std::ostream& to = std::cerr) {
    if (os.good()) {
        os.iword(detail::failure_said_index()) = 0;
        return true;
    }
    report_output_failure(os, "write", name, errno, to);
    return false;
}

// Forgets what `os` has failed so far, said or not: its next write is judged alone.
inline void forget_output_failure(std::ostream& os) {
    os.clear();
    os.iword(detail::failure_said_index()) = 0;
}

}  // namespace iseqlib
