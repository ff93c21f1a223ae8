// The sequencer engine: finds measurement files, writes their values locally, and (for the
// TCP server) streams them to a client.
//
// An engine is owned and used by one thread: main in local mode, or the client thread that
// built it (and the generator child forked from that thread). It keeps no state between
// operations apart from its settings; the file lists, model maps and summaries that its
// operations fill belong to the caller.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "Builtin_Model.hpp"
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
    // entered and file names are not looked at. An element of `dirs` that is not a
    // directory is logged as a warning and ends the search with Not_A_Directory; the files
    // appended before it stay in `files`.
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
                } else if (yhdf5_tools::yFile::is_valid_file(path)) {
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
    // as an event-value text. An HDF5 failure skips the rest of its file with an
    // "hdf5 error: " line on standard output.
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
                            seqsrv::Seq_Server::send_msg(
                                sockfd, seqsrv::event_value_text(static_cast<double>(v)).c_str());
                            pause();
                        }
                    }
                }
            } catch (const yhdf5_tools::Exception& e) {
                std::cout << "hdf5 error: " << e.what() << std::endl;
            }
        }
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
    void pause() const {
        if (delay_us != 0)
            usleep(static_cast<useconds_t>(static_cast<std::uint32_t>(delay_us)));
    }

    static std::string version_text(const yfast5::yFile& f) {
        try {
            return f.file_version();
        } catch (const yhdf5_tools::Exception& e) {
            return std::string("unreadable (") + e.what() + ")";
        }
    }
};

}  // namespace iseqlib
