// The sequencer engine: finds measurement files, writes their values locally, and (for the
// TCP server) streams them to a client.
//
// An engine is owned and used by one thread: main in local mode, or the client thread that
// built it (and the generator child forked from that thread). It keeps no state between
// operations apart from its settings; the file lists, model maps and summaries that its
// operations fill belong to the caller.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Builtin_Model.hpp"
#include "dedi_children.hpp"
#include "fs_support.hpp"
#include "logger.hpp"
#include "seqsrv.hpp"
#include "yFast5_Summary.hpp"
#include "yPore_Model.hpp"
#include "yfast5.hpp"
#include "yhdf5_tools.hpp"

namespace iseqlib {

// An input named for discovery is not a directory. init_files has logged its warning by
// then; the caller decides how the run ends (main: status 1; a generator child: status 0).
class Not_A_Directory : public std::runtime_error {
  public:
    explicit Not_A_Directory(const std::string& path)
        : std::runtime_error("not a directory: " + path), _path(path) {}
    const std::string& path() const { return _path; }

  private:
    std::string _path;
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
    Pore_Model_Map init_models() {
        Pore_Model_Map models;
        for (int i = 0; i < Builtin_Model::num; ++i) {
            yPore_Model<T, 6> model;
            model.load_from_vector(Builtin_Model::init_lists[i]);
            model.strand() = Builtin_Model::strands[i];
            models[Builtin_Model::names[i]] = std::move(model);
        }
        return models;
    }

    // Appends to `files` every readable HDF5 file found directly in each of `dirs`, in the
    // order of `dirs` and, within one, in the directory's own order; subdirectories are not
    // entered and file names are not looked at. A file whose check fails (the library opens
    // it but cannot close it) is not readable: it is skipped with a warning naming it. An
    // element of `dirs` that is not a directory is logged as a warning and ends the search
    // with Not_A_Directory; the files appended before it stay in `files`.
    void init_files(std::list<std::string>& files, const std::vector<std::string>& dirs) {
        std::cout << "dedi> Looking for fast5 files...\n";
        for (const std::string& d : dirs) {
            if (!is_directory(d)) {
                LOG("dedi", logger::warning)
                    << "Sorry, I don't know how to handle individual fast5 files yet!" << std::endl;
                throw Not_A_Directory(d);
            }
            LOG("dedi", logger::debug2) << "dedi> Looking into directory:" << d << std::endl;
            for (const std::string& name : list_directory(d)) {
                std::string path = d;
                if (path.empty() || path.back() != '/')
                    path += '/';
                path += name;
                if (is_directory(path)) {
                    LOG("dedi", logger::debug2)
                        << "ignoring subdirectory [" << path << "]" << std::endl;
                } else if (readable_file(path)) {
                    files.push_back(path);
                    LOG("dedi", logger::debug2)
                        << "adding input file [" << path << "]" << std::endl;
                } else {
                    LOG("dedi", logger::debug2) << "ignoring file [" << path << "]" << std::endl;
                }
            }
        }
    }

    // Writes the template-strand event means of every summary, one per line, to standard
    // output and to "reads.dat" in the working directory, pausing after each; standard
    // output ends with "\nPEND\n". A summary whose events cannot be reloaded is reported
    // with an "hdf5 error: " line and skipped. When "reads.dat" cannot be created the
    // values still reach standard output, with one warning on standard error.
    void filt_events_op(std::vector<Summary>& summaries) {
        errno = 0;
        std::ofstream reads("reads.dat", std::ios::out | std::ios::trunc);
        if (!reads.is_open()) {
            const int err = errno;
            std::cerr << "dedi> warning: cannot create \"reads.dat\": "
                      << (err != 0 ? std::strerror(err) : "unknown reason") << std::endl;
        }
        for (std::uint32_t i = 0; i < summaries.size(); ++i) {
            Summary& s = summaries[i];
            LOG("dedi", logger::info)
                << "Size of file[" << i << "] = " << s.num_ed_events << std::endl;
            try {
                s.load_events(nullptr);
            } catch (const yhdf5_tools::Exception& e) {
                std::cout << "hdf5 error: " << e.what() << std::endl;
                continue;
            }
            for (unsigned j = 0; j < 2; ++j) {
                const auto& events = s.events(j).events;
                LOG("dedi", logger::info) << "Size of file[" << i << "] strand [" << j
                                          << "] = " << events.size() << std::endl;
                if (events.empty()) {
                    LOG("dedi", logger::info) << "First event of strand[" << j
                                              << "] = none, the strand is empty" << std::endl;
                    LOG("dedi", logger::info) << "First event-mean of strand[" << j
                                              << "] = none, the strand is empty" << std::endl;
                    continue;
                }
                LOG("dedi", logger::info)
                    << "First event of strand[" << j << "] = " << events.front() << std::endl;
                LOG("dedi", logger::info) << "First event-mean of strand[" << j
                                          << "] = " << events.front().mean << std::endl;
            }
            for (const auto& ev : s.events(0).events) {
                // Each value leaves as soon as it is written: the reader of the paced output
                // should not wait for a buffer to fill, and a run that is interrupted keeps
                // every value it wrote.
                std::cout << ev.mean << '\n';
                std::cout.flush();
                if (reads.is_open())
                    reads << ev << '\n' << std::flush;
                pause();
            }
            // The rows were reloaded only to build the strands; the strands stay.
            s.ed_events_ptr.reset();
        }
        std::cout << "\nPEND\n";
        std::cout.flush();
    }

    // Reads the raw samples of every read of every file in `files`. With `sockfd` 0 each
    // sample goes to the log (info, " (local)"); otherwise each is also sent to that socket
    // as an event-value text, and the output ends at the first send that fails. An HDF5
    // failure skips the rest of its file with an "hdf5 error: " line on standard output.
    void raw_op(std::list<std::string>& files, int sockfd) {
        std::cout << "dedi> Executing raw_op...\n";
        for (const std::string& path : files) {
            try {
                LOG("dedi", logger::debug2) << "Reading file [" << path << "]" << std::endl;
                yfast5::yFile f;
                f.open(path, false);
                // Read only when the line is written, and never fatal, so that the log
                // level cannot change what is output.
                LOG("dedi", logger::debug2) << "file_version=" << version_text(f) << std::endl;
                const bool have_raw = f.have_raw_samples();
                LOG("dedi", logger::debug2)
                    << "have_raw_samples=" << (have_raw ? 1 : 0) << std::endl;
                if (!have_raw)
                    continue;
                const std::vector<std::string> names = f.get_raw_samples_read_name_list();
                std::cout << "dedi> raw_samples_read_name_list=";
                _print_vector(std::cout, names, ",");
                std::cout << std::endl;
                for (const std::string& name : names) {
                    const std::vector<float> samples = f.get_raw_samples(name);
                    std::cout << "dedi> raw_samples/" << name << "/size=" << samples.size()
                              << std::endl;
                    if (sockfd == 0) {
                        std::cout << "dedi> LOCAL mode raw output..." << std::endl;
                        for (float v : samples) {
                            LOG("dedi", logger::info) << v << " (local)" << std::endl;
                            pause();
                        }
                    } else {
                        for (float v : samples) {
                            LOG("dedi", logger::info) << v << " (server)" << std::endl;
                            // A failed send means the client is gone (or the connection was
                            // shut down): pacing the rest of the samples into it would keep
                            // the child busy for nothing.
                            if (!seqsrv::Seq_Server::send_msg(
                                    sockfd,
                                    seqsrv::event_value_text(static_cast<double>(v)).c_str()))
                                return;
                            pause();
                        }
                    }
                }
            } catch (const yhdf5_tools::Exception& e) {
                std::cout << "hdf5 error: " << e.what() << std::endl;
            }
        }
    }

    // Streams random values from 0 to 99 to `sockfd` as random-value texts, pausing after
    // each, for as long as the client takes them: it returns only when a send fails (the
    // client has gone or the connection was shut down). Run in a generator child.
    void mod_gen(int sockfd) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        for (;;) {
            const int r = std::rand() % 100;
            std::printf("%d ", r);
            std::printf("X\r\n");
            std::fflush(stdout);
            if (!seqsrv::Seq_Server::send_msg(sockfd, seqsrv::random_value_text(r).c_str()))
                return;
            pause();
        }
    }

    // Streams the template-strand event means of the files under read_dirs to `sockfd` as
    // event-value texts, pausing after each; every file is analysed before the first value
    // is sent. Files without event-detection groups are skipped silently, files that cannot
    // be read with an "hdf5 error: " line. Returns when every value has been sent, when a
    // send fails (the client has gone), or at once, with nothing sent, when an input is not
    // a directory (init_files has logged its warning). Run in a generator child.
    void dat_gen(int sockfd) {
        std::cout << "dedi> Executing dat_gen...\n";
        LOG("dedi", logger::debug2) << "dedi> read_file = " << read_dirs.front() << std::endl;
        std::list<std::string> files;
        try {
            init_files(files, read_dirs);
        } catch (const Not_A_Directory&) {
            std::cout.flush();
            return;
        }
        const Pore_Model_Map models;
        std::vector<Summary> summaries;
        for (const std::string& path : files) {
            try {
                yfast5::yFile f;
                f.open(path, false);
                if (!f.have_eventdetection_groups())
                    continue;
                LOG("dedi", logger::debug2) << "dedi> files = " << path << std::endl;
                summaries.push_back(Summary(path, models, false));
                // Only the strands are sent, and load_events reads the rows again.
                summaries.back().ed_events_ptr.reset();
            } catch (const yhdf5_tools::Exception& e) {
                std::cout << "hdf5 error: " << e.what() << std::endl;
            }
        }
        for (Summary& s : summaries) {
            try {
                s.load_events(nullptr);
            } catch (const yhdf5_tools::Exception& e) {
                std::cout << "hdf5 error: " << e.what() << std::endl;
                continue;
            }
            for (const auto& ev : s.events(0).events) {
                std::cout << ev.mean << '\n';
                std::cout.flush();
                if (!seqsrv::Seq_Server::send_msg(
                        sockfd, seqsrv::event_value_text(static_cast<double>(ev.mean)).c_str()))
                    return;
                pause();
            }
            s.ed_events_ptr.reset();
        }
    }

    // "ls": sends the names of the working directory's entries as 256-byte records (the
    // name, cut to 255 bytes, then NUL), then shuts down the sending side of the client's
    // socket and returns the shutdown's result. The server never dies of a client that has
    // gone: the records are sent without raising SIGPIPE. A working directory that cannot
    // be listed is reported and the listing ends there, with the shutdown.
    int manage_LIST(seqsrv::ClientParams* cp) {
        char record[seqsrv::msg_buf_size];
        std::memset(record, 0, sizeof record);
        if (DIR* dir = opendir(".")) {
            while (const dirent* entry = readdir(dir)) {
                if (std::snprintf(record, sizeof record, "%s", entry->d_name) < 0) {
                    console("dedi> sprintf Error!\n");
                    break;
                }
                send_record(cp->sockfd, record, sizeof record);
            }
            closedir(dir);
        } else {
            console("dedi> opendir error!\n");
        }
        return shutdown(cp->sockfd, SHUT_WR);
    }

    // "set": echoes the arguments on the console; nothing is stored or sent.
    void manage_SET(seqsrv::ClientParams*, const std::vector<std::string>& args) {
        console("\ndedi> set argument chain: [ " + argument_chain(args) + "]\n");
    }

    // "start": forks a generator child that streams to the client's socket, chosen by
    // `args` (at least one element): "sim" or "" random values; "mes" with "e", "ev" or
    // "event" the event means, with "r", "raw" or nothing the raw samples, of the files
    // under read_dirs. A generator that this engine started earlier and that still runs is
    // ended first: one connection carries one stream. The parent returns at once, with
    // procid naming the child. The child closes every descriptor but the standard ones and
    // the client's socket, ends on SIGPIPE, and ends with status 0 when its stream is done
    // or its arguments are not understood. A failed fork is reported and starts nothing.
    void manage_START(seqsrv::ClientParams* cp, const std::vector<std::string>& args) {
        console("dedi> start argument chain: [ " + argument_chain(args) + "]\n\n");
        std::cout.flush();
        Generator_Children& children = Generator_Children::instance();
        if (const pid_t earlier = children.end_owned(_owner); earlier > 0)
            console(std::to_string(earlier) + " killed\n");
        const pid_t pid = children.fork_for(_owner);
        if (pid < 0) {
            const int err = errno;
            console(std::string("dedi> Create new process failed: ") + std::strerror(err) + "\n");
            return;
        }
        if (pid > 0)
            return;
        run_child(cp->sockfd, args);
    }

    // "stop": kills the child named by procid when it still runs and collects it (a child
    // that has ended by itself is only collected); then shuts down the sending side of the
    // client's socket and returns the shutdown's result. Nothing is signalled when no child
    // was started or the last one was collected already.
    int manage_STOP(seqsrv::ClientParams* cp) {
        const Generator_Children::Stop_Result r = Generator_Children::instance().stop_latest();
        if (r.outcome == Generator_Children::Stop_Outcome::killed)
            console(std::to_string(r.pid) + " killed\n");
        else if (r.outcome == Generator_Children::Stop_Outcome::kill_refused)
            console("kill failed.\n\n");
        return shutdown(cp->sockfd, SHUT_WR);
    }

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
    static void console(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // Sends all `size` bytes of one record; a failure (the client has gone) is not
    // reported, the listing goes on.
    static void send_record(int sockfd, const char* record, std::size_t size) {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(sockfd, record + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // The arguments as the console shows them, each followed by a blank.
    static std::string argument_chain(const std::vector<std::string>& args) {
        std::string chain;
        for (const std::string& a : args)
            chain += seqsrv::printable_text(a) + " ";
        return chain;
    }

    // The generator child of manage_START: never returns.
    [[noreturn]] void run_child(int sockfd, const std::vector<std::string>& args) {
        prepare_generator_child(sockfd);
        try {
            const std::string first = args.empty() ? std::string() : args[0];
            if (first == "sim" || first.empty()) {
                console("dedi> In Trellum \"sim\" child process:\n");
                mod_gen(sockfd);
            } else if (first == "mes") {
                console("dedi> In Trellum \"mes\" child process...\n");
                const std::string second = args.size() > 1 ? args[1] : std::string("raw");
                if (second == "r" || second == "raw") {
                    console("dedi> measured \"raw\" data...\n");
                    std::list<std::string> files;
                    try {
                        init_files(files, read_dirs);
                        raw_op(files, sockfd);
                    } catch (const Not_A_Directory&) {
                    }
                } else if (second == "e" || second == "ev" || second == "event") {
                    console("dedi> measured \"event\" data...\n");
                    dat_gen(sockfd);
                } else {
                    console("dedi> Invalid start argument, exiting process...\n");
                }
            } else {
                console("dedi> Invalid start argument, exiting process...\n");
            }
        } catch (const std::exception& e) {
            std::cout.flush();
            std::fprintf(stderr, "dedi> generator ended by an error: %s\n", e.what());
        }
        seqsrv::end_process(0);
    }

    void pause() const {
        if (delay_us != 0)
            usleep(static_cast<useconds_t>(static_cast<std::uint32_t>(delay_us)));
    }

    // Whether the HDF5 layer takes `path` as a readable HDF5 file. One damaged file must not
    // end the discovery of the others: a check that fails counts as "not readable".
    static bool readable_file(const std::string& path) {
        try {
            return yhdf5_tools::yFile::is_valid_file(path);
        } catch (const std::exception& e) {
            LOG("dedi", logger::warning)
                << "ignoring unreadable file [" << path << "]: " << e.what() << std::endl;
            return false;
        }
    }

    static std::string version_text(const yfast5::yFile& f) {
        try {
            return f.file_version();
        } catch (const yhdf5_tools::Exception& e) {
            return std::string("unreadable (") + e.what() + ")";
        }
    }

    // The identity of this engine's generator children: at most one of them runs.
    const std::uint64_t _owner = Generator_Children::new_owner();
};

}  // namespace iseqlib

namespace seqsrv {

template <typename T>
void Seq_Server::dispatch_cmd(iseqlib::Dedi_Model<T>& engine, ClientParams* cp,
                              const std::string& cmd, const std::vector<std::string>& args) {
    // What the client sent is shown, never obeyed, by the operator's terminal.
    const std::string recvd = "seqsrv> recvd [" + printable_text(cmd) + "]\n";
    std::fwrite(recvd.data(), 1, recvd.size(), stdout);
    std::fflush(stdout);
    if (cmd == "ls") {
        engine.manage_LIST(cp);
    } else if (cmd == "set") {
        engine.manage_SET(cp, args);
    } else if (cmd == "start") {
        if (args.empty())
            engine.manage_START(cp, std::vector<std::string>{"sim"});
        else
            engine.manage_START(cp, args);
    } else if (cmd == "stop") {
        engine.manage_STOP(cp);
    } else {
        // Also the answer to a message without a command (empty, only 'x', starting with a
        // NUL, or a failed receive): "500 " and "Command not recognized by server\r\n" with
        // nothing between them. Never raises SIGPIPE: the client may have gone.
        const std::string reply = "500 " + cmd + "Command not recognized by server\r\n";
        send_msg(cp->sockfd, reply.c_str(), MSG_NOSIGNAL);
    }
}

template <typename T>
void* Seq_Server::dedi_manage_cmd(void* arg) {
    std::unique_ptr<ClientParams> cp(static_cast<ClientParams*>(arg));
    const int sockfd = cp->sockfd;
    try {
        iseqlib::Dedi_Model<T> engine;
        std::unique_ptr<char[]> buffer(new char[msg_buf_size]);
        char* buf = buffer.get();
        std::string cmd;
        std::vector<std::string> args;
        args.reserve(256);
        // The command is the first piece of the message split at 'x'; the further pieces
        // of that split are the arguments, so "startxmesxevent" starts the event stream and
        // "startxmesxraw" the raw one, while "start" alone starts "sim".
        while (rx_msg_strm(sockfd, &buf, cmd, args))
            dispatch_cmd(engine, cp.get(), cmd, args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "seqsrv> Client thread ended by an error: %s\n", e.what());
        close(sockfd);
    }
    return nullptr;
}

template <typename T>
bool Seq_Server::start_client_thread(ClientParams* cp, const pthread_attr_t* attr) {
    std::unique_ptr<ClientParams> owned(cp);
    pthread_t thread;
    const int rc = pthread_create(&thread, attr, &dedi_manage_cmd<T>, owned.get());
    if (rc == 0) {
        owned.release();  // the thread's now
        return true;
    }
    std::fprintf(stderr, "seqsrv> Can't start a thread for the client: %s\n", std::strerror(rc));
    close(owned->sockfd);
    return false;
}

}  // namespace seqsrv
