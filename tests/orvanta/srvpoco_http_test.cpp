// The HTTP connection layer of the JSON-RPC server over real sockets: strict framing, what a
// request holds whatever its wire form, deadlines on slow and silent clients, keep-alive
// connections that give their thread back, replies under overload, an accepting thread that
// goes on after its own failures, and a stop that no client can hold up. The server runs
// in-process with shortened waits.
#include "srvpoco_fixture.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using srvpoco_test::http_request;
using srvpoco_test::RawClient;
using srvpoco_test::RawReply;
using namespace std::chrono_literals;

// A call that changes the state, so that a request that is wrongly accepted shows.
const std::string start_call = "{\"method\":\"start_experiment\",\"id\":1}";
const std::string start_ok = "{\"error\":\"0\",\"id\":1,\"result\":\"\"}";

std::string post(const std::string& fields, const std::string& body) {
    return "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + body;
}

std::string with_length(const std::string& body) {
    return post("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

std::string hex(std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
}

std::string chunked(const std::string& chunks) {
    return post("Transfer-Encoding: chunked\r\n", chunks);
}

// `body` as one well-formed chunk and the last chunk.
std::string one_chunk(const std::string& body) {
    return hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n";
}

long long ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string error_body(const std::string& text) {
    return "{\"error\":\"" + text + "\"}";
}

// Sends one byte of `text` every `pause` on a connection of its own until the text is sent,
// the server closes, or stop() is called.
class Dripper {
  public:
    Dripper(int port, std::string text, std::chrono::milliseconds pause)
        : _client(port), _text(std::move(text)), _pause(pause) {
        _thread = std::thread([this] {
            for (std::size_t i = 0; i < _text.size() && !_stop.load(); ++i) {
                if (!_client.send(_text.substr(i, 1)))
                    return;
                std::this_thread::sleep_for(_pause);
            }
        });
    }
    ~Dripper() { stop(); }
    void stop() {
        _stop.store(true);
        if (_thread.joinable())
            _thread.join();
    }
    // The reply; the client then stops sending.
    RawReply reply(double seconds = 20) {
        RawReply reply = _client.reply(seconds);
        stop();
        return reply;
    }

  private:
    RawClient _client;
    std::string _text;
    std::chrono::milliseconds _pause;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// --- Framing: what leaves no doubt about where a body ends is served, nothing else --------------

class SrvPocoFraming : public srvpoco_test::ServerFixture {};

struct FramingCase {
    const char* name;
    std::string request;
    int status;
    std::string body;        // the exact reply body
    bool shut_send = false;  // the client half-closes after its request
};

TEST_F(SrvPocoFraming, OnlyUnambiguousRequestsAreServed) {
    const std::string n = std::to_string(start_call.size());
    const std::vector<FramingCase> cases = {
        {"Content-Length", with_length(start_call), 200, start_ok},
        {"field names in any case", post("content-LENGTH: " + n + "\r\n", start_call), 200,
         start_ok},
        {"a repeated Content-Length that agrees",
         post("Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n", start_call), 200,
         start_ok},
        {"a Content-Length list that agrees",
         post("Content-Length: " + n + ", " + n + "\r\n", start_call), 200, start_ok},
        {"chunked", chunked(one_chunk(start_call)), 200, start_ok},
        {"chunked in pieces, with extensions and trailer fields",
         chunked("a;name=value\r\n" + start_call.substr(0, 10) + "\r\n" +
                 hex(start_call.size() - 10) + " ; x\r\n" + start_call.substr(10) +
                 "\r\n0\r\nExpires: never\r\n\r\n"),
         200, start_ok},
        {"chunked written in capitals",
         post("Transfer-Encoding: Chunked\r\n", one_chunk(start_call)), 200, start_ok},
        {"line ends before the request line", "\r\n\r\n" + with_length(start_call), 200, start_ok},
        {"a Content-Length with leading zeros and blanks around it",
         post("Content-Length: \t00" + n + " \r\n", start_call), 200, start_ok},

        {"two Content-Lengths that differ",
         post("Content-Length: " + n + "\r\nContent-Length: 3\r\n", start_call), 400,
         error_body("Conflicting Content-Length headers")},
        {"a Content-Length list that differs", post("Content-Length: " + n + ",3\r\n", start_call),
         400, error_body("Conflicting Content-Length headers")},
        {"a Content-Length that is no number", post("Content-Length: 3a\r\n", start_call), 400,
         error_body("Malformed Content-Length")},
        {"a signed Content-Length", post("Content-Length: +" + n + "\r\n", start_call), 400,
         error_body("Malformed Content-Length")},
        {"an empty Content-Length", post("Content-Length:\r\n", start_call), 400,
         error_body("Malformed Content-Length")},
        // The library's header reader decodes "=?charset?Q?text?=" words in every value: what
        // the client wrote is not a number, whatever it decodes to.
        {"a Content-Length written as an encoded word",
         post("Content-Length: =?UTF-8?Q?" + n + "?=\r\n", start_call), 400,
         error_body("Malformed Content-Length")},
        {"a Content-Length followed by an empty encoded word",
         post("Content-Length: " + n +
                  "=?UTF-8?Q?"
                  "?=\r\n",
              start_call),
         400, error_body("Malformed Content-Length")},
        {"gzip with a Content-Length",
         post("Transfer-Encoding: gzip\r\nContent-Length: " + n + "\r\n", start_call), 501,
         error_body("Transfer-Encoding other than chunked")},
        {"gzip", post("Transfer-Encoding: gzip\r\n", start_call), 501,
         error_body("Transfer-Encoding other than chunked")},
        {"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n", one_chunk(start_call)),
         501, error_body("Transfer-Encoding other than chunked")},
        {"chunked twice",
         post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
              one_chunk(start_call)),
         501, error_body("Transfer-Encoding other than chunked")},
        {"an empty Transfer-Encoding", post("Transfer-Encoding:\r\n", start_call), 400,
         error_body("Malformed Transfer-Encoding")},
        {"chunked written as an encoded word",
         post("Transfer-Encoding: =?UTF-8?B?Y2h1bmtlZA==?=\r\n", one_chunk(start_call)), 501,
         error_body("Transfer-Encoding other than chunked")},
        // HTTP/1.0 has no chunking: a reader of that version sees no body and takes the chunks
        // for the next request.
        {"chunked in an HTTP/1.0 request",
         "POST /jsonrpc HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
             one_chunk(start_call),
         400, error_body("Transfer-Encoding in an HTTP/1.0 request")},
        {"chunked with a Content-Length",
         post("Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n", one_chunk(start_call)),
         400, error_body("Both Transfer-Encoding and Content-Length given")},
        {"chunk data not followed by CRLF",
         chunked(hex(start_call.size()) + "\r\n" + start_call + "XY0\r\n\r\n"), 400,
         error_body("Malformed chunked body")},
        {"chunk size that is no number", chunked("zz\r\n" + start_call + "\r\n0\r\n\r\n"), 400,
         error_body("Malformed chunked body")},
        {"chunk size with something after it",
         chunked(hex(start_call.size()) + " x\r\n" + start_call + "\r\n0\r\n\r\n"), 400,
         error_body("Malformed chunked body")},
        {"chunk size line ended by a bare line feed",
         chunked(hex(start_call.size()) + "\n" + start_call + "\r\n0\r\n\r\n"), 400,
         error_body("Malformed chunked body")},
        {"chunk extension with a control character",
         chunked(hex(start_call.size()) + ";a\x01\r\n" + start_call + "\r\n0\r\n\r\n"), 400,
         error_body("Malformed chunked body")},
        {"trailer field without a colon",
         chunked(hex(start_call.size()) + "\r\n" + start_call + "\r\n0\r\nno colon\r\n\r\n"), 400,
         error_body("Malformed chunked body")},
        {"chunked body without its last chunk, then the client half-closes",
         chunked(hex(start_call.size()) + "\r\n" + start_call + "\r\n"), 400,
         error_body("Request ended before it was complete"), true},
        {"body shorter than its Content-Length, then the client half-closes",
         post("Content-Length: 100\r\n", start_call), 400,
         error_body("Request ended before it was complete"), true},
        {"head cut short, then the client half-closes", "POST /jsonrpc HTTP/1.1\r\nHost: x", 400,
         error_body("Request ended before it was complete"), true},
        {"a field line without a colon", post("Content-Length " + n + "\r\n", start_call), 400,
         error_body("Malformed request head")},
        {"a blank before the colon", post("Content-Length : " + n + "\r\n", start_call), 400,
         error_body("Malformed request head")},
        {"a field line folded onto the next", post("Content-Length:\r\n " + n + "\r\n", start_call),
         400, error_body("Malformed request head")},
        {"a control character in a field value",
         post("X-Note: a\x01b\r\nContent-Length: " + n + "\r\n", start_call), 400,
         error_body("Malformed request head")},
        {"a carriage return inside a field line",
         post("X-Note: a\rContent-Length: 3\r\nContent-Length: " + n + "\r\n", start_call), 400,
         error_body("Malformed request head")},
        {"two spaces in the request line",
         "POST  /jsonrpc HTTP/1.1\r\nContent-Length: " + n + "\r\n\r\n" + start_call, 400,
         error_body("Malformed request line")},
        {"no version", "POST /jsonrpc\r\nContent-Length: " + n + "\r\n\r\n" + start_call, 400,
         error_body("Malformed request line")},
        {"a version that is not HTTP/x.y",
         "POST /jsonrpc HTTP/1\r\nContent-Length: " + n + "\r\n\r\n" + start_call, 400,
         error_body("Malformed request line")},
        {"HTTP/2.0", "POST /jsonrpc HTTP/2.0\r\nContent-Length: " + n + "\r\n\r\n" + start_call,
         505, error_body("HTTP version not supported")},
        {"a head over 64 KiB",
         post(std::string("X-Filler: ") + std::string(70 * 1024, 'x') + "\r\n", start_call), 431,
         error_body("Request head larger than 65536 bytes")},
        {"a declared body over 1 MiB", post("Content-Length: 1048577\r\n", ""), 413,
         error_body("Request body larger than 1048576 bytes")},
        {"a Content-Length beyond 64 bits", post("Content-Length: 184467440737095516170\r\n", ""),
         413, error_body("Request body larger than 1048576 bytes")},
        {"a chunk over 1 MiB", chunked("100001\r\n"), 413,
         error_body("Request body larger than 1048576 bytes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        RawClient client(_port);
        ASSERT_TRUE(client.send(c.request));
        if (c.shut_send)
            client.shut_send();
        const RawReply reply = client.reply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(state().status, "processing");
            continue;
        }
        EXPECT_EQ(state().status, "stop");
        // A refused request ends its connection: what followed it cannot be trusted.
        EXPECT_EQ(reply.field("Connection"), "Close");
        EXPECT_TRUE(client.closed_quietly());
        if (!c.body.empty()) {
            EXPECT_EQ(reply.field("Content-Type"), "application/json");
        }
    }
}

// The names of a reply's header fields, in the order they came.
std::vector<std::string> field_names(const RawReply& reply) {
    std::vector<std::string> names;
    std::istringstream lines(reply.head);
    std::string line;
    std::getline(lines, line);  // the status line
    while (std::getline(lines, line))
        names.push_back(line.substr(0, line.find(':')));
    return names;
}

TEST_F(SrvPocoFraming, RepliesLayOutTheirFieldsAsTheLibraryDoes) {
    using Names = std::vector<std::string>;
    RawClient client(_port);
    ASSERT_TRUE(client.send(with_length("{\"method\":\"set_mux\",\"id\":1}")));
    EXPECT_EQ(field_names(client.reply()),
              (Names{"Date", "Connection", "Content-Type", "Content-Length"}));
    ASSERT_TRUE(client.send(with_length("{\"method\":\"get_static_data\",\"id\":2}")));
    const RawReply file = client.reply();
    EXPECT_EQ(field_names(file),
              (Names{"Date", "Connection", "Last-Modified", "Content-Length", "Content-Type"}));
    EXPECT_EQ(file.body, srvpoco_test::static_data_doc);
}

TEST_F(SrvPocoFraming, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(_port);
    ASSERT_TRUE(client.send(with_length("{\"method\":\"set_mux\",\"id\":1}") +
                            chunked(one_chunk("{\"method\":\"set_mux\",\"id\":2}")) +
                            with_length("{\"method\":\"set_mux\",\"id\":3}")));
    for (int id = 1; id <= 3; ++id) {
        const RawReply reply = client.reply();
        EXPECT_EQ(reply.status, 200) << id;
        EXPECT_EQ(reply.body,
                  "{\"error\":\"0\",\"id\":" + std::to_string(id) + ",\"result\":\"\"}");
        EXPECT_EQ(reply.field("Connection"), "Keep-Alive");
    }
}

TEST_F(SrvPocoFraming, ARequestWithoutBodyIsAnsweredAtOnce) {
    // Without a length or chunking a request has no body: answered (the empty call fails, as
    // any empty body does) instead of waiting for the client to close.
    RawClient client(_port);
    ASSERT_TRUE(client.send(post("", "")));
    EXPECT_EQ(client.reply().status, 500);
}

TEST_F(SrvPocoFraming, HttpOneZeroIsAnsweredAndClosed) {
    RawClient client(_port);
    ASSERT_TRUE(client.send("POST /jsonrpc HTTP/1.0\r\nContent-Length: " +
                            std::to_string(start_call.size()) + "\r\n\r\n" + start_call));
    const RawReply reply = client.reply();
    EXPECT_EQ(reply.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.head;
    EXPECT_EQ(reply.body, start_ok);
    EXPECT_TRUE(client.closed_quietly());
}

TEST_F(SrvPocoFraming, HeadRequestGetsTheLengthWithoutTheBody) {
    RawClient client(_port);
    const std::string call = "{\"method\":\"get_static_data\",\"id\":1}";
    ASSERT_TRUE(client.send("HEAD /jsonrpc HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(call.size()) + "\r\n\r\n" + call));
    const std::string text = client.until_closed();
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nContent-Length: " +
                        std::to_string(srvpoco_test::static_data_doc.size()) + "\r\n"),
              std::string::npos)
        << text;
    // Nothing follows the head.
    EXPECT_EQ(text.find("\r\n\r\n") + 4, text.size()) << text;
}

TEST_F(SrvPocoFraming, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
    RawClient client(_port);
    ASSERT_TRUE(client.send(post(
        "Expect: 100-continue\r\nContent-Length: " + std::to_string(start_call.size()) + "\r\n",
        "")));
    const RawReply interim = client.reply();
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(client.send(start_call));
    const RawReply reply = client.reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, start_ok);
}

// --- What one request holds, whatever its wire form -------------------------------------------

// Answers every request with the size of the body it got.
class Body_Size_Handler : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        std::string body;
        Poco::StreamCopier::copyToString(request.stream(), body);
        response.setContentType("text/plain");
        response.send() << body.size() << " bytes";
    }
};

class Body_Size_Handlers : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new Body_Size_Handler;
    }
};

// The connection layer alone, without the JSON-RPC application, on a free loopback port.
class Bare_Server {
  public:
    explicit Bare_Server(const srvpoco::Http_Acceptor_Hooks& hooks = {}) {
        _socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        _socket.listen(64);
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setMaxQueued(100);
        params->setMaxThreads(16);
        _server = std::make_unique<srvpoco::Http_Server>(new Body_Size_Handlers, _socket, params,
                                                         srvpoco::Http_Timeouts{}, hooks);
        _server->start();
    }
    ~Bare_Server() { _server->stop(); }

    int port() const { return _socket.address().port(); }
    srvpoco::Http_Server& server() { return *_server; }

  private:
    Poco::Net::ServerSocket _socket;
    std::unique_ptr<srvpoco::Http_Server> _server;
};

// `times` copies of `piece`.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

struct WireFormCase {
    const char* name;
    std::string chunks;  // the chunked body as sent, after the head
    int status;
    std::string body;
};

TEST(SrvPocoWireForms, ChunkFramingIsBoundedAndTheInputNeverPilesUp) {
    const std::string framing_refused = error_body(
        "Chunk framing larger than " + std::to_string(srvpoco::max_chunk_framing_bytes) + " bytes");
    const std::size_t mib = std::size_t{1} << 20;
    const std::string extended = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
    const std::string padded = std::string(4000, '0') + "1\r\nx\r\n";
    const std::vector<WireFormCase> cases = {
        // A mebibyte of chunk lines for a body of a few hundred bytes: refused once the lines
        // pass the allowance, without the rest being kept.
        {"long extensions on one-byte chunks", repeat(extended, mib / extended.size()), 413,
         framing_refused},
        {"zero-padded sizes of one-byte chunks", repeat(padded, mib / padded.size()), 413,
         framing_refused},
        {"one-byte chunks whose short lines pass the allowance",
         repeat("1\r\nx\r\n", 20000) + "0\r\n\r\n", 413, framing_refused},
        {"one-byte chunks within the allowance", repeat("1\r\nx\r\n", 10000) + "0\r\n\r\n", 200,
         "10000 bytes"},
        {"the largest body in one chunk",
         hex(srvpoco::max_body_bytes) + "\r\n" + std::string(srvpoco::max_body_bytes, 'x') +
             "\r\n0\r\n\r\n",
         200, std::to_string(srvpoco::max_body_bytes) + " bytes"},
        {"the largest body in chunks of 4 KiB",
         repeat("1000\r\n" + std::string(4096, 'x') + "\r\n", srvpoco::max_body_bytes / 4096) +
             "0\r\n\r\n",
         200, std::to_string(srvpoco::max_body_bytes) + " bytes"},
        {"a body over the limit in chunks of 4 KiB",
         repeat("1000\r\n" + std::string(4096, 'x') + "\r\n", srvpoco::max_body_bytes / 4096 + 1) +
             "0\r\n\r\n",
         413,
         error_body("Request body larger than " + std::to_string(srvpoco::max_body_bytes) +
                    " bytes")},
        {"a chunk line longer than 4096 bytes",
         "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", 400,
         error_body("Malformed chunked body")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bare_Server server;
        RawClient client(server.port());
        // The server may stop reading once it has refused the request.
        client.send(post("Transfer-Encoding: chunked\r\n", c.chunks));
        const RawReply reply = client.reply();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_GT(server.server().largest_input(), 0u);
        EXPECT_LE(server.server().largest_input(), srvpoco::max_input_bytes);
    }
}

// --- Deadlines -------------------------------------------------------------------------------

// Short waits, so that what a client cannot finish in time is cut quickly.
class SrvPocoDeadlines : public srvpoco_test::ServerFixture {
  protected:
    srvpoco::Http_Timeouts timeouts() const override {
        srvpoco::Http_Timeouts t;
        t.request = 500ms;
        t.keep_alive = 500ms;
        t.linger = 1000ms;
        return t;
    }
};

const std::string timed_out = error_body("Request not received in time");

TEST_F(SrvPocoDeadlines, ClientsThatDoNotFinishTheirRequestInTimeGet408) {
    struct Case {
        const char* name;
        std::string sent;  // at once
        std::string drip;  // then a byte at a time, without end
    };
    const std::string endless(100000, 'x');
    const std::vector<Case> cases = {
        {"silent new connection", "", ""},
        {"head sent a byte at a time", "", "POST /jsonrpc HTTP/1.1\r\nX-Slow: " + endless},
        {"head stops half way", "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
        {"body stops half way", post("Content-Length: 100\r\n", start_call), ""},
        {"body sent a byte at a time", post("Content-Length: 100000\r\n", ""), endless},
        {"chunked body without its last chunk",
         chunked(hex(start_call.size()) + "\r\n" + start_call + "\r\n"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dripper client(_port, c.drip, 20ms);
        RawClient at_once(_port);
        ASSERT_TRUE(at_once.send(c.sent));
        for (RawReply reply : {client.reply(), at_once.reply()}) {
            EXPECT_EQ(reply.status, 408);
            EXPECT_EQ(reply.body, timed_out);
            EXPECT_EQ(reply.field("Connection"), "Close");
        }
        EXPECT_TRUE(at_once.closed_quietly());
    }
    EXPECT_EQ(state().status, "stop");
}

TEST_F(SrvPocoDeadlines, NormalRequestIsAnsweredWhile24ClientsDripTheirHeads) {
    // 24 slow clients hold the 16 threads and queue for them: each is cut at its deadline, and
    // the normal request is answered once a thread is free.
    std::vector<std::unique_ptr<Dripper>> slow;
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<Dripper>(
            _port, "POST /jsonrpc HTTP/1.1\r\nX-Slow: " + std::string(100000, 'x'), 50ms));
    }
    const srvpoco_test::HttpReply reply = call(start_call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, start_ok);
    for (auto& client : slow)
        EXPECT_EQ(client->reply().status, 408);
}

// A deadline of a second: long enough to tell a deadline counted from a request's first byte
// from one counted from when it got a thread.
class SrvPocoQueuedDeadlines : public srvpoco_test::ServerFixture {
  protected:
    srvpoco::Http_Timeouts timeouts() const override {
        srvpoco::Http_Timeouts t;
        t.request = 1s;
        t.keep_alive = 1s;
        return t;
    }
};

TEST_F(SrvPocoQueuedDeadlines, AQueuedRequestsDeadlineCountsFromItsFirstByte) {
    // 16 clients dripping their heads hold the threads until their deadlines, a second after
    // they began; a request that begins meanwhile and stalls waits for a thread, and is cut a
    // second after its own first byte, not a second after it got a thread.
    std::vector<std::unique_ptr<Dripper>> holding;
    for (int i = 0; i < 16; ++i) {
        holding.push_back(std::make_unique<Dripper>(
            _port, "POST /jsonrpc HTTP/1.1\r\nX-Slow: " + std::string(100000, 'x'), 20ms));
    }
    std::this_thread::sleep_for(100ms);
    RawClient stalled(_port);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(stalled.send("POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const RawReply reply = stalled.reply(10);
    const long long after = ms(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(reply.body, timed_out);
    EXPECT_GE(after, 900);
    EXPECT_LT(after, 1500);  // counted from the thread, it would come about 1.9 s after
    for (auto& client : holding)
        EXPECT_EQ(client->reply().status, 408);
}

TEST_F(SrvPocoDeadlines, IdleKeepAliveConnectionIsClosedQuietly) {
    RawClient client(_port);
    ASSERT_TRUE(client.send(with_length(start_call)));
    const RawReply reply = client.reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.field("Connection"), "Keep-Alive");
    // No 408 for a connection that had no request begun: it is just closed.
    EXPECT_TRUE(client.closed_quietly());
}

// --- Keep-alive connections give their thread back while others wait --------------------------

// Long keep-alive and request waits, so that only giving threads back can serve a newcomer.
class SrvPocoSharing : public srvpoco_test::ServerFixture {
  protected:
    srvpoco::Http_Timeouts timeouts() const override {
        srvpoco::Http_Timeouts t;
        t.request = 60s;
        t.keep_alive = 60s;
        // Longer than a busy client ever pauses between two calls, even under a sanitizer.
        t.idle_when_busy = 1s;
        return t;
    }
};

TEST_F(SrvPocoSharing, NewClientIsAnsweredWhile32KeepAliveConnectionsAreBusy) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 32; ++i) {
        busy.emplace_back([&] {
            // One session each: it reconnects when a reply closes the connection.
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(_port));
            session.setKeepAlive(true);
            session.setTimeout(Poco::Timespan(30, 0));
            const std::string body = "{\"method\":\"set_mux\",\"id\":1}";
            while (!stop.load()) {
                try {
                    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/jsonrpc",
                                                   Poco::Net::HTTPMessage::HTTP_1_1);
                    request.setKeepAlive(true);
                    request.setContentLength(static_cast<std::streamsize>(body.size()));
                    session.sendRequest(request) << body;
                    Poco::Net::HTTPResponse response;
                    std::string reply;
                    Poco::StreamCopier::copyToString(session.receiveResponse(response), reply);
                    if (response.getStatus() == 200)
                        ++answered;
                    else
                        ++failed;
                } catch (const Poco::Exception&) {
                    ++failed;
                }
            }
        });
    }
    // The busy connections are all at work before the newcomer comes.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (answered.load() < 32 * 20 && failed.load() == 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);

    const srvpoco_test::HttpReply reply = call(start_call);
    stop.store(true);
    for (auto& t : busy)
        t.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, start_ok);
    // Connections that gave their thread back said so in their reply; none was dropped.
    EXPECT_EQ(failed.load(), 0);
}

TEST_F(SrvPocoSharing, NewClientIsAnsweredWhile16IdleKeepAliveConnectionsHoldTheThreads) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<RawClient>(_port));
        ASSERT_TRUE(idle.back()->send(with_length("{\"method\":\"set_mux\",\"id\":1}")));
        ASSERT_EQ(idle.back()->reply().status, 200);
    }
    const srvpoco_test::HttpReply reply = call(start_call);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, start_ok);
}

// --- Connections that send nothing -------------------------------------------------------------

// A deadline long enough that a newcomer answered within a second cannot have waited for a
// silent connection's deadline.
class SrvPocoSilent : public srvpoco_test::ServerFixture {
  protected:
    srvpoco::Http_Timeouts timeouts() const override {
        srvpoco::Http_Timeouts t;
        t.request = 3s;
        return t;
    }
};

TEST_F(SrvPocoSilent, NewcomerIsAnsweredAtOnceWhile16Then116ConnectionsSendNothing) {
    using Steady = std::chrono::steady_clock;
    std::vector<std::unique_ptr<RawClient>> silent;
    std::vector<Steady::time_point> connected;
    const auto open_silent = [&](int n) {
        for (int i = 0; i < n; ++i) {
            silent.push_back(std::make_unique<RawClient>(_port));
            connected.push_back(Steady::now());
        }
        std::this_thread::sleep_for(100ms);  // the server has taken every one of them
    };
    const auto newcomer = [&](int id) {
        const std::string call =
            "{\"method\":\"create_sequence_reader\",\"id\":" + std::to_string(id) + "}";
        const auto start = Steady::now();
        srvpoco_test::HttpReply reply;
        try {
            reply = http_request(_port, call);
        } catch (const Poco::Exception& e) {
            ADD_FAILURE() << e.displayText();
        }
        EXPECT_LT(ms(Steady::now() - start), 1000)
            << "with " << silent.size() << " silent connections";
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body,
                  "{\"error\":\"0\",\"id\":" + std::to_string(id) + ",\"result\":\"abc123\"}");
    };
    open_silent(16);  // as many as there are threads
    newcomer(1);
    open_silent(100);  // and as many more as the queue holds
    newcomer(2);

    // Each is answered 408 at the deadline counted from when it was accepted, none later for
    // having waited for a thread.
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(i);
        const RawReply reply = silent[i]->reply(20);
        const long long after = ms(Steady::now() - connected[i]);
        EXPECT_EQ(reply.status, 408);
        EXPECT_EQ(reply.body, timed_out);
        EXPECT_GE(after, 2900);
        EXPECT_LT(after, 4500);
    }
}

// --- Overload ------------------------------------------------------------------------------------

class SrvPocoOverload : public SrvPocoSharing {};

TEST_F(SrvPocoOverload, RequestsBeyondTheQueueGet503AndTheOthersAreServed) {
    // 16 threads and 100 places in the queue: of 136 requests that begin and stall (their heads
    // unfinished), at least 20 are refused at once; every other one is served once it is
    // complete.
    constexpr std::size_t connections = 136;
    const std::string call = "{\"method\":\"set_mux\",\"id\":1}";
    const std::string request = with_length(call);
    const std::size_t head_start = request.find("\r\n") + 2;  // the request line
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<RawClient>(_port));
        ASSERT_TRUE(clients.back()->send(request.substr(0, head_start)));
        // The listen backlog holds 64: connecting faster than the server accepts would only
        // make the kernel drop connection requests, which clients repeat a second later.
        if (i % 16 == 15)
            std::this_thread::sleep_for(5ms);
    }

    auto expect_busy = [](const RawReply& reply) {
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, error_body("Server busy"));
        EXPECT_EQ(reply.field("Retry-After"), "1");
        EXPECT_EQ(reply.field("Connection"), "Close");
    };
    // The refusals come as the server sees the requests begin.
    std::vector<bool> refused(connections, false);
    std::size_t refusals = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (refusals < 20 && std::chrono::steady_clock::now() < give_up) {
        for (std::size_t i = 0; i < connections; ++i) {
            if (refused[i] ||
                !clients[i]->socket().poll(Poco::Timespan(0, 1000), Poco::Net::Socket::SELECT_READ))
                continue;
            expect_busy(clients[i]->reply());
            EXPECT_TRUE(clients[i]->closed_quietly());
            refused[i] = true;
            ++refusals;
        }
    }
    ASSERT_GE(refusals, 20u);

    for (std::size_t i = 0; i < connections; ++i) {
        if (!refused[i])
            clients[i]->send(request.substr(head_start));
    }
    std::size_t served = 0;
    for (std::size_t i = 0; i < connections; ++i) {
        if (refused[i])
            continue;
        const RawReply reply = clients[i]->reply(30);
        if (reply.status == 200) {
            ++served;
        } else {
            expect_busy(reply);  // refused while the others were looked at
            ++refusals;
        }
    }
    EXPECT_EQ(served + refusals, connections);
    EXPECT_GE(served, 100u);
}

// Lowers the process's soft limit of descriptors for as long as it lives.
class Descriptor_Limit {
  public:
    explicit Descriptor_Limit(rlim_t soft) {
        _ok = getrlimit(RLIMIT_NOFILE, &_saved) == 0;
        rlimit lowered = _saved;
        lowered.rlim_cur = soft;
        _ok = _ok && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~Descriptor_Limit() {
        if (_ok)
            setrlimit(RLIMIT_NOFILE, &_saved);
    }
    bool ok() const { return _ok; }

  private:
    rlimit _saved{};
    bool _ok = false;
};

// The soft limit under which exactly `n` more descriptors can be opened: one above the n-th
// free descriptor number.
rlim_t limit_leaving(int n) {
    for (int fd = 0, free = 0;; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free == n)
            return static_cast<rlim_t>(fd) + 1;
    }
}

// What the server sends on `socket` until it closes, read with plain blocking receives: a poll
// of the library's would take a descriptor of its own.
std::string read_to_end(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    std::string text;
    char buffer[4096];
    try {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
    } catch (const Poco::Exception&) {
    }
    return text;
}

TEST_F(SrvPocoOverload, AFileReplyThatCannotGetADescriptorIsAnswered503) {
    const std::string call = "{\"method\":\"get_static_data\",\"id\":1}";
    // The paths of a file reply and of a refusal taken once with descriptors to spare: the
    // undefined-behaviour sanitizer checks a type the first time it meets it, with a pipe.
    {
        RawClient client(_port);
        ASSERT_TRUE(client.send(with_length(call)));
        ASSERT_EQ(client.reply().status, 200);
        RawClient refused(_port);
        ASSERT_TRUE(refused.send(post("Content-Length: x\r\n", "")));
        ASSERT_EQ(read_to_end(refused.socket()).rfind("HTTP/1.1 400 ", 0), 0u);
    }
    // Until the server has closed its ends of every connection so far.
    std::this_thread::sleep_for(300ms);
    {
        // Two descriptors left: the client's socket and the server's end of it. The document
        // cannot be opened: the server is out of descriptors, which is overload, not a failed
        // request.
        Descriptor_Limit limit(limit_leaving(2));
        ASSERT_TRUE(limit.ok());
        RawClient client(_port);
        ASSERT_TRUE(client.send(with_length(call)));
        const std::string text = read_to_end(client.socket());
        EXPECT_EQ(text.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << text;
        EXPECT_NE(text.find("\r\nRetry-After: 1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nConnection: Close\r\n"), std::string::npos) << text;
        const std::string busy = error_body("Server busy");
        EXPECT_TRUE(text.size() > busy.size() &&
                    text.compare(text.size() - busy.size(), busy.size(), busy) == 0)
            << text;
    }
    // With descriptors again, the same call is answered.
    RawClient client(_port);
    ASSERT_TRUE(client.send(with_length(call)));
    const RawReply reply = client.reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, srvpoco_test::static_data_doc);
}

TEST_F(SrvPocoOverload, EveryConnectionOfABurstGetsAReply) {
    constexpr int senders = 4;
    constexpr int per_sender = 100;
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<RawClient>> clients;
            for (int i = 0; i < per_sender; ++i) {
                clients.push_back(std::make_unique<RawClient>(_port));
                clients.back()->send(with_length("{\"method\":\"set_mux\",\"id\":1}"));
            }
            for (auto& client : clients) {
                const RawReply reply = client->reply(30);
                if (reply.status == 200)
                    ++served;
                else if (reply.status == 503 && reply.body == error_body("Server busy"))
                    ++refused;
                else
                    ++unanswered;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(served.load() + refused.load(), senders * per_sender);
    EXPECT_GT(served.load(), 0);
}

// --- The accepting thread goes on after its own failures ---------------------------------------

struct FailureCase {
    const char* name;
    bool on_accept;  // else when the connection is handed over to the queue
    std::function<void()> fail;
};

TEST(SrvPocoAcceptorFailures, TheConnectionAtHandIsRefusedAndTheOthersServed) {
    const std::vector<FailureCase> cases = {
        {"no memory for a connection just accepted", true, [] { throw std::bad_alloc(); }},
        {"no memory for a connection handed over", false, [] { throw std::bad_alloc(); }},
        {"an error of the library", true, [] { throw Poco::IOException("injected"); }},
        {"an exception of no standard type", false, [] { throw 7; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        const std::function<void(int)> fail_first = [&](int) {
            if (calls++ == 0)
                c.fail();
        };
        srvpoco::Http_Acceptor_Hooks hooks;
        (c.on_accept ? hooks.accepted : hooks.handing_over) = fail_first;
        Bare_Server server(hooks);

        // The first request is in the kernel's buffer before the server looks at it.
        RawClient first(server.port());
        ASSERT_TRUE(first.send(with_length("abc")));
        const RawReply refused = first.reply();
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, error_body("Server busy"));
        EXPECT_TRUE(first.closed_quietly());

        for (int i = 0; i < 3; ++i) {
            RawClient next(server.port());
            ASSERT_TRUE(next.send(with_length("abcd")));
            const RawReply reply = next.reply();
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "4 bytes");
        }
        EXPECT_GE(calls.load(), 4);
    }
}

// --- Stop ----------------------------------------------------------------------------------------

class SrvPocoStop : public srvpoco_test::ServerFixture {
  protected:
    srvpoco::Http_Timeouts timeouts() const override {
        srvpoco::Http_Timeouts t;
        t.request = 1500ms;
        t.keep_alive = 60s;
        return t;
    }
};

TEST_F(SrvPocoStop, ASilentConnectionIsAnsweredWhenAnIdleServerStops) {
    // Nothing else keeps the stop waiting: the connection still gets its reply.
    RawClient silent(_port);
    std::this_thread::sleep_for(100ms);
    stop_server();
    const RawReply refused = silent.reply(1);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, error_body("Server shutting down"));
}

TEST_F(SrvPocoStop, StalledClientsCannotHoldTheServerBeyondTheDeadline) {
    // 10 half bodies, a head that drips without end, an idle keep-alive connection, a silent
    // new connection, and one request finished after the stop began.
    std::vector<std::unique_ptr<RawClient>> half_bodies;
    for (int i = 0; i < 10; ++i) {
        half_bodies.push_back(std::make_unique<RawClient>(_port));
        ASSERT_TRUE(half_bodies.back()->send(post("Content-Length: 100\r\n", start_call)));
    }
    Dripper dripping(_port, "POST /jsonrpc HTTP/1.1\r\nX-Slow: " + std::string(100000, 'x'), 50ms);
    RawClient keep_alive(_port);
    ASSERT_TRUE(keep_alive.send(with_length("{\"method\":\"set_mux\",\"id\":1}")));
    ASSERT_EQ(keep_alive.reply().status, 200);
    RawClient finishing(_port);
    const std::string request = with_length(start_call);
    ASSERT_TRUE(finishing.send(request.substr(0, request.size() - 5)));
    RawClient silent(_port);
    std::this_thread::sleep_for(100ms);  // every connection has its thread

    std::thread stopper([this] { stop_server(); });  // returns once run() has returned, status 0
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(finishing.send(request.substr(request.size() - 5)));
    stopper.join();

    // The run has returned, so every reply has been sent.
    const RawReply finished = finishing.reply(1);
    EXPECT_EQ(finished.status, 200);
    EXPECT_EQ(finished.body, start_ok);
    EXPECT_EQ(finished.field("Connection"), "Close");
    for (auto& client : half_bodies)
        EXPECT_EQ(client->reply(1).status, 408);
    EXPECT_EQ(dripping.reply(1).status, 408);
    EXPECT_TRUE(keep_alive.closed_quietly(1));
    const RawReply refused = silent.reply(1);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, error_body("Server shutting down"));
}

}  // namespace
