// The pieces of the generic TCP stream that the engine shares with the command server: the
// per-connection record, the value texts and the sending of a text.
//
// send_msg and the value texts keep no state: any thread or forked child may call them.
#pragma once

#include <string>

namespace seqsrv {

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

class Seq_Server {
  public:
    // Sends the characters of the NUL-terminated `msg` (not the NUL) on `sockfd`, resuming
    // after partial sends. An empty text is reported on standard output and not sent; a
    // failed send is reported with perror and ends the sending, the caller goes on.
    // A send on a connection closed by the peer raises SIGPIPE: a process that must outlive
    // its clients ignores that signal; a generator child is meant to end on it.
    static void send_msg(int sockfd, const char* msg);
};

}  // namespace seqsrv
