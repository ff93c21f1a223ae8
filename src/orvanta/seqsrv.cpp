#include "seqsrv.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/tokenizer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace seqsrv {

bool Seq_Server::send_msg(int sockfd, const char* msg, int flags) {
    return send_text(sockfd, msg, flags);
}

void split_message(const std::string& text, char sep, std::string& cmd,
                   std::vector<std::string>& args) {
    const char seps[2] = {sep, '\0'};
    boost::char_separator<char> separator(seps, "", boost::drop_empty_tokens);
    boost::tokenizer<boost::char_separator<char>> pieces(text, separator);
    cmd.clear();
    bool first = true;
    for (const std::string& piece : pieces) {
        if (first)
            cmd = piece;
        else
            args.push_back(piece);
        first = false;
    }
}

namespace {

// Receives one message into `buf` (msg_buf_size bytes, zeroed first) and sets `text` to its
// bytes up to the first NUL. Returns false when the client has closed the connection, after
// closing the socket.
bool receive_text(int sockfd, char* buf, std::string& text) {
    std::memset(buf, 0, msg_buf_size);
    ssize_t n;
    do {
        n = recv(sockfd, buf, msg_buf_size, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        std::printf("seqsrv> Client closed connection...\r\n");
        std::fflush(stdout);
        close(sockfd);
        return false;
    }
    if (n < 0) {
        std::perror("seqsrv> Recv msg error...");
        text.clear();
        return true;
    }
    text.assign(buf, strnlen(buf, static_cast<std::size_t>(n)));
    return true;
}

// The dotted text of an IPv4 address, or "unknown" when `ok` is false or it is not IPv4.
std::string address_text(bool ok, const sockaddr_storage& addr) {
    char text[INET_ADDRSTRLEN] = {0};
    if (ok && addr.ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
            return text;
    }
    return "unknown";
}

// Failures of accept that are the client's, not the server's: the connection is dropped and
// the next one is waited for (on Linux pending network errors of the new connection are
// reported by accept itself).
bool client_side_accept_error(int err) {
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
#ifdef ENONET
        case ENONET:
#endif
        case EHOSTUNREACH:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Failures of accept that no retry can mend: the listening socket itself is unusable.
bool listening_socket_broken(int err) {
    switch (err) {
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EOPNOTSUPP:
        case EFAULT:
            return true;
        default:
            return false;
    }
}

// After an accept failed for lack of resources (descriptors, memory, buffers): long enough
// for other connections to end and give them back, short enough that the next client hardly
// notices.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

}  // namespace

bool Seq_Server::rx_msg_strm(int sockfd, char** buf, std::string& cmd,
                             std::vector<std::string>& args) {
    std::string text;
    args.clear();
    if (!receive_text(sockfd, *buf, text)) {
        cmd.clear();
        return false;
    }
    split_message(text, 'x', cmd, args);
    return true;
}

bool Seq_Server::rx_msg_strm(int sockfd, char** buf, std::string& cmd) {
    std::vector<std::string> ignored;
    return rx_msg_strm(sockfd, buf, cmd, ignored);
}

bool Seq_Server::rx_msg(int sockfd, char** buf, std::string& cmd, std::vector<std::string>& args) {
    std::string text;
    if (!receive_text(sockfd, *buf, text)) {
        cmd.clear();
        return false;
    }
    split_message(text, ' ', cmd, args);
    return true;
}

void Seq_Server::init_seq_server(ServerParams* sp) {
    sp->sockfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sp->sockfd < 0) {
        std::perror("seqsrv> Server can't create socket\n");
        end_process(1);
    }
    int on = 1;
    if (setsockopt(sp->sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        std::printf("seqsrv> Server can't set socket options\n");
        end_process(1);
    }
    std::memset(&sp->addr, 0, sizeof sp->addr);
    sp->addr.sin_family = AF_INET;
    sp->addr.sin_port = htons(static_cast<std::uint16_t>(sp->port & 0xffff));
    sp->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sp->sockfd, reinterpret_cast<const sockaddr*>(&sp->addr), sizeof sp->addr) != 0) {
        std::perror("seqsrv> Server binding error\n");
        end_process(1);
    }
    std::printf("seqsrv> Server is established. Waiting for client...\n");
    std::fflush(stdout);
}

int Seq_Server::accept_client(ServerParams* sp) {
    int fd;
    for (;;) {
        fd = accept(sp->sockfd, nullptr, nullptr);
        if (fd >= 0)
            break;
        const int err = errno;
        if (client_side_accept_error(err))
            continue;
        std::fprintf(stderr, "seqsrv> Server can't accept client.: %s\n", std::strerror(err));
        std::fflush(stderr);
        if (listening_socket_broken(err))
            end_process(1);
        // Every other failure passes (EMFILE, ENFILE, ENOBUFS, ENOMEM and the like): one
        // client too many must not end the service of the others.
        std::this_thread::sleep_for(accept_retry_pause);
    }
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    const bool local_ok = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
    if (!local_ok)
        std::fprintf(stderr, "seqsrv> Can't get info on socket.\n");
    const std::string server_ip = address_text(local_ok, local);
    std::snprintf(sp->server_ip, sizeof sp->server_ip, "%s", server_ip.c_str());
    std::printf("seqsrv> Server IP: %s\n", sp->server_ip);
    const bool peer_ok = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
    std::printf("seqsrv> Client (IP: %s) connected to Seq server.\r\n",
                address_text(peer_ok, peer).c_str());
    std::printf("seqsrv> ");
    std::fflush(stdout);
    return fd;
}

void Seq_Server::init_seq_client(ClientParams* cp, ServerParams* sp, int sockfd) {
    cp->sockfd = sockfd;
    cp->spare_fd = -1;
    std::snprintf(cp->server_ip, sizeof cp->server_ip, "%s", sp->server_ip);
    cp->spare_text[0] = '\0';
    std::snprintf(cp->work_dir, sizeof cp->work_dir, "%s", sp->work_dir);
    std::snprintf(cp->root_dir, sizeof cp->root_dir, "%s", "/");
    cp->spare_name[0] = '\0';
    cp->spare_id = -1;
}

}  // namespace seqsrv
