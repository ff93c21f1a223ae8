// A real HTTP JSON-RPC server for tests: the server application runs on a thread of the
// test process on a free port, in a temporary working directory whose "../../../data/json/"
// holds known documents, and is stopped by a termination request.
//
// The test's main must block SIGINT, SIGQUIT and SIGTERM before any thread starts (see
// block_termination_signals), so that the termination request reaches only the thread
// that waits for it.
#pragma once

#include "srvpoco.hpp"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.hpp"

namespace srvpoco_test {

inline void block_termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The four documents as the tests' working directory holds them: odd spacing and a
// trailing newline missing, so that a byte-for-byte copy can be told from a re-rendering.
inline const std::string static_data_doc = "{ \"doc\": \"static\",\n  \"channels\": 512 }\n";
inline const std::string analysis_configuration_doc = "{\"doc\" : \"analysis\"}";
inline const std::string calibration_doc = "{\"doc\":\"calibration\",  \"offsets\":[4.0, 4.5]}\n";
inline const std::string claim_doc = "{\"doc\":\"claims\"}\n";

// Keeps the application logger's messages.
class CaptureChannel : public Poco::Channel {
  public:
    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(msg.getText());
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

  private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// The server application with its port set in its configuration before its main runs.
class TestApplication : public srvpoco::SeqPocoServerApplication {
  public:
    TestApplication(int port, Poco::AutoPtr<CaptureChannel> channel,
                    const srvpoco::Http_Timeouts& timeouts = {})
        : _port(port), _channel(std::move(channel)) {
        set_timeouts(timeouts);
    }

  protected:
    void initialize(Poco::Util::Application& self) override {
        config().setInt("SeqPocoServer.port", _port);
        srvpoco::SeqPocoServerApplication::initialize(self);
        logger().setChannel(_channel);
    }

  private:
    int _port;
    Poco::AutoPtr<CaptureChannel> _channel;
};

inline int free_port() {
    Poco::Net::ServerSocket probe;
    probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    return probe.address().port();
}

inline bool accepts_connections(int port) {
    try {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                       Poco::Timespan(0, 200000));
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

struct HttpReply {
    int status = 0;
    std::string reason;
    std::string content_type;
    std::string body;
    bool has_content_type = false;
};

// One request on a session of its own.
inline HttpReply http_request(int port, const std::string& body,
                              const std::string& uri = "/jsonrpc",
                              const std::string& method = Poco::Net::HTTPRequest::HTTP_POST,
                              bool chunked = false) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(method, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/json");
    if (chunked) {
        request.setChunkedTransferEncoding(true);
    } else if (!body.empty()) {
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    std::ostream& out = session.sendRequest(request);
    out << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.status = response.getStatus();
    reply.reason = response.getReason();
    reply.has_content_type = response.has("Content-Type");
    reply.content_type = response.getContentType();
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// One reply as a plain-socket client reads it.
struct RawReply {
    int status = 0;    // 0: the connection ended or the time ran out before a whole reply came
    std::string head;  // the status line and the header fields, up to the blank line
    std::string body;  // as long as its Content-Length says

    // The value of header field `name` (case-insensitive), or "" when there is none.
    std::string field(const std::string& name) const {
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos && Poco::icompare(line.substr(0, colon), name) == 0)
                return Poco::trim(line.substr(colon + 1));
        }
        return {};
    }
};

// A client on a plain socket, for requests no well-behaved HTTP client would send, byte by byte
// where needed.
class RawClient {
  public:
    explicit RawClient(int port)
        : _socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port))) {}

    // False when the server has closed the connection.
    bool send(const std::string& bytes) {
        try {
            for (std::size_t sent = 0; sent < bytes.size();) {
                sent += static_cast<std::size_t>(
                    _socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent)));
            }
            return true;
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    // Ends what the client sends; it can still read.
    void shut_send() { _socket.shutdownSend(); }

    // The next reply, waiting for it at most `seconds`.
    RawReply reply(double seconds = 10) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        RawReply reply;
        for (;;) {
            const std::size_t head_end = _in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                reply.head = _in.substr(0, head_end);
                const std::string length = reply.field("Content-Length");
                const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
                if (_in.size() >= head_end + 4 + body_size) {
                    reply.body = _in.substr(head_end + 4, body_size);
                    _in.erase(0, head_end + 4 + body_size);
                    if (reply.head.rfind("HTTP/1.", 0) == 0 && reply.head.size() >= 12)
                        reply.status = std::stoi(reply.head.substr(9, 3));
                    return reply;
                }
            }
            if (!receive(until))
                return RawReply{};
        }
    }

    // True when the server closes the connection within `seconds`, sending nothing more.
    bool closed_quietly(double seconds = 10) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        const std::size_t before = _in.size();
        while (receive(until)) {
        }
        return _eof && _in.size() == before;
    }

    // Everything not yet read until the server closes the connection (or `seconds` pass).
    std::string until_closed(double seconds = 10) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (receive(until)) {
        }
        std::string text;
        text.swap(_in);
        return text;
    }

    Poco::Net::StreamSocket& socket() { return _socket; }

  private:
    // Reads what has come; false at the end of the connection or when `until` has passed.
    bool receive(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            until - std::chrono::steady_clock::now());
        if (_eof || left.count() <= 0)
            return false;
        try {
            if (!_socket.poll(Poco::Timespan(left.count()), Poco::Net::Socket::SELECT_READ))
                return false;
            char buffer[16384];
            const int n = _socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) {
                _eof = true;
                return false;
            }
            _in.append(buffer, static_cast<std::size_t>(n));
            return true;
        } catch (const Poco::Exception&) {
            _eof = true;  // reset by the server
            return false;
        }
    }

    Poco::Net::StreamSocket _socket;
    std::string _in;
    bool _eof = false;
};

// Lays out <tmp>/data/json/ with the four documents and works in <tmp>/a/b/c, then serves
// on a free port. Every test starts from the state of a new process.
class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        _root.mkdir("data/json");
        write_doc("static_data.json", static_data_doc);
        write_doc("analysis_configuration.json", analysis_configuration_doc);
        write_doc("calibration.json", calibration_doc);
        write_doc("claim_sequence_all_channels.json", claim_doc);
        _cwd.emplace(_root.mkdir("a/b/c"));

        reset_state();
        start_server();
    }

    // What the server waits for; fixtures for the connection's deadlines shorten them.
    virtual srvpoco::Http_Timeouts timeouts() const { return {}; }

    void TearDown() override {
        stop_server();
        _cwd.reset();
    }

    static void reset_state() {
        std::lock_guard<std::mutex> lock(srvpoco::state_mutex);
        srvpoco::status_global = "stop";
        srvpoco::bias_voltage_gain = "0";
        srvpoco::claim_sequence_all_channels_flag = false;
    }

    struct State {
        std::string status;
        std::string gain;
        bool claimed;
        bool operator==(const State& o) const {
            return status == o.status && gain == o.gain && claimed == o.claimed;
        }
    };
    static State state() {
        std::lock_guard<std::mutex> lock(srvpoco::state_mutex);
        return {srvpoco::status_global, srvpoco::bias_voltage_gain,
                srvpoco::claim_sequence_all_channels_flag};
    }

    void write_doc(const std::string& name, const std::string& text) {
        std::ofstream(_root / ("data/json/" + name), std::ios::binary) << text;
    }
    void remove_doc(const std::string& name) {
        std::remove((_root / ("data/json/" + name)).c_str());
    }

    void start_server() {
        _channel = new CaptureChannel;
        _port = free_port();
        std::promise<int> result;
        _result = result.get_future();
        _thread = std::thread([port = _port, channel = _channel, timeouts = timeouts(),
                               r = std::move(result)]() mutable {
            TestApplication app(port, channel, timeouts);
            char name[] = "srvpoco_test";
            char* argv[] = {name, nullptr};
            r.set_value(app.run(1, argv));
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts_connections(_port)) {
            ASSERT_NE(_result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
                << "server ended before it served, status " << _result.get();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Asks the server to terminate; returns its run() status once it has returned. A server
    // that does not return ends the test program: no later test could use the process.
    int stop_server() {
        if (!_thread.joinable())
            return -1;
        Poco::Util::ServerApplication::terminate();
        if (_result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::cerr << "the server did not return from run() within 30 s of its termination\n";
            std::abort();
        }
        _thread.join();
        const int status = _result.get();
        EXPECT_EQ(status, 0);
        return status;
    }

    HttpReply call(const std::string& body) { return http_request(_port, body); }

    scratch_dir::Scratch_Dir _root{"trellum_srvpoco"};
    std::optional<scratch_dir::Working_Dir> _cwd;
    int _port = 0;
    Poco::AutoPtr<CaptureChannel> _channel;
    std::thread _thread;
    std::future<int> _result;
};

}  // namespace srvpoco_test
