// The engine's generators, run in a generator child: random values and the event means of
// the measurement files, streamed to one client (declared in dedi.hpp).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "dedi.hpp"
#include "dedi_discovery.hpp"
#include "logger.hpp"
#include "seqsrv_stream.hpp"
#include "yFast5_Summary.hpp"
#include "yfast5.hpp"
#include "yhdf5_tools.hpp"

namespace iseqlib {

// Streams random values to the client until a send fails, printing each locally as well; pause()
// between values paces the stream.
template <typename T>
void Dedi_Model<T>::mod_gen(int sockfd) {
    // Seeded with the current second: two children started within the same second send the same
    // sequence.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (;;) {
        // Always 0 to 99.
        const int r = std::rand() % 100;
        std::printf("%d ", r);
        std::printf("X\r\n");
        std::fflush(stdout);
        if (!seqsrv::send_text(sockfd, seqsrv::random_value_text(r).c_str()))
            return;
        pause();
    }
}

template <typename T>
void Dedi_Model<T>::dat_gen(int sockfd) {
    std::cout << "dedi> Executing dat_gen...\n";
    LOG("dedi", logger::debug2) << "dedi> read_file = " << read_dirs.front() << std::endl;
    std::list<std::string> files;
    try {
        // With a non-directory input nothing is sent, and the child returns.
        init_files(files, read_dirs);
    } catch (const Not_A_Directory&) {
        std::cout.flush();
        return;
    }
    // Empty: no pore model is loaded for these summaries.
    const Pore_Model_Map models;
    std::vector<Summary> summaries;
    for (const std::string& path : files) {
        try {
            yfast5::yFile f;
            f.open(path, false);
            if (!f.have_eventdetection_groups())
                continue;
            LOG("dedi", logger::debug2) << "dedi> files = " << path << std::endl;
            // Only the strands are sent, and load_events reads the rows again: the summary
            // keeps none.
            summaries.push_back(Summary(path, models, false, Summary::Rows::release));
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
        // Only strand 0's means are sent; a failed send ends the whole stream.
        for (const auto& ev : s.events(0).events) {
            std::cout << ev.mean << '\n';
            std::cout.flush();
            if (!seqsrv::send_text(sockfd,
                                   seqsrv::event_value_text(static_cast<double>(ev.mean)).c_str()))
                return;
            pause();
        }
        // Dropping the reloaded rows after each file keeps at most one file's rows in memory.
        s.ed_events_ptr.reset();
    }
}

}  // namespace iseqlib
