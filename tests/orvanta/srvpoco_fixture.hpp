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
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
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
    TestApplication(int port, Poco::AutoPtr<CaptureChannel> channel)
        : _port(port), _channel(std::move(channel)) {}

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
        _thread = std::thread([port = _port, channel = _channel, r = std::move(result)]() mutable {
            TestApplication app(port, channel);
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

    void stop_server() {
        if (!_thread.joinable())
            return;
        Poco::Util::ServerApplication::terminate();
        _thread.join();
        EXPECT_EQ(_result.get(), 0);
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
