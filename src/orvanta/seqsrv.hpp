// The generic TCP command server: the listening record, the set-up and accept loop's
// operations, the receipt of a message, and the client thread that hands each command to
// its own engine. It uses the engine (dedi.hpp) and the pieces of the stream it shares with
// the engine (seqsrv_stream.hpp: the client record, the value texts, sending a text); the
// engine knows nothing of it.
//
// send_msg and the message split keep no state: any thread or forked child may call them.
// The set-up operations (init_seq_server, accept_client, init_seq_client) belong to the main
// thread; each client thread owns its connection.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "seqsrv_stream.hpp"

namespace iseqlib {
template <typename T>
class Dedi_Model;
}

namespace seqsrv {

// The listening side: one record, made and owned by main for the whole run, written only by
// the main thread.
struct ServerParams {
    int sockfd;          // the listening socket
    sockaddr_in addr;    // AF_INET, INADDR_ANY, the port's low 16 bits
    int port;            // as given with -p
    char server_ip[20];  // local address of the connection accepted last
    char work_dir[100];  // "./"
};

// Splits `text` at every `sep`, dropping empty pieces: `cmd` becomes the first piece (empty
// when none is left) and `args` receives the further pieces (appended; not cleared).
void split_message(const std::string& text, char sep, std::string& cmd,
                   std::vector<std::string>& args);

class Seq_Server {
  public:
    // Creates the listening TCP socket of `sp`, sets SO_REUSEADDR and binds it to every
    // local address on the low 16 bits of sp->port. A failure is reported and ends the
    // process with status 1. Main thread only.
    void init_seq_server(ServerParams* sp);

    // Waits for one client on sp's socket and returns the connected socket (the caller
    // owns it); prints the server's and the client's addresses ("unknown" when unreadable)
    // and stores the server's in sp->server_ip. Interruptions and a client's abort before
    // the accept are waited through. A lack of descriptors, memory or buffers is reported
    // with its reason, followed by a short pause, and the wait goes on; only a listening
    // socket that can never accept is reported and ends the process with status 1. Main
    // thread only.
    int accept_client(ServerParams* sp);

    // Fills `cp` for the connected socket `sockfd`, copying the texts of `sp`.
    void init_seq_client(ClientParams* cp, ServerParams* sp, int sockfd);

    // The body of a client thread. `arg` is a ClientParams* made with new; the thread owns
    // it and deletes it when it ends, together with its engine and receive buffer. Serves
    // commands on the record's socket until the client closes the connection, then closes
    // the socket and returns nullptr. Only the float instance exists (seqsrv_client.cpp).
    template <typename T>
    static void* dedi_manage_cmd(void* arg);

    // Starts a thread with `attr` that runs dedi_manage_cmd<T> for `cp` (made with new) and
    // owns it. When the thread cannot be started, the connection is closed (rather than left
    // open unserved), the record deleted and the failure reported on standard error; returns
    // whether the thread runs. Only the float instance exists (seqsrv_client.cpp).
    template <typename T>
    static bool start_client_thread(ClientParams* cp, const pthread_attr_t* attr);

    // Hands one received command to the engine: "ls", "set", "start" (with "sim" when `args`
    // is empty), "stop"; anything else, the empty command included, is answered "500 ",
    // the command and "Command not recognized by server\r\n". Prints the command first, with
    // the bytes outside printable ASCII escaped. Only the float instance exists
    // (seqsrv_client.cpp).
    template <typename T>
    static void dispatch_cmd(iseqlib::Dedi_Model<T>& engine, ClientParams* cp,
                             const std::string& cmd, const std::vector<std::string>& args);

    // Receives one message (one receive of at most msg_buf_size bytes) into *buf, which
    // holds msg_buf_size bytes, and sets `cmd` to its first piece split at lower-case 'x'
    // and `args` (cleared first) to the further pieces of that split. The text ends at the
    // first NUL byte. A failed receive is reported with perror and gives the empty message.
    // Returns false when the client has closed the connection: the socket is closed by
    // then, and the caller ends its service of it.
    static bool rx_msg_strm(int sockfd, char** buf, std::string& cmd,
                            std::vector<std::string>& args);
    // The same, keeping only the command.
    static bool rx_msg_strm(int sockfd, char** buf, std::string& cmd);

    // The same receive, split at blanks: `cmd` is the first piece and every further piece is
    // appended to `args`, which is not cleared.
    static bool rx_msg(int sockfd, char** buf, std::string& cmd, std::vector<std::string>& args);

    // Sends the characters of the NUL-terminated `msg` (not the NUL) on `sockfd` with
    // `flags`: seqsrv::send_text, which the engine's generators call directly.
    static bool send_msg(int sockfd, const char* msg, int flags = 0);
};

}  // namespace seqsrv
