// The engine's paced output of event means and raw samples: locally, and for a generator
// child the raw samples to its client (declared in dedi.hpp).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "dedi.hpp"
#include "logger.hpp"
#include "output_check.hpp"
#include "seqsrv_stream.hpp"
#include "yFast5_Summary.hpp"
#include "yfast5.hpp"
#include "yhdf5_tools.hpp"

namespace iseqlib {

template <typename T>
void Dedi_Model<T>::filt_events_op(std::vector<Summary>& summaries) {
    // Each value is flushed and checked as it is written: the reader of the paced output
    // should not wait for a buffer to fill, a run that is interrupted keeps every value it
    // wrote, and a write that fails is said while the run goes on with the other output.
    bool out_ok = standard_output_ok();
    errno = 0;
    std::ofstream reads("reads.dat", std::ios::out | std::ios::trunc);
    if (!reads.is_open())
        report_output_failure(reads, "create", "reads.dat", errno);
    bool reads_ok = reads.is_open();
    for (std::uint32_t i = 0; i < summaries.size(); ++i) {
        Summary& s = summaries[i];
        LOG("dedi", logger::info) << "Size of file[" << i << "] = " << s.num_ed_events << std::endl;
        try {
            s.load_events(nullptr);
        } catch (const yhdf5_tools::Exception& e) {
            std::cout << "hdf5 error: " << e.what() << std::endl;
            out_ok = standard_output_ok();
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
            LOG("dedi", logger::info)
                << "First event-mean of strand[" << j << "] = " << events.front().mean << std::endl;
        }
        for (const auto& ev : s.events(0).events) {
            // With neither output taking values, pacing the rest into nothing would only
            // hold back the end of the run; both failures have been said.
            if (!out_ok && !reads_ok)
                break;
            std::cout << ev.mean << '\n';
            std::cout.flush();
            out_ok = standard_output_ok();
            reads << ev << '\n' << std::flush;
            reads_ok = output_ok(reads, "reads.dat");
            pause();
        }
        // The rows were reloaded only to build the strands; the strands stay.
        s.ed_events_ptr.reset();
    }
    std::cout << "\nPEND\n";
    std::cout.flush();
    standard_output_ok();
    // Closing writes what the file system still held back; its failure loses values too.
    errno = 0;
    reads.close();
    if (!output_ok(reads, "reads.dat"))
        _output_failed = true;
}

template <typename T>
void Dedi_Model<T>::raw_op(std::list<std::string>& files, int sockfd) {
    // Standard output's lines are checked as they are flushed, as the event output's are.
    standard_output_ok();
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
            LOG("dedi", logger::debug2) << "have_raw_samples=" << (have_raw ? 1 : 0) << std::endl;
            if (!have_raw)
                continue;
            const std::vector<std::string> names = f.get_raw_samples_read_name_list();
            std::cout << "dedi> raw_samples_read_name_list=";
            _print_vector(std::cout, names, ",");
            std::cout << std::endl;
            standard_output_ok();
            for (const std::string& name : names) {
                const std::vector<float> samples = f.get_raw_samples(name);
                std::cout << "dedi> raw_samples/" << name << "/size=" << samples.size()
                          << std::endl;
                standard_output_ok();
                if (sockfd == 0) {
                    std::cout << "dedi> LOCAL mode raw output..." << std::endl;
                    standard_output_ok();
                    for (float v : samples) {
                        // The log is this output: its state may hold the failure of an
                        // earlier diagnostic line, but the sample's own write decides.
                        forget_output_failure(std::clog);
                        errno = 0;
                        LOG("dedi", logger::info) << v << " (local)" << std::endl;
                        if (!log_output_ok())
                            return;
                        pause();
                    }
                } else {
                    for (float v : samples) {
                        LOG("dedi", logger::info) << v << " (server)" << std::endl;
                        // A failed send means the client is gone (or the connection was
                        // shut down): pacing the rest of the samples into it would keep
                        // the child busy for nothing.
                        if (!seqsrv::send_text(
                                sockfd, seqsrv::event_value_text(static_cast<double>(v)).c_str()))
                            return;
                        pause();
                    }
                }
            }
        } catch (const yhdf5_tools::Exception& e) {
            std::cout << "hdf5 error: " << e.what() << std::endl;
            standard_output_ok();
        }
    }
    std::cout.flush();
    standard_output_ok();
}

template <typename T>
bool Dedi_Model<T>::log_output_ok() {
    std::clog.flush();
    // Standard error is what failed, so the reason goes where it can still be read.
    if (output_ok(std::clog, "standard error", std::cout))
        return true;
    _output_failed = true;
    std::cout.flush();
    standard_output_ok();
    return false;
}

template <typename T>
bool Dedi_Model<T>::standard_output_ok() {
    if (output_ok(std::cout, "standard output"))
        return true;
    _output_failed = true;
    return false;
}

template <typename T>
std::string Dedi_Model<T>::version_text(const yfast5::yFile& f) {
    try {
        return f.file_version();
    } catch (const yhdf5_tools::Exception& e) {
        return std::string("unreadable (") + e.what() + ")";
    }
}

}  // namespace iseqlib
