// The client thread of the TCP server and its dispatch of commands to the thread's own
// engine. Only the float instance of these templates exists: the program's engine is
// Dedi_Model<float>.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dedi.hpp"
#include "seqsrv.hpp"
#include "seqsrv_stream.hpp"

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

namespace seqsrv {

template void Seq_Server::dispatch_cmd<float>(iseqlib::Dedi_Model<float>&, ClientParams*,
                                              const std::string&, const std::vector<std::string>&);
template void* Seq_Server::dedi_manage_cmd<float>(void*);
template bool Seq_Server::start_client_thread<float>(ClientParams*, const pthread_attr_t*);

}  // namespace seqsrv
