// The trellum program in generic server mode (-s g), end to end: the built binary runs in a
// scratch working directory with a tiny ./data/raw/, on a port found free just before, and
// real TCP clients talk to it over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// True once `done()` holds, checked every 10 ms for at most `seconds`.
template <typename Pred>
bool eventually(Pred done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A connection whose connect may still be in progress (the server's queue decides), or -1.
int connect_nonblocking(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    return s;
}

// True when the connect of `s` has completed without error.
bool connected(int s) {
    pollfd p{s, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    return poll(&p, 1, 0) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// trellum with `args` in `cwd`, standard output and error to files there. Ended with
// SIGKILL and collected when the object ends, if the test has not ended it.
class Server {
  public:
    Server(const std::string& cwd, const std::vector<std::string>& args,
           const child_process::Limits& limits = {})
        : _cwd(cwd),
          _child(TRELLUM_BIN, args, cwd, Output::file(cwd + "/.stdout"),
                 Output::file(cwd + "/.stderr"), limits) {}
    ~Server() { end(SIGKILL); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool started() const { return _child.started(); }
    pid_t pid() const { return _child.pid(); }
    bool running() const { return _child.pid() > 0 && !_child.ended(); }

    // The server's child processes (generators), collected or not.
    std::vector<seqsrv_test::Proc_Entry> children() const {
        return seqsrv_test::children_of(_child.pid());
    }
    // How many threads the server runs (Linux: /proc/<pid>/status), or 0.
    std::size_t threads() const {
        std::ifstream in("/proc/" + std::to_string(_child.pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Threads:", 0) == 0)
                return std::stoul(line.substr(8));
        return 0;
    }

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
        // Terminal controls go back to their sender as sent, but reach the console as text.
        const std::string controls = "\x1b[2J\x1b]0;owned\x07";
        ASSERT_TRUE(c.send_text(controls));
        const std::string want = "500 " + controls + not_recognized;
        EXPECT_EQ(seqsrv_test::read_bytes(c.fd, want.size(), 10), want);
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
          "seqsrv> recvd [foo]\n", "seqsrv> recvd []\n", "seqsrv> recvd [ls\\x0d\\x0a]\n",
          "seqsrv> recvd [\\x1b[2J\\x1b]0;owned\\x07]\n",
          "dedi> start argument chain: [ mes event ]\n\n", "dedi> measured \"event\" data...\n",
          "dedi> start argument chain: [ sim ]\n\n", " killed\n",
          "seqsrv> Client closed connection...\r\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const char c : out)
        EXPECT_TRUE(c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e))
            << "a raw byte " << static_cast<int>(static_cast<unsigned char>(c))
            << " on the console";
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

// Every way a generator child can end leaves no defunct child of the server behind, and a
// "stop" from a second connection still ends the most recent generator.
TEST(Trellum_Generic_Server, GeneratorChildrenAreCollectedHoweverTheyEnd) {
    Scratch_Dir dir;
    dir.mkdir("data/raw");
    const std::vector<float> means =
        seqsrv_test::write_template_read(dir / "data/raw/read.fast5", 2);
    std::string event_texts;
    for (float m : means)
        event_texts += seqsrv::event_value_text(static_cast<double>(m));
    const int port = free_port();
    ASSERT_GT(port, 0);
    Server server(dir.path(), {"-s", "g", "-p", std::to_string(port)});
    ASSERT_TRUE(server.wait_listening(port)) << server.out() << server.err();

    using Held = std::vector<std::unique_ptr<Client>>;
    auto connect_one = [port](Held& held) -> Client& {
        held.push_back(std::make_unique<Client>(port));
        return *held.back();
    };
    auto one_value = [](const Client& c) {
        return count(seqsrv_test::read_until_count(c.fd, "X\n", 1, 10), "X\n") >= 1;
    };
    struct Case {
        const char* how;
        // Drives the server until its generator has ended or been ended; the connections
        // stay open in `held` until the children are checked.
        std::function<void(Held& held)> run;
    };
    const Case cases[] = {
        {"the client closes its connection",
         [&](Held& held) {
             Client& c = connect_one(held);
             ASSERT_TRUE(c.send_text("start"));
             ASSERT_TRUE(one_value(c));
             held.clear();
         }},
        {"the client resets its connection",
         [&](Held& held) {
             Client& c = connect_one(held);
             ASSERT_TRUE(c.send_text("start"));
             ASSERT_TRUE(one_value(c));
             const linger reset{1, 0};
             ASSERT_EQ(setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
             held.clear();
         }},
        {"an invalid start argument",
         [&](Held& held) {
             const std::size_t before = count(server.out(), "Invalid start argument");
             Client& c = connect_one(held);
             ASSERT_TRUE(c.send_text("startxbogus"));
             ASSERT_TRUE(eventually(
                 [&] { return count(server.out(), "Invalid start argument") > before; }, 10));
         }},
        {"the event generator has sent every value",
         [&](Held& held) {
             Client& c = connect_one(held);
             ASSERT_TRUE(c.send_text("startxmesxevent"));
             EXPECT_EQ(seqsrv_test::read_bytes(c.fd, event_texts.size(), 20), event_texts);
         }},
        {"a second start on the same connection",
         [&](Held& held) {
             Client& c = connect_one(held);
             ASSERT_TRUE(c.send_text("start"));
             ASSERT_TRUE(one_value(c));
             const std::vector<seqsrv_test::Proc_Entry> first = server.children();
             ASSERT_EQ(first.size(), 1u);
             ASSERT_TRUE(c.send_text("start"));
             // The first is ended and collected before the second is forked: from then on
             // the server has one child, and it is not the first.
             ASSERT_TRUE(eventually(
                 [&] {
                     const auto now = server.children();
                     return now.size() == 1 && now[0].pid != first[0].pid;
                 },
                 10));
             EXPECT_NE(server.out().find(std::to_string(first[0].pid) + " killed\n"),
                       std::string::npos);
             ASSERT_TRUE(c.send_text("stop"));
             bool eof = false;
             seqsrv_test::read_to_eof(c.fd, 10, &eof);
             EXPECT_TRUE(eof);
         }},
        {"stop on the same connection",
         [&](Held& held) {
             Client& c = connect_one(held);
             ASSERT_TRUE(c.send_text("start"));
             ASSERT_TRUE(one_value(c));
             ASSERT_TRUE(c.send_text("stop"));
             bool eof = false;
             seqsrv_test::read_to_eof(c.fd, 10, &eof);
             EXPECT_TRUE(eof);
         }},
        {"stop from a second connection",
         [&](Held& held) {
             Client& streaming = connect_one(held);
             ASSERT_TRUE(streaming.send_text("start"));
             ASSERT_TRUE(one_value(streaming));
             const std::vector<seqsrv_test::Proc_Entry> running = server.children();
             ASSERT_EQ(running.size(), 1u);
             Client& control = connect_one(held);
             ASSERT_TRUE(control.send_text("stop"));
             bool eof = false;
             seqsrv_test::read_to_eof(control.fd, 10, &eof);
             EXPECT_TRUE(eof);
             EXPECT_NE(server.out().find(std::to_string(running[0].pid) + " killed\n"),
                       std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Held held;
        c.run(held);
        // The generator has ended: it is collected at once, while its client may still be
        // connected.
        ASSERT_TRUE(eventually([&] { return server.children().empty(); }, 10))
            << server.children().size() << " child(ren), "
            << seqsrv_test::defunct_children_of(server.pid()) << " defunct";
        held.clear();
        ASSERT_TRUE(eventually([&] { return server.children().empty(); }, 10));
    }
    EXPECT_EQ(seqsrv_test::defunct_children_of(server.pid()), 0u);
    EXPECT_TRUE(server.running());
}

// Running out of descriptors costs the clients that cannot be accepted a wait, not the
// server its life: the failure is reported with its reason, queued clients stay queued, a
// listing that cannot open the directory ends alone, and once descriptors are free again the
// next client is served. The limit is the server's own (set in its process).
TEST(Trellum_Generic_Server, KeepsServingWhenDescriptorsRunOut) {
    Scratch_Dir dir;
    const int port = free_port();
    ASSERT_GT(port, 0);
    Server server(dir.path(), {"-s", "g", "-p", std::to_string(port)},
                  child_process::Limits{{{RLIMIT_NOFILE, 32}}, 0, {}});
    ASSERT_TRUE(server.wait_listening(port)) << server.out() << server.err();
    // wait_listening's connection is over: no descriptor comes free from here on unless the
    // test closes one.
    ASSERT_TRUE(eventually(
        [&] { return count(server.out(), "seqsrv> Client closed connection...") == 1; }, 10));

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<Client>(port));
        ASSERT_GE(held.back()->fd, 0);
    }
    const std::string exhausted = "seqsrv> Server can't accept client.: Too many open files\n";
    ASSERT_TRUE(eventually([&] { return server.err().find(exhausted) != std::string::npos; }, 20))
        << server.err();
    // The first client was accepted and is served; its listing cannot open the directory.
    ASSERT_TRUE(held.front()->send_text("ls"));
    bool eof = false;
    EXPECT_EQ(seqsrv_test::read_to_eof(held.front()->fd, 10, &eof), "");
    EXPECT_TRUE(eof);
    EXPECT_NE(server.out().find("dedi> opendir error!\n"), std::string::npos) << server.out();
    // Meanwhile the system queues every further client for the server (a short listen
    // queue would leave their connects hanging).
    std::vector<int> queued;
    struct Close_All {
        std::vector<int>& fds;
        ~Close_All() {
            for (int fd : fds)
                if (fd >= 0)
                    close(fd);
        }
    } close_queued{queued};
    for (int i = 0; i < 100; ++i) {
        queued.push_back(connect_nonblocking(port));
        ASSERT_GE(queued.back(), 0);
    }
    ASSERT_TRUE(eventually(
        [&] {
            for (int q : queued)
                if (!connected(q))
                    return false;
            return true;
        },
        10));
    for (int& q : queued) {
        close(q);
        q = -1;
    }
    held.clear();
    ASSERT_TRUE(server.running()) << server.err();

    Client c(port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(c.send_text("foo"));
    EXPECT_EQ(seqsrv_test::read_bytes(c.fd, 7 + not_recognized.size(), 20),
              "500 foo" + not_recognized);
    EXPECT_TRUE(server.running());
}

// Under a process limit the generator children, collected as they end, leave room for the
// next ones; when a fork does fail, that start does nothing and the server goes on serving.
// The server runs as a user of its own, so that its processes alone count.
TEST(Trellum_Generic_Server, KeepsServingWhenProcessesRunOut) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the process limit is per user: the server needs a user of its own, "
                        "which only root can give it";
    Scratch_Dir dir;
    const int port = free_port();
    ASSERT_GT(port, 0);
    // Room for the main thread, the collector of children, one client's thread and one
    // generator child.
    const uid_t user = 4000000000u + static_cast<uid_t>(getpid());
    Server server(dir.path(), {"-s", "g", "-p", std::to_string(port)},
                  child_process::Limits{{{RLIMIT_NPROC, 4}}, user, {}});
    ASSERT_TRUE(server.wait_listening(port)) << server.out() << server.err();
    // Idle: every connection so far has been served to its end (its thread gone) and no
    // child is left, collected or not.
    std::size_t connections = 1;  // wait_listening's
    auto idle = [&] {
        return count(server.out(), "seqsrv> Client closed connection...") == connections &&
               server.threads() == 2 && server.children().empty();
    };
    ASSERT_TRUE(eventually(idle, 10)) << server.threads();

    // Start, stream ends, leave: many more times than the limit allows processes.
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        {
            Client c(port);
            ++connections;
            ASSERT_TRUE(c.send_text("startxbogus"));
            ASSERT_TRUE(eventually(
                [&] {
                    return count(server.out(), "Invalid start argument") ==
                           static_cast<std::size_t>(i);
                },
                10))
                << server.out();
        }
        ASSERT_TRUE(eventually(idle, 10))
            << server.threads() << " threads, " << server.children().size() << " children";
    }
    EXPECT_EQ(server.out().find("Create new process failed"), std::string::npos);

    // An idle client's thread takes the generator's room: the next start cannot fork.
    Client waiting(port);
    ASSERT_TRUE(eventually([&] { return server.threads() == 3; }, 10));
    Client starting(port);
    ASSERT_TRUE(eventually([&] { return server.threads() == 4; }, 10));
    ASSERT_TRUE(starting.send_text("start"));
    ASSERT_TRUE(eventually(
        [&] {
            return server.out().find(
                       "dedi> Create new process failed: Resource temporarily "
                       "unavailable\n") != std::string::npos;
        },
        10))
        << server.out();
    ASSERT_TRUE(starting.send_text("foo"));
    EXPECT_EQ(seqsrv_test::read_bytes(starting.fd, 7 + not_recognized.size(), 10),
              "500 foo" + not_recognized);
    EXPECT_TRUE(server.children().empty());
    EXPECT_TRUE(server.running());
}

}  // namespace
