// The built trellum binary in its HTTP mode, end to end: started in a working directory laid
// out like example/runs/device-1/session/ (so "../../../data/json/" holds the example
// documents), asked over HTTP on port 8000, then ended with SIGTERM, which must give exit
// status 0. The binary loads no configuration, so it always listens on 8000, the default of
// "SeqPocoServer.port": these tests are the check of that default. Also the program copied
// alone or installed, and the program at the usual limit of 1024 descriptors and at small ones.
//
// The test process takes a network of its own where the system allows it, so that another
// program on port 8000 does not matter. Where it does not, the tests share the machine's
// network and are skipped, naming the program, while another program holds the port.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "private_net.hpp"
#include "scratch_dir.hpp"

namespace {

using child_process::Child;
using child_process::Output;
using scratch_dir::Scratch_Dir;

constexpr Poco::UInt16 port = 8000;

// Set by main() before any test runs: whether this process has a network of its own, and
// why not when it does not.
bool own_network = false;
std::string own_network_why_not;

std::string port_taken_text() {
    return "port 8000 is held by " + private_net::port_holder(port) +
           ", and this test could not have a network of its own (" + own_network_why_not + ")";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool port_accepts() {
    try {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(0, 200000));
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

struct Reply {
    int status;
    std::string content_type;
    std::string body;
};

Reply post(const std::string& body) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/jsonrpc",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setContentType("application/json");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    Reply reply{0, {}, {}};
    Poco::StreamCopier::copyToString(session.receiveResponse(response), reply.body);
    reply.status = response.getStatus();
    reply.content_type = response.getContentType();
    return reply;
}

// Runs trellum in a working directory laid out like example/runs/device-1/session/.
class HttpModeFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        _session = _root.mkdir("runs/device-1/session");
        _root.mkdir("data");
        std::filesystem::copy(TRELLUM_EXAMPLE_JSON_DIR, _root / "data/json",
                              std::filesystem::copy_options::recursive);
        if (!own_network && !private_net::port_free(port))
            GTEST_SKIP() << port_taken_text();
    }

    void TearDown() override {
        if (_child && _child->pid() > 0) {
            _child->kill_and_reap();
            if (HasFailure())
                std::cerr << "trellum wait status " << _child->status() << "\n";
        }
        if (HasFailure()) {
            std::cerr << "trellum standard output:\n"
                      << read_file(_root / "stdout") << "trellum standard error:\n"
                      << read_file(_root / "stderr");
        }
    }

    // Starts `program` (the built trellum by default) and waits until it serves. Skips the test
    // when another program took the port in the shared network before trellum bound it.
    void start(const std::vector<std::string>& args, const std::string& program = TRELLUM_BIN,
               const child_process::Limits& limits = {}) {
        ASSERT_FALSE(port_accepts()) << "port 8000 is held by " << private_net::port_holder(port);
        _child.emplace(program, args, _session, Output::file(_root / "stdout"),
                       Output::file(_root / "stderr"), limits);
        ASSERT_TRUE(_child->started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!port_accepts()) {
            int status = 0;
            if (_child->wait(0, &status)) {
                if (!own_network && !private_net::port_free(port))
                    GTEST_SKIP() << port_taken_text();
                FAIL() << "trellum ended before it served, wait status " << status << "; stderr:\n"
                       << read_file(_root / "stderr");
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "trellum did not serve";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Sends SIGTERM and returns the wait status, or -1 when the process did not end.
    int terminate() {
        if (!send_sigterm())
            return -1;
        return wait_for_exit();
    }

    bool send_sigterm() { return _child && _child->signal(SIGTERM); }

    // Returns the wait status, or -1 when the process did not end.
    int wait_for_exit() {
        if (!_child || !_child->wait(20))
            return -1;
        return _child->status();
    }

    Scratch_Dir _root{"trellum_e2e_http"};
    std::string _session;
    std::optional<Child> _child;
};

class TrellumHttpMode : public HttpModeFixture,
                        public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TrellumHttpMode, ServesFromTheWorkingDirectoryAndEndsCleanlyOnSigterm) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam()));
    if (IsSkipped())
        return;

    Reply reply =
        post("{\"method\":\"get_engine_state\",\"id\":1,\"params\":{\"state_id\":\"status\"}}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, "{\"error\":\"0\",\"id\":1,\"result\":\"ready\"}");

    EXPECT_EQ(post("{\"method\":\"start_experiment\",\"id\":2}").body,
              "{\"error\":\"0\",\"id\":2,\"result\":\"\"}");
    EXPECT_EQ(
        post("{\"method\":\"get_engine_state\",\"id\":3,\"params\":{\"state_id\":\"status\"}}")
            .body,
        "{\"error\":\"0\",\"id\":3,\"result\":\"processing\"}");

    const std::vector<std::pair<std::string, std::string>> documents = {
        {"get_static_data", "static_data.json"},
        {"get_analysis_configuration", "analysis_configuration.json"},
        {"calibrate", "calibration.json"},
    };
    for (const auto& [method, file] : documents) {
        reply = post("{\"method\":\"" + method + "\",\"id\":4}");
        EXPECT_EQ(reply.status, 200) << method;
        EXPECT_EQ(reply.content_type, "text") << method;
        EXPECT_EQ(reply.body, read_file(_root / ("data/json/" + file))) << method;
    }
    post("{\"method\":\"claim_sequence_all_channels\",\"id\":5}");
    reply = post("{\"method\":\"claim_sequence_all_channels\",\"id\":6}");
    EXPECT_EQ(reply.body, read_file(_root / "data/json/claim_sequence_all_channels.json"));

    reply = post("{\"method\":\"shutdown\",\"id\":7}");
    EXPECT_EQ(reply.status, 501);
    EXPECT_EQ(reply.body, "{\"error\":\"Method not found\",\"id\":7,\"method\":\"shutdown\"}");

    const int status = terminate();
    ASSERT_NE(status, -1) << "trellum did not end on SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(_root / "stdout"), "Trellum entering poco server mode\n");
    // The request lines go through the application's logger, to standard error by default.
    const std::string log = read_file(_root / "stderr");
    EXPECT_NE(log.find("Request from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Command: get_engine_state ,state_id: status"), std::string::npos) << log;
}

// A request whose body is still arriving when SIGTERM comes is answered in full before the
// process ends: the application must outlive every handler that uses it.
class TrellumHttpModeShutdown : public HttpModeFixture {};

TEST_F(TrellumHttpModeShutdown, RequestInProgressAtSigtermIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    if (IsSkipped())
        return;
    const std::string body = "{\"method\":\"create_sequence_reader\",\"id\":9}";
    const std::string head =
        "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(20, 0));
    const std::string first = head + body.substr(0, 10);
    ASSERT_EQ(socket.sendBytes(first.data(), static_cast<int>(first.size())),
              static_cast<int>(first.size()));
    // The request has begun when the termination request comes; the rest follows once the
    // server has had time to act on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(send_sigterm());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string rest = body.substr(10);
    socket.sendBytes(rest.data(), static_cast<int>(rest.size()));

    std::string reply;
    char buffer[4096];
    try {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << "receiving the reply: " << e.displayText();
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    const std::string expected = "{\"error\":\"0\",\"id\":9,\"result\":\"abc123\"}";
    EXPECT_TRUE(reply.size() >= expected.size() &&
                reply.compare(reply.size() - expected.size(), expected.size(), expected) == 0)
        << reply;

    const int status = wait_for_exit();
    ASSERT_NE(status, -1) << "trellum did not end on SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Reads from `socket` until the server closes it; what came, even when it ended in an error.
std::string read_until_closed(Poco::Net::StreamSocket& socket) {
    std::string text;
    char buffer[4096];
    try {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
    } catch (const Poco::Exception&) {
    }
    return text;
}

// Clients that stall in the middle of a request keep neither a thread nor the exit waiting
// beyond the request deadline: each gets 408 and the process ends with status 0.
TEST_F(TrellumHttpModeShutdown, StalledClientsAreCutAtTheDeadlineAndDoNotHoldTheExit) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    if (IsSkipped())
        return;
    const std::string half_body =
        "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"
        "{\"method\":\"start_experiment\",";
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(
            std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", port)));
        stalled.back()->setReceiveTimeout(Poco::Timespan(30, 0));
        stalled.back()->sendBytes(half_body.data(), static_cast<int>(half_body.size()));
    }
    // One more sends its head a byte at a time, for as long as the connection lasts.
    Poco::Net::StreamSocket dripping(Poco::Net::SocketAddress("127.0.0.1", port));
    dripping.setReceiveTimeout(Poco::Timespan(30, 0));
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        const std::string head = "POST /jsonrpc HTTP/1.1\r\nX-Slow: " + std::string(1000, 'x');
        try {
            for (std::size_t i = 0; i < head.size() && !done.load(); ++i) {
                dripping.sendBytes(head.data() + i, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } catch (const Poco::Exception&) {
            // the server has closed the connection
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them have begun

    // The dripping thread is joined before any assertion can leave the test.
    const bool signalled = send_sigterm();
    const int status = wait_for_exit();
    done.store(true);
    dripper.join();
    ASSERT_TRUE(signalled);
    ASSERT_NE(status, -1) << "trellum did not end on SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (auto& socket : stalled) {
        const std::string reply = read_until_closed(*socket);
        EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
    }
    const std::string reply = read_until_closed(dripping);
    EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
}

// --- The program wherever it lies ----------------------------------------------------------------

// The program copied alone into a directory of its own, and installed under a prefix with
// `cmake --install`, runs the HTTP mode and the local mode: it needs no file beside it.
class TrellumElsewhere : public HttpModeFixture {};

TEST_F(TrellumElsewhere, ACopyAloneAndAnInstalledProgramServeTheHttpModeAndRunTheLocalMode) {
    Scratch_Dir places{"trellum_e2e_elsewhere"};
    places.mkdir("alone");
    const std::string alone = places / "alone/trellum";
    std::filesystem::copy_file(TRELLUM_BIN, alone);
    std::filesystem::permissions(alone, std::filesystem::perms::owner_all);

    const std::string prefix = places / "prefix";
    {
        Child install(TRELLUM_CMAKE_COMMAND, {"--install", TRELLUM_BUILD_DIR, "--prefix", prefix},
                      "", Output::file(places / "install.out"),
                      Output::file(places / "install.out"));
        ASSERT_TRUE(install.started());
        int status = -1;
        ASSERT_TRUE(install.wait(120, &status)) << "cmake --install did not end";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "wait status " << status << ":\n"
            << read_file(places / "install.out");
    }
    const std::string installed = prefix + "/bin/trellum";
    ASSERT_TRUE(std::filesystem::exists(installed)) << read_file(places / "install.out");

    for (const std::string& program : {alone, installed}) {
        SCOPED_TRACE(program);
        {
            Child local(program, {"-s", "l"}, _session, Output::file(_root / "local.out"),
                        Output::file(_root / "local.err"));
            int status = -1;
            ASSERT_TRUE(local.wait(60, &status)) << "the local mode did not end";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "wait status " << status << ": " << read_file(_root / "local.err");
            EXPECT_EQ(read_file(_root / "local.out"), "Trellum in local mode\n");
        }

        ASSERT_NO_FATAL_FAILURE(start({}, program));
        if (IsSkipped())
            return;
        const Reply reply =
            post("{\"method\":\"get_engine_state\",\"id\":1,\"params\":{\"state_id\":\"status\"}}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "{\"error\":\"0\",\"id\":1,\"result\":\"ready\"}");
        const int status = terminate();
        ASSERT_NE(status, -1) << "trellum did not end on SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(read_file(_root / "stdout"), "Trellum entering poco server mode\n");
        _child.reset();
    }
}

// --- Descriptors ---------------------------------------------------------------------------------

// A burst of connections, each sending `request` as soon as it is connected and read until its
// status line has come or it has ended: the count of each status ("200", "503", ...), "none"
// for a connection that ended without one, "late" for one still waiting after `seconds`. They
// are opened 64 at a time, two milliseconds apart however soon their replies come, which is as
// fast as a listen backlog of 64 takes them on a busy machine without the kernel dropping
// connection requests (which clients repeat only after seconds). Like a client that reads slowly,
// none is closed before the end: a server that keeps connections after its reply must not run short
// of descriptors for them.
std::map<std::string, int> burst(int connections, const std::string& request, double seconds) {
    struct Connection {
        int fd = -1;
        std::size_t sent = 0;
        std::string received;
        bool done = false;
    };
    std::map<std::string, int> outcome;
    std::vector<Connection> all(static_cast<std::size_t>(connections));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = [&outcome](Connection& c, const std::string& what) {
        ++outcome[what];
        c.done = true;
    };
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    constexpr auto pace = std::chrono::milliseconds(2);
    auto next_batch = std::chrono::steady_clock::now();
    std::size_t opened = 0;
    std::vector<pollfd> fds;
    std::vector<Connection*> of;
    for (;;) {
        const bool batch_due = std::chrono::steady_clock::now() >= next_batch;
        if (batch_due)
            next_batch = std::chrono::steady_clock::now() + pace;
        for (std::size_t n = 0; batch_due && n < 64 && opened < all.size(); ++n) {
            Connection& c = all[opened++];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0)
                end(c, "no socket");
            else if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                         0 &&
                     errno != EINPROGRESS)
                end(c, "none");
        }
        fds.clear();
        of.clear();
        for (std::size_t i = 0; i < opened; ++i) {
            Connection& c = all[i];
            if (c.done)
                continue;
            const bool sending = c.sent < request.size();
            fds.push_back({c.fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
            of.push_back(&c);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if ((fds.empty() && opened == all.size()) || left.count() <= 0)
            break;
        const int wait = opened < all.size() ? 1 : static_cast<int>(left.count());
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Connection& c = *of[i];
            if (fds[i].revents == 0)
                continue;
            if (c.sent < request.size()) {
                const ssize_t n =
                    ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0)
                    c.sent += static_cast<std::size_t>(n);
                else if (errno != EAGAIN && errno != EINTR)
                    end(c, "none");
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                c.received.append(buffer, static_cast<std::size_t>(n));
                if (c.received.find("\r\n") != std::string::npos)
                    end(c, c.received.compare(0, 9, "HTTP/1.1 ") == 0 ? c.received.substr(9, 3)
                                                                      : "not HTTP");
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                end(c, "none");
            }
        }
    }
    for (auto& c : all) {
        if (!c.done && c.fd >= 0)
            end(c, "late");
        if (c.fd >= 0)
            ::close(c.fd);
    }
    return outcome;
}

// Raises this process's soft descriptor limit to at least `wanted`; false when the hard limit
// is lower.
bool can_open(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted)
        return false;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    return true;
}

// The limit of descriptors many systems give a process, as soft and hard limit, so that
// trellum cannot raise it.
const child_process::Limits usual_limit{{{RLIMIT_NOFILE, 1024}}, 0, {}};

// Servers hold a descriptor per connection: the program raises its soft limit to the hard one,
// and at the usual limit the HTTP mode keeps what its requests need.
class TrellumHttpModeDescriptors : public HttpModeFixture {};

TEST_F(TrellumHttpModeDescriptors, ABurstOfFileRepliesAtTheUsualLimitGetsOnly200Or503) {
    constexpr int connections = 3000;
    if (!can_open(connections + 100))
        GTEST_SKIP() << "this process cannot open " << connections << " connections";
    ASSERT_NO_FATAL_FAILURE(start({}, TRELLUM_BIN, usual_limit));
    if (IsSkipped())
        return;
    const std::string body = "{\"method\":\"get_static_data\",\"id\":1}";
    const std::string request =
        "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;

    std::map<std::string, int> outcome = burst(connections, request, 60);
    std::ostringstream counts;
    for (const auto& [what, n] : outcome)
        counts << what << ": " << n << "; ";
    // Every connection is answered, and only ever with the document or "busy": none of the
    // admitted requests fails for want of a descriptor.
    EXPECT_EQ(outcome["200"] + outcome["503"], connections) << counts.str();
    EXPECT_GT(outcome["200"], 0) << counts.str();

    const int status = terminate();
    ASSERT_NE(status, -1) << "trellum did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(TrellumHttpModeDescriptors, SilentConnectionsBeyondWhatTheLimitHoldsDoNotLockOutANewcomer) {
    // More connections that send nothing than the usual limit holds: those that have waited
    // longest are refused to make room, and the newcomer is answered at once.
    constexpr int connections = 1100;
    if (!can_open(connections + 100))
        GTEST_SKIP() << "this process cannot open " << connections << " connections";
    ASSERT_NO_FATAL_FAILURE(start({}, TRELLUM_BIN, usual_limit));
    if (IsSkipped())
        return;
    // Opening them one after the other can take seconds: a connection request that finds the
    // listen backlog of 64 full is repeated by the kernel only a second later. So the first may
    // reach their 10 s deadline, and make room by leaving, before the last are open; each one's
    // opening is kept to tell.
    struct Silent {
        std::unique_ptr<Poco::Net::StreamSocket> socket;
        std::chrono::steady_clock::time_point opened;
    };
    std::vector<Silent> silent;
    for (int i = 0; i < connections; ++i) {
        auto socket =
            std::make_unique<Poco::Net::StreamSocket>(Poco::Net::SocketAddress("127.0.0.1", port));
        silent.push_back({std::move(socket), std::chrono::steady_clock::now()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto start = std::chrono::steady_clock::now();
    const Reply reply = post("{\"method\":\"create_sequence_reader\",\"id\":1}");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"error\":\"0\",\"id\":1,\"result\":\"abc123\"}");
    EXPECT_LT(took.count(), 1000);

    // More than the server can hold have been answered and closed: each was refused to make
    // room (503), or had waited out its deadline (408), which it can only 10 s after it was
    // opened.
    int answered = 0;
    for (auto& [socket, opened] : silent) {
        if (!socket->poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
            continue;
        socket->setReceiveTimeout(Poco::Timespan(5, 0));
        const std::string text = read_until_closed(*socket);
        ++answered;
        if (text.rfind("HTTP/1.1 408 ", 0) == 0) {
            EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(10)) << text;
            continue;
        }
        EXPECT_EQ(text.rfind("HTTP/1.1 503 ", 0), 0u) << text;
        EXPECT_NE(text.find("{\"error\":\"Server busy\"}"), std::string::npos) << text;
    }
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, connections);
}

// Requests that have arrived are served, not refused, at a small descriptor limit: complete
// requests that came while the server was paused, and connections that are all open before any
// of them sends.
struct ArrivalCase {
    const char* name;
    rlim_t limit;  // soft and hard, so that trellum cannot raise it
    int clients;
    bool paused;  // the requests arrive whole while the server is stopped (SIGSTOP)
};

TEST_F(TrellumHttpModeDescriptors, RequestsThatHaveArrivedAtASmallLimitAreAllServed) {
    const std::vector<ArrivalCase> cases = {
        {"30 requests while paused, limit 256", 256, 30, true},
        {"30 requests while paused, limit 128", 128, 30, true},
        {"20 connections, then their requests, limit 128", 128, 20, false},
        {"20 connections, then their requests, limit 200", 200, 20, false},
    };
    const std::string body = "{\"method\":\"get_static_data\",\"id\":1}";
    const std::string request =
        "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start({}, TRELLUM_BIN, {{{RLIMIT_NOFILE, c.limit}}, 0, {}}));
        if (IsSkipped())
            return;
        if (c.paused) {
            ASSERT_TRUE(_child->signal(SIGSTOP));
        }
        std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.push_back(std::make_unique<Poco::Net::StreamSocket>(
                Poco::Net::SocketAddress("127.0.0.1", port)));
            clients.back()->setReceiveTimeout(Poco::Timespan(10, 0));
        }
        if (!c.paused)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (auto& client : clients)
            client->sendBytes(request.data(), static_cast<int>(request.size()));
        if (c.paused) {
            ASSERT_TRUE(_child->signal(SIGCONT));
        }
        std::map<std::string, int> statuses;
        for (auto& client : clients) {
            const std::string reply = read_until_closed(*client);
            ++statuses[reply.compare(0, 9, "HTTP/1.1 ") == 0 ? reply.substr(9, 3) : "none"];
        }
        std::ostringstream counts;
        for (const auto& [what, n] : statuses)
            counts << what << ": " << n << "; ";
        EXPECT_EQ(statuses["200"], c.clients) << counts.str();
        const int status = terminate();
        ASSERT_NE(status, -1) << "trellum did not end on SIGTERM";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        _child.reset();
    }
}

TEST_F(TrellumHttpModeDescriptors, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    const rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
    ASSERT_GE(hard, 256u);
    child_process::Limits limits;
    limits.soft_and_hard = {{RLIMIT_NOFILE, rlimit{hard / 4, hard}}};
    ASSERT_NO_FATAL_FAILURE(start({}, TRELLUM_BIN, limits));
    if (IsSkipped())
        return;
    // "Max open files            <soft>                <hard>                files"
    const std::string limits_text = read_file("/proc/" + std::to_string(_child->pid()) + "/limits");
    const std::size_t line = limits_text.find("Max open files");
    ASSERT_NE(line, std::string::npos) << limits_text;
    std::istringstream fields(limits_text.substr(line + std::strlen("Max open files")));
    rlim_t soft = 0, now_hard = 0;
    fields >> soft >> now_hard;
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(now_hard, hard);
}

// With no argument, and with the program's own options, which the server application never
// sees (it knows none of them).
INSTANTIATE_TEST_SUITE_P(CommandLines, TrellumHttpMode,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-s", "p", "--log", "info",
                                                                    "--log", "dedi:debug2"}));

}  // namespace

int main(int argc, char** argv) {
    // First, while this is the only thread: a process with several cannot enter a new user
    // namespace.
    own_network = private_net::enter(&own_network_why_not);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
