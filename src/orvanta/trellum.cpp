// Trellum's entry point: the command line, the mode dispatch, the local mode and the start-up
// of the generic TCP server.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tclap/CmdLine.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "dedi.hpp"
#include "logger.hpp"
#include "output_check.hpp"
#include "seqsrv.hpp"
#include "srvpoco.hpp"
#include "yFast5_Summary.hpp"

// The command line. Built before main by this file's static initialiser, in this order; each
// argument registers itself with cmd_line.
namespace opts {
std::string description = "Read or simulate DNA measurements and serve them";
TCLAP::CmdLine cmd_line(description, ' ', "0.1", true);
TCLAP::MultiArg<std::string> log_level("", "log", "Log level", false, "string", cmd_line);
TCLAP::ValueArg<int> srv_tcp_port("p", "port", "DNA server's TCP port.", false, 3000, "int",
                                  cmd_line);
TCLAP::ValueArg<std::string> server_mode("s", "srv",
                                         "Server mode to place the sequencer in. \n"
                                         "       l: In local mode (doesn't serve);"
                                         "        g: Generic server mode (original);"
                                         "       p: Poco server mode (default);"
                                         "       r: gRPC server mode (to do);"
                                         "       z: zMQ server mode (to do) ",
                                         false, "p", "string", cmd_line);
TCLAP::MultiArg<std::string> mes_file(
    "m", "mes", "Measurement files to serve.  Accepts directories or fast5 files.", false, "file",
    cmd_line);
TCLAP::MultiArg<std::string> event_op(
    "e", "event",
    "Sequencer outputs events.  Specify which event parameter, e.g. all, mean, stddev, etc. "
    "(default is all)",
    false, "string", cmd_line);
TCLAP::SwitchArg raw_op("r", "raw", "Sequencer outputs raw data samples.", cmd_line, false);
}  // namespace opts

namespace {

// A standard descriptor that the program was started without is opened on /dev/null before
// anything else opens a file: otherwise the first file opened (an HDF5 file, "reads.dat")
// would take its number and receive the text meant for that stream. It is opened for
// reading only, so that a write to it still fails as it did on the closed descriptor, and a
// local run says so instead of writing into nothing.
void hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, as the ones below it are open by now.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// The end of the local run's standard output: what is still buffered is written and the
// descriptor closed, each checked as the values were, since a file system may report a lost
// write only at the close. The number is held again at once. True when everything written
// went out.
bool finish_standard_output() {
    std::cout.flush();
    if (!iseqlib::output_ok(std::cout, "standard output"))
        return false;
    const bool closed = close(STDOUT_FILENO) == 0;
    if (!closed)
        iseqlib::report_output_failure(std::cout, "write", "standard output", errno);
    hold_standard_descriptors();
    return closed;
}

// Summarises the files of the -m directories and writes their template event means (-e
// mean) or their raw samples (no -e). Returns the exit status.
int local_output(iseqlib::Dedi_Model<float>& dedi) {
    std::cout << "Trellum in local mode" << std::endl;
    // Checked at once, while errno still holds the reason (a closed standard output).
    iseqlib::output_ok(std::cout, "standard output");
    if (!opts::mes_file.isSet())
        return 0;
    auto models = dedi.init_models();
    std::list<std::string> files;
    try {
        dedi.init_files(files, opts::mes_file.getValue());
    } catch (const iseqlib::Not_A_Directory& e) {
        std::cerr << "trellum: " << e.what() << std::endl;
        return 1;
    }
    std::vector<yFast5_Summary<float, 6>> summaries;
    summaries.reserve(files.size());
    // The output reads the event-detection rows again from the file (load_events): holding
    // them for every file in between would cost 3.2 MB per read of 100000 events, so the
    // summaries keep none, and their analysis reads the means alone.
    for (const std::string& file : files)
        summaries.push_back(
            yFast5_Summary<float, 6>(file, models, false, yFast5_Summary<float, 6>::Rows::release));
    if (opts::event_op.isSet()) {
        const std::vector<std::string>& ops = opts::event_op.getValue();
        bool mean = false;
        for (const std::string& op : ops)
            mean = mean || op == "mean";
        if (!mean) {
            std::cout << "This event option does not exist\n";
            return 1;
        }
        dedi.filt_events_op(summaries);
    } else {
        // -r selects nothing more: the raw samples are the output without -e.
        dedi.raw_op(files, 0);
    }
    return 0;
}

// The local mode: its output, then the end of standard output. Returns the exit status,
// which is 1 also when a write of standard output or "reads.dat" failed (each said once on
// standard error).
int run_local(iseqlib::Dedi_Model<float>& dedi) {
    // The output is for a reader at the other end of standard output: when that reader goes
    // away, the run ends as any filter's does, even when the process started with SIGPIPE
    // blocked (the mask is inherited) or a library's static initialiser blocked it (the
    // network library does), which would leave the run pacing values into a closed pipe.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);

    const int status = local_output(dedi);
    const bool written = finish_standard_output();
    return status == 0 && written && !dedi.output_failed() ? 0 : 1;
}

// The generic TCP command server on `port`: one thread per accepted client, for ever.
// Set-up failures end the process with status 1 (inside the server's operations).
[[noreturn]] void run_generic_server(int port) {
    // A send to a client that has gone must not end the server, which holds every client's
    // thread; generator children restore the signal's default action for themselves.
    signal(SIGPIPE, SIG_IGN);

    seqsrv::ServerParams sp{};
    sp.port = port;
    std::printf("Seq server TCP port is %i\n", sp.port);
    std::fflush(stdout);
    std::snprintf(sp.work_dir, sizeof sp.work_dir, "%s", "./");
    seqsrv::Seq_Server server;
    server.init_seq_server(&sp);
    // The system's largest queue of connections not yet accepted: a burst of clients waits
    // there instead of being refused or dropped. A failing listen shows as a failing
    // accept, which ends the server.
    listen(sp.sockfd, SOMAXCONN);
    // The collector of generator children starts now, while descriptors and threads are
    // still to be had.
    iseqlib::Generator_Children::instance();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int fd = server.accept_client(&sp);
        seqsrv::ClientParams* cp = new (std::nothrow) seqsrv::ClientParams;
        if (cp == nullptr) {
            std::fprintf(stderr, "seqsrv> Can't serve the client: out of memory\n");
            close(fd);
            continue;
        }
        server.init_seq_client(cp, &sp, fd);
        // The thread owns the record; a thread that cannot be started closes the connection.
        seqsrv::Seq_Server::start_client_thread<float>(cp, &attr);
    }
}

// Raises the soft limit of open descriptors to the hard one, as servers do: the usual soft
// limit (1024) is a guard for programs that select(2), which none here does, and the servers
// hold one descriptor per connection. Where it cannot be raised the limit stays as it was.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int run(int argc, char** argv) {
    raise_descriptor_limit();
    iseqlib::Dedi_Model<float> dedi;
    opts::cmd_line.parse(argc, argv);
    logger::Logger::set_default_level(logger::info);
    logger::Logger::set_levels_from_options(opts::log_level.getValue(), nullptr);

    const std::string& mode = opts::server_mode.getValue();
    if (mode == "l")
        return run_local(dedi);
    if (mode == "g") {
        std::cout << "Trellum entering generic server mode" << std::endl;
        run_generic_server(opts::srv_tcp_port.getValue());
    }
    if (mode == "p") {
        std::cout << "Trellum entering poco server mode" << std::endl;
        // The application knows none of trellum's options: it gets the program name only.
        char* app_argv[] = {argv[0], nullptr};
        srvpoco::SeqPocoServerApplication app;
        return app.run(1, app_argv);
    }
    std::cerr << "trellum: unknown server mode '" << mode << "' (use l, g or p)" << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    // Whatever escapes a mode ends the program here, with its text and status 1; returning
    // from main (rather than _exit) lets buffered standard output reach its reader.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "trellum: " << e.what() << std::endl;
    } catch (...) {
        std::cout.flush();
        std::cerr << "trellum: unexpected failure" << std::endl;
    }
    return 1;
}
