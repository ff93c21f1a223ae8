// A burst of single-request HTTP connections, all opened at once: how many got an HTTP reply.
//
//   http_burst PORT CONNECTIONS [SECONDS]
//
// Starts CONNECTIONS non-blocking connects to 127.0.0.1:PORT together, sends one JSON-RPC POST
// on each as soon as it is connected ("Connection: close"), and reads each until its status line
// has come, the connection ends, or SECONDS (default 30) have passed since the start. Prints one
// line: the counts of replies by status and of connections that got none (closed or reset
// without a status line, refused, or still waiting at the end).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// A connection only moves forward through these phases, and reaches done only through finish.
enum class Phase { connecting, sending, reading, done };

struct Connection {
    int fd = -1;
    Phase phase = Phase::connecting;
    // Bytes of the request already sent, so a partial send resumes where it stopped.
    std::size_t sent = 0;
    // Bytes gathered until the first "\r\n" ends the status line.
    std::string received;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: http_burst PORT CONNECTIONS [SECONDS]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const double seconds = argc == 4 ? std::atof(argv[3]) : 30.0;

    // One descriptor per connection, and a few more.
    rlimit limit{};
    // Lifts the soft descriptor limit to the hard one; if that fails, sockets past the limit end
    // as "no descriptor".
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    const std::string body =
        "{\"method\":\"get_engine_state\",\"id\":1,\"params\":{\"state_id\":"
        "\"status\"}}";
    const std::string request =
        "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
        "close\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

    std::map<std::string, int> outcome;
    std::vector<Connection> connections(static_cast<std::size_t>(count));
    // Counts connections not yet finished; it is raised before each socket is made so that
    // finish's decrement always balances it.
    int open = 0;
    const auto start = std::chrono::steady_clock::now();
    // Must run exactly once per connection: it records the outcome, closes the socket, marks it
    // done and lowers open.
    auto finish = [&](Connection& c, const std::string& what) {
        ++outcome[what];
        if (c.fd >= 0)
            close(c.fd);
        c.fd = -1;
        c.phase = Phase::done;
        --open;
    };
    for (auto& c : connections) {
        ++open;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) {
            finish(c, "no reply: no descriptor");
            continue;
        }
        // A non-blocking connect normally returns EINPROGRESS; poll then reports the socket
        // writable once the attempt ends.
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            finish(c, "no reply: refused");
    }

    std::vector<pollfd> fds;
    std::vector<Connection*> of;
    while (open > 0) {
        const double left =
            seconds -
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (left <= 0)
            break;
        fds.clear();
        of.clear();
        for (auto& c : connections) {
            if (c.phase == Phase::done)
                continue;
            // Connecting and sending wait for POLLOUT, reading for POLLIN.
            fds.push_back(
                {c.fd, static_cast<short>(c.phase == Phase::reading ? POLLIN : POLLOUT), 0});
            of.push_back(&c);
        }
        // The timeout is the time left in milliseconds plus one, so a remainder under a
        // millisecond, e.g. 0.0004 s, waits 1 ms rather than 0. An interrupted poll just loops
        // again.
        if (poll(fds.data(), fds.size(), static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Connection& c = *of[i];
            if (fds[i].revents == 0)
                continue;
            if (c.phase == Phase::connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                // Once the socket is reported ready, SO_ERROR holds the outcome of the connect;
                // zero means connected.
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    finish(c, "no reply: refused");
                    continue;
                }
                c.phase = Phase::sending;
            }
            if (c.phase == Phase::sending) {
                // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE.
                const ssize_t n =
                    send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += static_cast<std::size_t>(n);
                else if (errno != EAGAIN && errno != EINTR)
                    finish(c, "no reply: reset");
                // The phase is checked again because finish may have just marked this connection
                // done.
                if (c.phase == Phase::sending && c.sent == request.size())
                    c.phase = Phase::reading;
                // Reading waits for a later poll that reports POLLIN.
                continue;
            }
            char buffer[4096];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                c.received.append(buffer, static_cast<std::size_t>(n));
                const std::size_t eol = c.received.find("\r\n");
                if (eol != std::string::npos) {
                    // In "HTTP/1.1 200 OK\r\n" the status sits at bytes 9 to 11 and eol is 15.
                    // Requiring eol >= 12 makes sure those three bytes exist, and this line is
                    // counted as "reply 200".
                    const bool http = c.received.compare(0, 7, "HTTP/1.") == 0 && eol >= 12;
                    finish(c, http ? "reply " + c.received.substr(9, 3) : "no reply: not HTTP");
                }
            } else if (n == 0) {
                finish(c, "no reply: closed");
            } else if (errno != EAGAIN && errno != EINTR) {
                finish(c, "no reply: reset");
            }
        }
    }
    // Once the time is up, each connection still open is counted by the phase it reached.
    for (auto& c : connections) {
        if (c.phase == Phase::connecting)
            finish(c, "no reply: not yet connected");
        else if (c.phase != Phase::done)
            finish(c, "no reply: still waiting");
    }

    int replied = 0;
    // Keys that start with "reply " hold the HTTP replies. The others are the "no reply" reasons.
    for (const auto& [what, n] : outcome) {
        if (what.compare(0, 6, "reply ") == 0)
            replied += n;
    }
    std::printf("%d connections, %d replied (%.1f %%) in %.2f s:", count, replied,
                100.0 * replied / count,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const auto& [what, n] : outcome)
        std::printf("  %s: %d;", what.c_str(), n);
    std::printf("\n");
    return 0;
}
