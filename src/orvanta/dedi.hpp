// The sequencer engine: finds measurement files, writes their values locally, and (for the
// TCP server) answers the commands and streams values to a client.
//
// This header declares the engine. The bodies of its operations live by what they do:
// discovery in dedi_discovery.hpp, local output in dedi_output.hpp, the generators in
// dedi_generators.hpp, the TCP command handlers in dedi_commands.hpp (dedi_definitions.hpp
// includes all four), and its generator child processes in dedi_children.hpp. The program's
// one instance, Dedi_Model<float>, is compiled once, in dedi.cpp.
//
// An engine is owned and used by one thread: main in local mode, or the client thread that
// built it (and the generator child forked from that thread). It keeps no state between
// operations apart from its settings; the file lists, model maps and summaries that its
// operations fill belong to the caller.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dedi_children.hpp"
#include "seqsrv_stream.hpp"
#include "yFast5_Summary.hpp"
#include "yPore_Model.hpp"

namespace yfast5 {
class yFile;
}

namespace iseqlib {

// An input named for discovery cannot be opened as a directory: `error` is the reason the
// system gave (errno of opendir). The text says "not a directory: PATH" for what is not one
// (ENOTDIR), else "cannot open directory PATH: " and the reason (a missing path, a directory
// the process may not read). init_files has logged its warning by then; the caller decides
// how the run ends (main: status 1; a generator child: status 0).
class Not_A_Directory : public std::runtime_error {
  public:
    Not_A_Directory(const std::string& path, int error)
        : std::runtime_error(text(path, error)), _path(path), _error(error) {}
    const std::string& path() const { return _path; }
    int error() const { return _error; }

  private:
    static std::string text(const std::string& path, int error) {
        if (error == ENOTDIR)
            return "not a directory: " + path;
        return "cannot open directory " + path + ": " +
               (error != 0 ? std::strerror(error) : "unknown reason");
    }

    std::string _path;
    int _error;
};

template <typename T>
class Dedi_Model {
  public:
    typedef ::Pore_Model_Map<T, 6> Pore_Model_Map;
    typedef yFast5_Summary<T, 6> Summary;

    // Never read by this system.
    std::uint64_t rand_count = 2;
    // Never read by this system.
    std::string run_mode = "server";
    // Input directories of the TCP generators.
    std::vector<std::string> read_dirs{"./data/raw/"};
    // Pause after every value written or sent; usleep takes its low 32 bits.
    std::uint64_t delay_us = 500000;

    Dedi_Model() = default;
    Dedi_Model(const Dedi_Model&) = delete;
    Dedi_Model& operator=(const Dedi_Model&) = delete;

    // A new map holding the three built-in pore models; the caller owns it.
    Pore_Model_Map init_models();

    // Appends to `files` every readable HDF5 file found directly in each of `dirs`, in the
    // order of `dirs` and, within one, in the directory's own order; subdirectories are not
    // entered and file names are not looked at. A file whose check fails (the library opens
    // it but cannot close it) is not readable: it is skipped with a warning naming it. An
    // element of `dirs` that cannot be opened as a directory is logged as a warning and ends
    // the search with Not_A_Directory (with the system's reason); the files appended before
    // it stay in `files`.
    void init_files(std::list<std::string>& files, const std::vector<std::string>& dirs);

    // Writes the template-strand event means of every summary, one per line, to standard
    // output and to "reads.dat" in the working directory, pausing after each; standard
    // output ends with "\nPEND\n". A summary whose events cannot be reloaded is reported
    // with an "hdf5 error: " line and skipped. Each value is flushed and checked: when one
    // output cannot be created or written (or "reads.dat" closed), that is said once on
    // standard error with the system's reason, the other output still receives every value,
    // and output_failed() becomes true. When neither output takes values any more the rest
    // are not paced out. A broken pipe on standard output ends the process by its signal,
    // as the caller leaves it.
    void filt_events_op(std::vector<Summary>& summaries);

    // Reads the raw samples of every read of every file in `files`. With `sockfd` 0 each
    // sample goes to the log (info, " (local)"); otherwise each is also sent to that socket
    // as an event-value text, and the output ends at the first send that fails. An HDF5
    // failure skips the rest of its file with an "hdf5 error: " line on standard output. A
    // failed write of standard output is said once on standard error and makes
    // output_failed() true; the samples still go on. With `sockfd` 0 the log is the output:
    // a sample that cannot be written to it is said on standard output ("trellum: cannot
    // write standard error: " and the reason), makes output_failed() true and ends the
    // output there.
    void raw_op(std::list<std::string>& files, int sockfd);

    // Whether a write of this engine's local output (standard output, "reads.dat") has failed
    // since it was built; each failure has been said on standard error.
    bool output_failed() const { return _output_failed; }

    // Streams random values from 0 to 99 to `sockfd` as random-value texts, pausing after
    // each, for as long as the client takes them: it returns only when a send fails (the
    // client has gone or the connection was shut down). Run in a generator child.
    void mod_gen(int sockfd);

    // Streams the template-strand event means of the files under read_dirs to `sockfd` as
    // event-value texts, pausing after each; every file is analysed before the first value
    // is sent. Files without event-detection groups are skipped silently, files that cannot
    // be read with an "hdf5 error: " line. Returns when every value has been sent, when a
    // send fails (the client has gone), or at once, with nothing sent, when an input is not
    // a directory (init_files has logged its warning). Run in a generator child.
    void dat_gen(int sockfd);

    // "ls": sends the names of the working directory's entries as 256-byte records (the
    // name, cut to 255 bytes, then NUL), then shuts down the sending side of the client's
    // socket and returns the shutdown's result. The server never dies of a client that has
    // gone: the records are sent without raising SIGPIPE. A working directory that cannot
    // be listed is reported and the listing ends there, with the shutdown.
    int manage_LIST(seqsrv::ClientParams* cp);

    // "set": echoes the arguments on the console; nothing is stored or sent.
    void manage_SET(seqsrv::ClientParams*, const std::vector<std::string>& args);

    // "start": forks a generator child that streams to the client's socket, chosen by
    // `args` (at least one element): "sim" or "" random values; "mes" with "e", "ev" or
    // "event" the event means, with "r", "raw" or nothing the raw samples, of the files
    // under read_dirs. A generator that this engine started earlier and that still runs is
    // ended first: one connection carries one stream. The parent returns at once, with
    // procid naming the child. The child closes every descriptor but the standard ones and
    // the client's socket, ends on SIGPIPE, and ends with status 0 when its stream is done
    // or its arguments are not understood. A failed fork is reported and starts nothing.
    void manage_START(seqsrv::ClientParams* cp, const std::vector<std::string>& args);

    // "stop": kills the child named by procid when it still runs and collects it (a child
    // that has ended by itself is only collected); then shuts down the sending side of the
    // client's socket and returns the shutdown's result. Nothing is signalled when no child
    // was started or the last one was collected already.
    int manage_STOP(seqsrv::ClientParams* cp);

    // Writes the elements of `v` to `os` with `sep` between two elements only.
    template <typename U>
    static void _print_vector(std::ostream& os, const std::vector<U>& v, const std::string& sep) {
        bool first = true;
        for (const U& e : v) {
            if (!first)
                os << sep;
            os << e;
            first = false;
        }
    }

  private:
    // One console line (or lines) in one write, so that the lines of concurrent client
    // threads do not interleave, flushed because the server ends only by a signal.
    static void console(const std::string& text);

    // Sends all `size` bytes of one record; a failure (the client has gone) is not
    // reported, the listing goes on.
    static void send_record(int sockfd, const char* record, std::size_t size);

    // The arguments as the console shows them, each followed by a blank.
    static std::string argument_chain(const std::vector<std::string>& args);

    // The generator child of manage_START: never returns.
    [[noreturn]] void run_child(int sockfd, const std::vector<std::string>& args);

    void pause() const {
        if (delay_us != 0)
            usleep(static_cast<useconds_t>(static_cast<std::uint32_t>(delay_us)));
    }

    // Whether the HDF5 layer takes `path` as a readable HDF5 file. One damaged file must not
    // end the discovery of the others: a check that fails counts as "not readable".
    static bool readable_file(const std::string& path);

    static std::string version_text(const yfast5::yFile& f);

    // Checks the log after a sample of the local raw output was written to it; false once
    // it has failed, which is then said on standard output and recorded.
    bool log_output_ok();

    // Checks standard output after a flushed write (output_check.hpp); false once it has
    // failed, which is then recorded.
    bool standard_output_ok();

    bool _output_failed = false;

    // The identity of this engine's generator children: at most one of them runs.
    const std::uint64_t _owner = Generator_Children::new_owner();
};

// The instance the program uses is compiled in dedi.cpp alone.
extern template class Dedi_Model<float>;

}  // namespace iseqlib
