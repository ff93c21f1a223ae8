/*
 * Turns values into the texts sent to a client, sends a text in full, escapes received bytes
 * before they are shown on the terminal, and ends the process after flushing every output buffer.
 */
#include "seqsrv_stream.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace seqsrv {

namespace {
// "%2.4f" of the largest finite double is a sign, 309 integer digits, the point and four
// decimals (315 characters); add "X\r\n" and the NUL, and keep some slack.
constexpr std::size_t event_text_room = 328;
// Any int in decimal with its sign, "X\n" and the NUL.
constexpr std::size_t random_text_room = 16;
}  // namespace

std::string random_value_text(int value) {
    char buf[random_text_room];
    int n = std::snprintf(buf, sizeof buf, "%dX\n", value);
    if (n < 0)
        return std::string();
    // snprintf returns the length it wanted, so a too-long text is cut to what fit: sizeof buf - 1
    // characters. The widest int, "-2147483648X\n", is 13 characters and fits.
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

std::string event_value_text(double value) {
    char buf[event_text_room];
    int n = std::snprintf(buf, sizeof buf, "%2.4fX\r\n", value);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

bool send_text(int sockfd, const char* msg, int flags) {
    const std::int32_t len = static_cast<std::int32_t>(std::strlen(msg));
    // An empty message sends nothing and still counts as success.
    if (len < 1) {
        std::printf("seqsrv> No message in char* msg.\n");
        return true;
    }
    std::int32_t sent = 0;
    while (sent < len) {
        // send may take only part of the rest, so each round sends on from msg + sent until all
        // len bytes have gone.
        ssize_t n = send(sockfd, msg + sent, static_cast<std::size_t>(len - sent), flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("seqsrv> Send msg error...");
            return false;
        }
        sent += static_cast<std::int32_t>(n);
    }
    return true;
}

std::string printable_text(const std::string& bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7e) {
            text += c;
        } else {
            // Any byte outside printable ASCII becomes four characters: byte 0x0a gives "\x0a".
            text += "\\x";
            text += hex[b >> 4];
            text += hex[b & 0xf];
        }
    }
    return text;
}

void end_process(int status) {
    // Both the iostream and stdio buffers are flushed here, because _exit skips the flushing that
    // exit would do.
    std::cout.flush();
    std::fflush(stdout);
    std::cerr.flush();
    std::fflush(stderr);
    _exit(status);
}

}  // namespace seqsrv
