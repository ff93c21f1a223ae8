// The HTTP/1.1 side of the JSON-RPC server: accepting, reading requests, framing, deadlines,
// overload and shutdown. It runs Poco's request handlers (HTTPRequestHandlerFactory,
// HTTPRequestHandler) on Poco's TCP server and thread pool, with its own connection loop
// instead of Poco's HTTPServerConnection, whose receive timeout restarts with every byte, whose
// connection queue closes what it cannot hold without a word, and whose shutdown waits on
// whatever a client does.
//
// What a client can count on:
// - A request (head and body) must arrive whole within `Http_Timeouts::request` of its first
//   byte, and a new connection must start its request within the same time; else it is
//   answered 408 and closed. Writing one reply gets the same time.
// - A keep-alive connection idle for `keep_alive` is closed. While another connection waits for
//   a thread and none is free, a reply ends its connection with "Connection: close" (the client
//   reconnects and queues behind the others), and a keep-alive connection idle for
//   `idle_when_busy` is closed.
// - A connection that finds every thread busy and the queue full is answered 503 with a short
//   JSON body, never closed without a reply.
// - Framing is strict: one Content-Length (repeats must agree), or "Transfer-Encoding: chunked"
//   alone in an HTTP/1.1 request with well-formed chunks up to the last one; anything else is
//   refused (400, 501).
//   Bodies over max_body_bytes are refused with 413 before they are read.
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
#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace srvpoco {

// How long the server waits on its clients. Tests shorten them; the program uses the defaults.
struct Http_Timeouts {
    // From a request's first byte until all of it has arrived; also the longest silence of a new
    // connection before its first request, and the longest time to write one reply.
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

// Serves HTTP on a listening socket with `params`' thread count and queue length, handing each
// request to a handler from `handlers`. Start, then stop once; the destructor stops a server
// still running. Call start() and stop() from one thread.
class Http_Server {
  public:
    Http_Server(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                const Http_Timeouts& timeouts = {});
    ~Http_Server();
    Http_Server(const Http_Server&) = delete;
    Http_Server& operator=(const Http_Server&) = delete;

    void start();
    // Stops accepting (connections that still come are answered 503), lets each request in
    // progress finish within its deadline, closes idle connections, and returns once every
    // connection is closed.
    void stop();

    struct Shared;  // state of the connections, the admission filter and stop()

  private:
    std::shared_ptr<Shared> _shared;
    Poco::ThreadPool _pool;  // before _server: its threads outlive the server's use of them
    std::unique_ptr<Poco::Net::TCPServer> _server;
    bool _started = false;
    bool _stopped = false;
};

}  // namespace srvpoco
