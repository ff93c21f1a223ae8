// The HTTP/1.1 side of the JSON-RPC server: accepting, reading requests, framing, deadlines,
// overload and shutdown. It runs Poco's request handlers (HTTPRequestHandlerFactory,
// HTTPRequestHandler) on threads of its own, with its own accepting thread instead of Poco's
// TCPServer, which hands a connection to a thread before it has sent anything, its own queue
// instead of Poco's, which closes what it cannot hold without a word and lets the accepting
// thread close a socket that a connection thread has used, and its own connection loop instead
// of Poco's HTTPServerConnection, whose receive timeout restarts with every byte and whose
// shutdown waits on whatever a client does.
//
// What a client can count on:
// - A new connection takes no thread and no place in the queue until its request begins to
//   arrive; it must begin within `Http_Timeouts::request` of being accepted, else it is
//   answered 408 and closed. So connections that send nothing never keep others waiting.
// - A request (head and body) must arrive whole within `request` of its first byte, counted
//   from when the server saw it, also while it waits for a thread; else 408. Writing one reply
//   gets the same time.
// - A keep-alive connection idle for `keep_alive` is closed. While another connection waits for
//   a thread and none is free, a reply ends its connection with "Connection: close" (the client
//   reconnects and queues behind the others), and a keep-alive connection idle for
//   `idle_when_busy` is closed.
// - A request that begins while every thread is busy and the queue is full is answered 503
//   with a short JSON body, never closed without a reply. So is a request whose reply needs a
//   descriptor when none is left, and, when the descriptors left by the connections at work
//   run short, the connection that has sent nothing for longest. A connection whose request has
//   begun never gives way to others.
// - Framing is strict: one Content-Length (repeats must agree), or "Transfer-Encoding: chunked"
//   alone in an HTTP/1.1 request with well-formed chunks up to the last one; anything else is
//   refused (400, 501).
//   Bodies over max_body_bytes are refused with 413 before they are read, and chunked bodies
//   whose lines take more than max_chunk_framing_bytes with 413 as soon as they do. A
//   connection holds at most max_input_bytes of what it has received and not yet used, and the
//   body it is reading.
// - stop() returns within the request deadline plus a fraction of a second whatever the
//   clients do; requests that arrive whole by then are answered.
//
// Every reply that ends a connection is followed by a shutdown of the sending side, and what
// the client still sends is read and dropped for up to `linger`, so that the reply is not lost
// to a reset.
#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace srvpoco {

// How long the server waits on its clients. Tests shorten them; the program uses the defaults.
struct Http_Timeouts {
    // From a request's first byte until all of it has arrived; also the longest silence of a new
    // connection from its acceptance to its first request, and the longest time to write one
    // reply.
    std::chrono::milliseconds request{std::chrono::seconds(10)};
    // The longest idle time of a keep-alive connection between two requests.
    std::chrono::milliseconds keep_alive{std::chrono::seconds(5)};
    // While another connection waits for a thread, how long an idle keep-alive connection may
    // hold one.
    std::chrono::milliseconds idle_when_busy{std::chrono::milliseconds(200)};
    // How long the input of a connection closed after a reply is drained.
    std::chrono::milliseconds linger{std::chrono::seconds(2)};
};

// The largest request head (request line and header fields) read; a larger one gets 431.
constexpr std::size_t max_head_bytes = 64 * 1024;

// A request body longer than this is refused (413) before it is read.
constexpr std::size_t max_body_bytes = std::size_t{1} << 20;

// What the lines of a chunked body (chunk sizes with their extensions, and the line end after
// each chunk's data) may take in one request beyond its data; more is refused (413). Enough for
// a body of max_body_bytes in chunks of a few hundred bytes.
constexpr std::size_t max_chunk_framing_bytes = 64 * 1024;

// The most that one connection holds of what it has received and not yet used (a head, an
// unfinished chunk line, the start of a pipelined request), beside the body being read.
constexpr std::size_t max_input_bytes = max_head_bytes + 16 * 1024;

// Where tests make the accepting thread fail as a failed allocation would there: each function,
// when set, is called on that thread with the descriptor of the connection at hand, and may
// throw.
struct Http_Acceptor_Hooks {
    std::function<void(int fd)> accepted;      // a connection just accepted
    std::function<void(int fd)> handing_over;  // one whose request has begun, before it is queued
};

// Serves HTTP on a listening socket with `params`' thread count and queue length, handing each
// request to a handler from `handlers`. The socket stays the caller's and must stay open while
// the server runs; start() makes it non-blocking. Start, then stop once; the destructor stops a
// server still running. Call start() and stop() from one thread.
//
// Descriptors: the server reads the process's limit when it is built, less the descriptors open
// then and a margin of 64; the connections that have sent nothing and those being closed after
// their last reply share what the connections at work (3 per thread, 1 per queued connection)
// do not use at the time (each at most 4096), so that they never take the descriptors that the
// requests being answered need.
class Http_Server {
  public:
    Http_Server(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                const Http_Timeouts& timeouts = {}, const Http_Acceptor_Hooks& hooks = {});
    ~Http_Server();
    Http_Server(const Http_Server&) = delete;
    Http_Server& operator=(const Http_Server&) = delete;

    void start();
    // Stops accepting (connections that still come are answered 503), lets each request in
    // progress finish within its deadline, closes idle connections, and returns once every
    // connection is closed.
    void stop();

    // The most that any one connection has held so far of what it received and had not used
    // yet (at most max_input_bytes). Any thread.
    std::size_t largest_input() const;

    struct Shared;   // state of the connections, the acceptor and stop()
    class Acceptor;  // accepts, and holds connections until their request begins

  private:
    // Ends the connection threads once the connections on them end; what is still queued is
    // answered 503.
    void close_queue();

    std::shared_ptr<Shared> _shared;
    std::unique_ptr<Acceptor> _acceptor;
    std::vector<std::thread> _threads;  // the connection threads, made by start()
    std::thread _acceptor_thread;
    bool _started = false;
    bool _stopped = false;
};

}  // namespace srvpoco
