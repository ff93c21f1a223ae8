// The pieces of the TCP stream that the engine and the TCP server share: the per-connection
// record, the two value texts, the sending of a text, and the console's rules for what a
// client sent and for ending the process. The engine's handlers and generators use them; the
// server (seqsrv.hpp) builds on them and on the engine.
//
// Nothing here keeps state: any thread or forked child may call these functions.
#pragma once

#include <cstddef>
#include <string>

namespace seqsrv {

// The size of one message: a receive takes at most this many bytes. Also the size of one
// record of the "ls" answer.
constexpr std::size_t msg_buf_size = 256;

// One accepted connection. The server fills it before the client's thread starts; after
// that it is only read. Of its fields only `sockfd` is used by the handlers; the others are
// bookkeeping that init_seq_client sets.
struct ClientParams {
    int sockfd;           // the connected client socket
    int spare_fd;         // -1
    char server_ip[20];   // server's address text at the time of the accept
    char spare_text[20];  // empty
    char work_dir[100];   // "./"
    char root_dir[100];   // "/"
    char spare_name[24];  // empty
    int spare_id;         // -1
};

// The random-value text: "%dX\n" ("7X\n" for 7).
std::string random_value_text(int value);

// The event-value text: "%2.4fX\r\n" ("87.1235X\r\n" for 87.1234567). Formatted into room
// for any double, so every value ends with its "X\r\n" marker, however long its digits.
std::string event_value_text(double value);

// Sends the characters of the NUL-terminated `msg` (not the NUL) on `sockfd` with `flags`,
// resuming after partial sends. An empty text is reported on standard output and not sent;
// a failed send is reported with perror and ends the sending. Returns false when a send
// failed, true otherwise. This is Seq_Server::send_msg, through which the server's replies
// and every generator's values go.
// With flags 0 a send on a connection closed by the peer raises SIGPIPE: the server's own
// replies pass MSG_NOSIGNAL, a generator child is meant to end on the signal.
bool send_text(int sockfd, const char* msg, int flags = 0);

// `bytes` as a console line may show them: every byte outside printable ASCII (0x20 to 0x7e)
// is written as \xNN (two lower-case hex digits), so that no byte a client sent acts on the
// operator's terminal.
std::string printable_text(const std::string& bytes);

// Flushes standard output and standard error and ends the process with `status` at once,
// without running exit handlers or static destructors, which other threads may still be
// using.
[[noreturn]] void end_process(int status);

}  // namespace seqsrv
