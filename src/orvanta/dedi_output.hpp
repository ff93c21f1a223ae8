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
#include "seqsrv_stream.hpp"
#include "yFast5_Summary.hpp"
#include "yfast5.hpp"
#include "yhdf5_tools.hpp"

namespace iseqlib {

template <typename T>
void Dedi_Model<T>::filt_events_op(std::vector<Summary>& summaries) {
    errno = 0;
    std::ofstream reads("reads.dat", std::ios::out | std::ios::trunc);
    if (!reads.is_open()) {
        const int err = errno;
        std::cerr << "dedi> warning: cannot create \"reads.dat\": "
                  << (err != 0 ? std::strerror(err) : "unknown reason") << std::endl;
    }
    for (std::uint32_t i = 0; i < summaries.size(); ++i) {
        Summary& s = summaries[i];
        LOG("dedi", logger::info) << "Size of file[" << i << "] = " << s.num_ed_events << std::endl;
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
            LOG("dedi", logger::info)
                << "First event-mean of strand[" << j << "] = " << events.front().mean << std::endl;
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

template <typename T>
void Dedi_Model<T>::raw_op(std::list<std::string>& files, int sockfd) {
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
                        if (!seqsrv::send_text(
                                sockfd, seqsrv::event_value_text(static_cast<double>(v)).c_str()))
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

template <typename T>
std::string Dedi_Model<T>::version_text(const yfast5::yFile& f) {
    try {
        return f.file_version();
    } catch (const yhdf5_tools::Exception& e) {
        return std::string("unreadable (") + e.what() + ")";
    }
}

}  // namespace iseqlib
