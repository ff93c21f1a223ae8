// The trellum program in generic server mode (-s g), end to end: the built binary runs in a
// scratch working directory with a tiny ./data/raw/, on a port found free just before, and
// real TCP clients talk to it over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "engine_fixtures.hpp"
#include "seqsrv.hpp"
#include "seqsrv_fixtures.hpp"

namespace {

using child_process::Child;
using child_process::Output;
using engine_test::count;
using engine_test::Scratch_Dir;
using seqsrv_test::Clock;
using seqsrv_test::record_names;

// A port that nothing listens on right now (the kernel's choice for an ephemeral bind).
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// A connected loopback client, or -1.
int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A client socket closed when the object ends.
struct Client {
    int fd;
    explicit Client(int port) : fd(connect_to(port)) {}
    ~Client() {
        if (fd >= 0)
            close(fd);
    }
    bool send_text(const std::string& t) const {
        return write(fd, t.data(), t.size()) == static_cast<ssize_t>(t.size());
    }
};

// trellum with `args` in `cwd`, standard output and error to files there. Ended with
// SIGKILL and collected when the object ends, if the test has not ended it.
class Server {
  public:
    Server(const std::string& cwd, const std::vector<std::string>& args)
        : _cwd(cwd),
          _child(TRELLUM_BIN, args, cwd, Output::file(cwd + "/.stdout"),
                 Output::file(cwd + "/.stderr")) {}
    ~Server() { end(SIGKILL); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool started() const { return _child.started(); }

    // Waits until the server accepts connections on `port` (or has ended).
    bool wait_listening(int port) const {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            const int s = connect_to(port);
            if (s >= 0) {
                close(s);
                return true;
            }
            if (_child.ended())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Sends `sig` (when the server still runs) and collects it; returns its wait status.
    int end(int sig) {
        if (_child.pid() <= 0)
            return _child.status();
        if (!_child.ended())
            _child.signal(sig);
        if (!_child.wait(20)) {
            ADD_FAILURE() << "trellum did not end on signal " << sig;
            _child.kill_and_reap();
        }
        return _child.status();
    }

    // Waits for the server to end by itself; its wait status, or -1 after a timeout.
    int wait_exit(double seconds) {
        if (_child.pid() > 0 && !_child.wait(seconds))
            return -1;
        return _child.status();
    }

    std::string out() const { return engine_test::read_text(_cwd + "/.stdout"); }
    std::string err() const { return engine_test::read_text(_cwd + "/.stderr"); }

  private:
    std::string _cwd;
    Child _child;
};

const std::string not_recognized = "Command not recognized by server\r\n";

TEST(Trellum_Generic_Server, ServesListStartStopAndUnknownCommands) {
    Scratch_Dir dir;
    dir.mkdir("data/raw");
    // Four template events: the paced event stream takes two seconds.
    const std::vector<float> means =
        seqsrv_test::write_template_read(dir / "data/raw/read.fast5", 4);
    const int port = free_port();
    ASSERT_GT(port, 0);
    Server server(dir.path(), {"-s", "g", "-p", std::to_string(port)});
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.wait_listening(port)) << server.out() << server.err();

    {  // ls: one record per entry of the working directory, then end of file
        Client c(port);
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(c.send_text("ls"));
        bool eof = false;
        const std::string bytes = seqsrv_test::read_to_eof(c.fd, 10, &eof);
        EXPECT_TRUE(eof);
        std::multiset<std::string> want{".", ".."};
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            want.insert(e.path().filename().string());
        EXPECT_EQ(record_names(bytes), want);
    }
    {  // unknown commands, a line-oriented client's "ls", a message without a command
        Client c(port);
        ASSERT_GE(c.fd, 0);
        for (const std::string& msg : {std::string("foo"), std::string("ls\r\n")}) {
            ASSERT_TRUE(c.send_text(msg));
            const std::string want = "500 " + msg + not_recognized;
            EXPECT_EQ(seqsrv_test::read_bytes(c.fd, want.size(), 10), want);
        }
        ASSERT_TRUE(c.send_text("xx"));
        EXPECT_EQ(seqsrv_test::read_bytes(c.fd, 4 + not_recognized.size(), 10),
                  "500 " + not_recognized);
    }
    {  // the event stream, selected with the 'x'-separated arguments
        Client c(port);
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(c.send_text("startxmesxevent"));
        std::string want;
        for (float m : means)
            want += seqsrv::event_value_text(static_cast<double>(m));
        EXPECT_EQ(seqsrv_test::read_bytes(c.fd, want.size(), 20), want);
        ASSERT_TRUE(c.send_text("stop"));
        bool eof = false;
        EXPECT_EQ(seqsrv_test::read_to_eof(c.fd, 10, &eof), "");
        EXPECT_TRUE(eof);
    }
    {  // random values until stopped
        Client c(port);
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(c.send_text("start"));
        std::string got = seqsrv_test::read_until_count(c.fd, "X\n", 2, 10);
        EXPECT_GE(count(got, "X\n"), 2u);
        ASSERT_TRUE(c.send_text("stop"));
        bool eof = false;
        got += seqsrv_test::read_to_eof(c.fd, 10, &eof);
        EXPECT_TRUE(eof);
        for (std::size_t at = 0, end; (end = got.find("X\n", at)) != std::string::npos;
             at = end + 2) {
            const std::string v = got.substr(at, end - at);
            ASSERT_TRUE(!v.empty() && v.size() <= 2) << v;
            const int r = std::stoi(v);
            EXPECT_TRUE(r >= 0 && r <= 99) << v;
        }
    }

    const int status = server.end(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::string out = server.out();
    EXPECT_EQ(out.rfind("Trellum entering generic server mode\nSeq server TCP port is " +
                            std::to_string(port) +
                            "\nseqsrv> Server is established. Waiting for client...\n",
                        0),
              0u)
        << out;
    for (const char* line :
         {"seqsrv> Client (IP: 127.0.0.1) connected to Seq server.\r\n", "seqsrv> recvd [ls]\n",
          "seqsrv> recvd [foo]\n", "seqsrv> recvd []\n",
          "dedi> start argument chain: [ mes event ]\n\n", "dedi> measured \"event\" data...\n",
          "dedi> start argument chain: [ sim ]\n\n", " killed\n",
          "seqsrv> Client closed connection...\r\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(Trellum_Generic_Server, PortInUseEndsWithStatusOne) {
    Scratch_Dir dir;
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    Server server(dir.path(), {"-s", "g", "-p", std::to_string(port)});
    const int status = server.wait_exit(20);
    close(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(server.out(), "Trellum entering generic server mode\nSeq server TCP port is " +
                                std::to_string(port) + "\n");
    EXPECT_EQ(server.err().rfind("seqsrv> Server binding error\n: ", 0), 0u) << server.err();
}

TEST(Trellum_Generic_Server, PortAboveTheRangeBindsItsLow16Bits) {
    Scratch_Dir dir;
    const int port = free_port();
    ASSERT_GT(port, 0);
    Server server(dir.path(), {"-s", "g", "-p", std::to_string(port + 65536)});
    ASSERT_TRUE(server.wait_listening(port)) << server.out() << server.err();
    Client c(port);
    ASSERT_TRUE(c.send_text("foo"));
    EXPECT_EQ(seqsrv_test::read_bytes(c.fd, 4 + 3 + not_recognized.size(), 10),
              "500 foo" + not_recognized);
    server.end(SIGKILL);
    EXPECT_NE(server.out().find("Seq server TCP port is " + std::to_string(port + 65536) + "\n"),
              std::string::npos);
}

// A generator child streams on after the server has gone, but holds neither the listening
// port nor anything else of the server's; it ends (by SIGPIPE) once its client closes.
TEST(Trellum_Generic_Server, GeneratorOutlivingTheServerKeepsNoPortOpen) {
    // Orphaned grandchildren come back to this process, which collects them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Scratch_Dir dir;
    const int port = free_port();
    ASSERT_GT(port, 0);
    Server server(dir.path(), {"-s", "g", "-p", std::to_string(port)});
    ASSERT_TRUE(server.wait_listening(port)) << server.out() << server.err();
    Client c(port);
    ASSERT_TRUE(c.send_text("start"));
    EXPECT_EQ(count(seqsrv_test::read_until_count(c.fd, "X\n", 1, 10), "X\n"), 1u);
    server.end(SIGKILL);

    EXPECT_EQ(connect_to(port), -1);  // nobody holds the listening socket any more
    EXPECT_GE(count(seqsrv_test::read_until_count(c.fd, "X\n", 1, 10), "X\n"), 1u);
    close(c.fd);
    c.fd = -1;
    // Collect the orphaned generator: it ends by SIGPIPE at its next send.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = -1;
    pid_t reaped = 0;
    while (Clock::now() < deadline) {
        reaped = waitpid(-1, &status, WNOHANG);
        if (reaped != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(reaped, 0) << "the generator did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

}  // namespace
