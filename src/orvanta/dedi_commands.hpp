// The engine's answers to the TCP commands "ls", "set", "start" and "stop", and the
// generator child that "start" forks (declared in dedi.hpp).
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include "dedi.hpp"
#include "dedi_children.hpp"
#include "dedi_discovery.hpp"
#include "dedi_generators.hpp"
#include "dedi_output.hpp"
#include "seqsrv_stream.hpp"

namespace iseqlib {

// Sends each entry of the working directory, "." and ".." included, as one record of exactly
// seqsrv::msg_buf_size bytes, then shuts down the socket's write half so that the client sees the
// end of the list; returns shutdown's result, 0 or -1.
template <typename T>
int Dedi_Model<T>::manage_LIST(seqsrv::ClientParams* cp) {
    char record[seqsrv::msg_buf_size];
    std::memset(record, 0, sizeof record);
    if (DIR* dir = opendir(".")) {
        while (const dirent* entry = readdir(dir)) {
            // snprintf is negative only on an output error: a name longer than the record is cut
            // short and still sent.
            if (std::snprintf(record, sizeof record, "%s", entry->d_name) < 0) {
                console("dedi> sprintf Error!\n");
                break;
            }
            // The full record goes out whatever the name's length, so the client reads fixed-size
            // records and takes the name up to its first NUL.
            send_record(cp->sockfd, record, sizeof record);
        }
        closedir(dir);
    } else {
        console("dedi> opendir error!\n");
    }
    return shutdown(cp->sockfd, SHUT_WR);
}

template <typename T>
void Dedi_Model<T>::manage_SET(seqsrv::ClientParams*, const std::vector<std::string>& args) {
    // Only echoes the arguments; it changes no state.
    console("\ndedi> set argument chain: [ " + argument_chain(args) + "]\n");
}

template <typename T>
void Dedi_Model<T>::manage_START(seqsrv::ClientParams* cp, const std::vector<std::string>& args) {
    console("dedi> start argument chain: [ " + argument_chain(args) + "]\n\n");
    // Written before the fork because the child purges whatever standard output's buffer holds at
    // that moment.
    std::cout.flush();
    Generator_Children& children = Generator_Children::instance();
    // end_owned returns a pid only when it killed this connection's earlier child; 0 when there
    // was none or it had already ended.
    if (const pid_t earlier = children.end_owned(_owner); earlier > 0)
        console(std::to_string(earlier) + " killed\n");
    const pid_t pid = children.fork_for(_owner);
    if (pid < 0) {
        // Saved at once: console does I/O that may change errno before strerror reads it.
        const int err = errno;
        console(std::string("dedi> Create new process failed: ") + std::strerror(err) + "\n");
        return;
    }
    // The parent returns at once; only the child, where fork_for returned 0, goes on to run a
    // generator.
    if (pid > 0)
        return;
    run_child(cp->sockfd, args);
}

template <typename T>
int Dedi_Model<T>::manage_STOP(seqsrv::ClientParams* cp) {
    // procid is shared by all connections, so this stops the child of the most recent "start"
    // anywhere, not necessarily this connection's; the collected and nothing outcomes print
    // nothing.
    const Generator_Children::Stop_Result r = Generator_Children::instance().stop_latest();
    if (r.outcome == Generator_Children::Stop_Outcome::killed)
        console(std::to_string(r.pid) + " killed\n");
    else if (r.outcome == Generator_Children::Stop_Outcome::kill_refused)
        console("kill failed.\n\n");
    return shutdown(cp->sockfd, SHUT_WR);
}

template <typename T>
void Dedi_Model<T>::console(const std::string& text) {
    // Flushed on every call so that each message is written at once, in the parent and in a
    // generator child alike.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

template <typename T>
void Dedi_Model<T>::send_record(int sockfd, const char* record, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a send to a client that has gone into an error instead of SIGPIPE; an
        // error or a zero return ends the record silently, and the caller is not told.
        const ssize_t n = send(sockfd, record + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

template <typename T>
std::string Dedi_Model<T>::argument_chain(const std::vector<std::string>& args) {
    std::string chain;
    // Each printable_text result is followed by one space, so the console's "[ " + chain + "]"
    // ends with " ]".
    for (const std::string& a : args)
        chain += seqsrv::printable_text(a) + " ";
    return chain;
}

template <typename T>
void Dedi_Model<T>::run_child(int sockfd, const std::vector<std::string>& args) {
    // Done before the first console write, so only what this child writes afterwards stays in
    // standard output's buffer.
    prepare_generator_child(sockfd);
    try {
        const std::string first = args.empty() ? std::string() : args[0];
        // An empty argument list or "sim" streams random values; "mes" reads measurement files,
        // and its second argument defaults to "raw".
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
                    // init_files throws on the first entry of read_dirs that is not a directory,
                    // after logging it; raw_op is then skipped and nothing is streamed.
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
        // Standard output is flushed first, so its pending lines come out ahead of the error
        // report.
        std::cout.flush();
        std::fprintf(stderr, "dedi> generator ended by an error: %s\n", e.what());
    }
    seqsrv::end_process(0);
}

}  // namespace iseqlib
