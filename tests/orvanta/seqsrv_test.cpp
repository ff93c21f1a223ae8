// The generic TCP command server without a listening socket: message receipt and split,
// the command dispatch, the client thread, the command handlers and the data generators,
// each driven over a socket pair. Engines run with their pause at 0 (or 1 ms where a
// generator would otherwise flood the test's output).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dedi.hpp"
#include "engine_fixtures.hpp"
#include "engine_test_fixture.hpp"
#include "logger.hpp"
#include "seqsrv.hpp"
#include "seqsrv_fixtures.hpp"

namespace {

using engine_test::count;
using seqsrv::Seq_Server;
using seqsrv_test::record_names;
using seqsrv_test::Sock_Pair;
using Engine = iseqlib::Dedi_Model<float>;

const std::string not_recognized = "Command not recognized by server\r\n";

seqsrv::ClientParams client_record(int sockfd) {
    seqsrv::ClientParams cp{};
    cp.sockfd = sockfd;
    return cp;
}

// Sets SIGPIPE to `action` (and unblocks it) for the life of the object.
class Pipe_Signal {
  public:
    explicit Pipe_Signal(void (*action)(int), bool block = false) {
        _old = signal(SIGPIPE, action);
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &s, &_old_mask);
    }
    ~Pipe_Signal() {
        pthread_sigmask(SIG_SETMASK, &_old_mask, nullptr);
        signal(SIGPIPE, _old);
    }

  private:
    void (*_old)(int);
    sigset_t _old_mask;
};

// Runs each test in a scratch working directory with an engine that does not pause; any
// generator child left behind is killed and collected.
class Seq_Test : public engine_test::Engine_Test {
  protected:
    void SetUp() override {
        Engine_Test::SetUp();
        iseqlib::procid = 0;
    }
    void TearDown() override {
        iseqlib::Generator_Children::instance().end_all();
        iseqlib::procid = 0;
        Engine_Test::TearDown();
    }

    // ./data/raw/ holding one read with `count` template events; returns their means.
    std::vector<float> raw_dir_with_read(unsigned count) {
        dir.mkdir("data/raw");
        return seqsrv_test::write_template_read(dir / "data/raw/read.fast5", count);
    }
    static std::string event_texts(const std::vector<float>& means) {
        std::string s;
        for (float m : means)
            s += seqsrv::event_value_text(static_cast<double>(m));
        return s;
    }
};

// ---------------------------------------------------------------------------------------
// Receipt, split and dispatch

class Seq_Server_Message : public Seq_Test {};

TEST_F(Seq_Server_Message, SplitAndDispatchTable) {
    engine_test::write_text(dir / "a", "");
    enum Reply { none_sent, rejected, listing, started };
    struct Case {
        std::string message;
        std::string cmd;
        std::vector<std::string> args;
        Reply reply;
        // The console's "recvd" line shows the command with every byte outside printable
        // ASCII escaped; empty: as the command. The "500 " reply keeps the raw bytes.
        std::string shown = "";
    };
    const std::string long_cmd(256, 'a');  // a whole message without a NUL
    const std::string high_bytes = "\x7f\x80\xff\\";
    const Case cases[] = {
        {"ls", "ls", {}, listing},
        {"lsx", "ls", {}, listing},
        {"xxlsxstop", "ls", {"stop"}, listing},  // "ls" ignores its argument
        {"ls\r\n", "ls\r\n", {}, rejected, "ls\\x0d\\x0a"},
        // A client's terminal controls (clear the screen, set the title, bell) reach the
        // operator's console as text.
        {"\x1b[2J\x1b]0;owned\x07",
         "\x1b[2J\x1b]0;owned\x07",
         {},
         rejected,
         "\\x1b[2J\\x1b]0;owned\\x07"},
        {high_bytes, high_bytes, {}, rejected, "\\x7f\\x80\\xff\\"},
        {"foo", "foo", {}, rejected},
        {"start mes event", "start mes event", {}, rejected},
        {"startxmesxevent", "start", {"mes", "event"}, started},
        {"exit", "e", {"it"}, rejected},
        {std::string("ls\0stop", 7), "ls", {}, listing},
        {long_cmd, long_cmd, {}, rejected},
        {"setxaxb", "set", {"a", "b"}, none_sent},
        // No command at all: answered as the empty command.
        {"x", "", {}, rejected},
        {"xxx", "", {}, rejected},
        {std::string("\0ls", 3), "", {}, rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.message));
        Sock_Pair sp;
        ASSERT_TRUE(sp.ok());
        ASSERT_EQ(write(sp.fd[1], c.message.data(), c.message.size()),
                  static_cast<ssize_t>(c.message.size()));
        char storage[seqsrv::msg_buf_size];
        char* buf = storage;
        std::string cmd = "previous";
        std::vector<std::string> args{"previous"};
        ASSERT_TRUE(Seq_Server::rx_msg_strm(sp.fd[0], &buf, cmd, args));
        EXPECT_EQ(cmd, c.cmd);
        EXPECT_EQ(args, c.args);

        seqsrv::ClientParams cp = client_record(sp.fd[0]);
        testing::internal::CaptureStdout();
        Seq_Server::dispatch_cmd(engine, &cp, cmd, args);
        const pid_t child = iseqlib::procid.exchange(0);
        int status = -1;
        const bool child_done = seqsrv_test::wait_generator(child, 10, &status);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string shown = c.shown.empty() ? c.cmd : c.shown;
        EXPECT_EQ(out.rfind("seqsrv> recvd [" + shown + "]\n", 0), 0u) << out;
        switch (c.reply) {
            case rejected:
                EXPECT_EQ(
                    seqsrv_test::read_bytes(sp.fd[1], 4 + c.cmd.size() + not_recognized.size(), 5),
                    "500 " + c.cmd + not_recognized);
                EXPECT_FALSE(seqsrv_test::readable(sp.fd[1], 20));
                break;
            case listing: {
                bool eof = false;
                const std::string bytes = seqsrv_test::read_to_eof(sp.fd[1], 5, &eof);
                EXPECT_TRUE(eof);
                EXPECT_EQ(record_names(bytes), (std::multiset<std::string>{".", "..", "a"}));
                break;
            }
            case started:
                // No ./data/raw/: the child ends with status 0 and sends nothing.
                ASSERT_GT(child, 0);
                EXPECT_TRUE(child_done);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                EXPECT_NE(out.find("dedi> start argument chain: [ mes event ]\n\n"),
                          std::string::npos);
                EXPECT_FALSE(seqsrv_test::readable(sp.fd[1], 0));
                break;
            case none_sent:
                EXPECT_NE(out.find("\ndedi> set argument chain: [ a b ]\n"), std::string::npos);
                EXPECT_FALSE(seqsrv_test::readable(sp.fd[1], 50));
                break;
        }
    }
}

TEST_F(Seq_Server_Message, OneReceiveTakesAtMost256Bytes) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    const std::string text = std::string(256, 'a') + std::string(40, 'b') + "xls";
    ASSERT_EQ(write(sp.fd[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    char storage[seqsrv::msg_buf_size];
    char* buf = storage;
    std::string cmd;
    std::vector<std::string> args;
    ASSERT_TRUE(Seq_Server::rx_msg_strm(sp.fd[0], &buf, cmd, args));
    EXPECT_EQ(cmd, std::string(256, 'a'));
    ASSERT_TRUE(Seq_Server::rx_msg_strm(sp.fd[0], &buf, cmd, args));
    EXPECT_EQ(cmd, std::string(40, 'b'));
    EXPECT_EQ(args, std::vector<std::string>{"ls"});
    // The command-only form drops the arguments.
    ASSERT_EQ(write(sp.fd[1], "startxmes", 9), 9);
    ASSERT_TRUE(Seq_Server::rx_msg_strm(sp.fd[0], &buf, cmd));
    EXPECT_EQ(cmd, "start");
}

TEST_F(Seq_Server_Message, RxMsgSplitsAtBlanksAndAppends) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    ASSERT_EQ(write(sp.fd[1], "start  mes event", 16), 16);
    char storage[seqsrv::msg_buf_size];
    char* buf = storage;
    std::string cmd;
    std::vector<std::string> args{"kept"};
    ASSERT_TRUE(Seq_Server::rx_msg(sp.fd[0], &buf, cmd, args));
    EXPECT_EQ(cmd, "start");
    EXPECT_EQ(args, (std::vector<std::string>{"kept", "mes", "event"}));
}

TEST_F(Seq_Server_Message, ClosedConnectionEndsTheService) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    sp.close_end(1);
    char storage[seqsrv::msg_buf_size];
    char* buf = storage;
    std::string cmd = "old";
    std::vector<std::string> args;
    testing::internal::CaptureStdout();
    const bool more = Seq_Server::rx_msg_strm(sp.fd[0], &buf, cmd, args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "seqsrv> Client closed connection...\r\n");
    EXPECT_FALSE(more);
    errno = 0;
    EXPECT_EQ(fcntl(sp.fd[0], F_GETFD), -1);  // the socket was closed
    EXPECT_EQ(errno, EBADF);
    sp.fd[0] = -1;
}

TEST_F(Seq_Server_Message, FailedReceiveIsAnEmptyMessage) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);  // not a socket: recv fails
    char storage[seqsrv::msg_buf_size];
    char* buf = storage;
    std::string cmd = "old";
    std::vector<std::string> args{"old"};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Seq_Server::rx_msg_strm(p[0], &buf, cmd, args));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("seqsrv> Recv msg error...: ", 0), 0u) << err;
    EXPECT_EQ(cmd, "");
    EXPECT_TRUE(args.empty());
    close(p[0]);
    close(p[1]);
}

TEST(Seq_Server_Console, PrintableTextEscapesEveryByteOutsidePrintableAscii) {
    struct Case {
        std::string bytes, shown;
    };
    const Case cases[] = {
        {"", ""},
        {"ls", "ls"},
        {" ~!az{}", " ~!az{}"},                        // 0x20 and 0x7e are the printable ends
        {"a\\x41b", "a\\x41b"},                        // a backslash stays itself
        {std::string("\0", 1), "\\x00"},               // from a byte of zero
        {"\x1f\x7f", "\\x1f\\x7f"},                    // just outside either end
        {"\x80\xc3\xa9\xff", "\\x80\\xc3\\xa9\\xff"},  // bytes of UTF-8 and beyond
        {"\t\r\n\x1b[2J", "\\x09\\x0d\\x0a\\x1b[2J"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(seqsrv::printable_text(c.bytes), c.shown) << ::testing::PrintToString(c.bytes);
}

// ---------------------------------------------------------------------------------------
// The client thread

class Seq_Server_Client : public Seq_Test {};

TEST_F(Seq_Server_Client, ServesUntilTheClientClosesThenReleasesItsRecord) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    testing::internal::CaptureStdout();
    {
        // The thread owns the record (and frees it: the leak checker would see it otherwise).
        seqsrv_test::Served_Client client(sp);
        const int c = sp.fd[1];
        struct Exchange {
            std::string send, reply;
        };
        for (const Exchange& e :
             {Exchange{"foo", "500 foo" + not_recognized}, Exchange{"xx", "500 " + not_recognized},
              Exchange{"setxone", ""}, Exchange{"ls\n", "500 ls\n" + not_recognized}}) {
            ASSERT_EQ(write(c, e.send.data(), e.send.size()), static_cast<ssize_t>(e.send.size()));
            if (e.reply.empty())
                EXPECT_FALSE(seqsrv_test::readable(c, 100)) << e.send;
            else
                EXPECT_EQ(seqsrv_test::read_bytes(c, e.reply.size(), 5), e.reply) << e.send;
        }
        ASSERT_EQ(write(c, "stop", 4), 4);  // nothing to stop: only the sending side ends
        bool eof = false;
        EXPECT_EQ(seqsrv_test::read_to_eof(c, 5, &eof), "");
        EXPECT_TRUE(eof);
    }  // the client leaves; the thread ends, closing the server's end
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "seqsrv> recvd [foo]\nseqsrv> recvd []\nseqsrv> recvd [set]\n"
              "\ndedi> set argument chain: [ one ]\nseqsrv> recvd [ls\\x0a]\n"
              "seqsrv> recvd [stop]\nseqsrv> Client closed connection...\r\n");
}

TEST_F(Seq_Server_Client, StartedThreadServesAndOwnsTheRecord) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Seq_Server::start_client_thread<float>(
        new seqsrv::ClientParams(client_record(sp.fd[0])), &attr));
    ASSERT_EQ(write(sp.fd[1], "foo", 3), 3);
    EXPECT_EQ(seqsrv_test::read_bytes(sp.fd[1], 7 + not_recognized.size(), 10),
              "500 foo" + not_recognized);
    sp.close_end(1);
    // The detached thread closes its socket when the client has gone.
    for (int i = 0; i < 500 && fcntl(sp.fd[0], F_GETFD) != -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fcntl(sp.fd[0], F_GETFD), -1);
    sp.fd[0] = -1;
    testing::internal::GetCapturedStdout();
    pthread_attr_destroy(&attr);
}

// A thread that cannot be started (here: a stack larger than the address space) leaves no
// connection open unserved.
TEST_F(Seq_Server_Client, ThreadThatCannotStartClosesTheConnection) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t(1) << 50), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Seq_Server::start_client_thread<float>(
        new seqsrv::ClientParams(client_record(sp.fd[0])), &attr));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("seqsrv> Can't start a thread for the client: ", 0), 0u) << err;
    sp.fd[0] = -1;  // closed
    bool eof = false;
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5, &eof), "");
    EXPECT_TRUE(eof);
    pthread_attr_destroy(&attr);
}

// A send to a client that has gone must not raise SIGPIPE in the server: with the signal's
// default action this test process would end.
TEST_F(Seq_Server_Client, RepliesToAClientThatHasGoneDoNotEndTheServer) {
    Pipe_Signal deflt(SIG_DFL);
    for (const char* cmd : {"foo", "ls", "", "stop"}) {
        Sock_Pair sp;
        ASSERT_TRUE(sp.ok());
        sp.close_end(1);
        seqsrv::ClientParams cp = client_record(sp.fd[0]);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Seq_Server::dispatch_cmd(engine, &cp, cmd, {});
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
    SUCCEED();
}

// ---------------------------------------------------------------------------------------
// Server set-up pieces, on a loopback socket of the test's own

TEST(Seq_Server_Setup, AcceptClientStoresAndPrintsTheAddresses) {
    const int lst = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lst, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst, 5), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    seqsrv::ServerParams sp{};
    sp.sockfd = lst;
    std::snprintf(sp.work_dir, sizeof sp.work_dir, "./");
    Seq_Server server;
    testing::internal::CaptureStdout();
    const int fd = server.accept_client(&sp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "seqsrv> Server IP: 127.0.0.1\n"
              "seqsrv> Client (IP: 127.0.0.1) connected to Seq server.\r\nseqsrv> ");
    EXPECT_STREQ(sp.server_ip, "127.0.0.1");
    ASSERT_GE(fd, 0);

    seqsrv::ClientParams cp;
    std::memset(&cp, 'z', sizeof cp);
    server.init_seq_client(&cp, &sp, fd);
    EXPECT_EQ(cp.sockfd, fd);
    EXPECT_EQ(cp.spare_fd, -1);
    EXPECT_STREQ(cp.server_ip, "127.0.0.1");
    EXPECT_STREQ(cp.spare_text, "");
    EXPECT_STREQ(cp.work_dir, "./");
    EXPECT_STREQ(cp.root_dir, "/");
    EXPECT_STREQ(cp.spare_name, "");
    EXPECT_EQ(cp.spare_id, -1);
    close(fd);
    close(c);
    close(lst);
}

// Only a listening socket that can never accept ends the server; this one was never made to
// listen.
TEST(Seq_Server_Setup_DeathTest, AcceptOnASocketThatCannotAcceptEndsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    seqsrv::ServerParams sp{};
    sp.sockfd = s;
    Seq_Server server;
    EXPECT_EXIT(server.accept_client(&sp), ::testing::ExitedWithCode(1),
                "^seqsrv> Server can't accept client\\.: Invalid argument\n$");
    close(s);
}

// ---------------------------------------------------------------------------------------
// Command handlers

class Command_Handlers : public Seq_Test {};

TEST_F(Command_Handlers, ListSendsOneRecordPerEntryThenEndOfFile) {
    engine_test::write_text(dir / "a", "");
    dir.mkdir("bc");
    const std::string longest(255, 'n');  // with its NUL exactly one record
    engine_test::write_text(dir / longest, "");
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    EXPECT_EQ(engine.manage_LIST(&cp), 0);
    bool eof = false;
    const std::string bytes = seqsrv_test::read_to_eof(sp.fd[1], 5, &eof);
    EXPECT_TRUE(eof);
    ASSERT_EQ(bytes.size(), 5u * 256);
    EXPECT_EQ(record_names(bytes), (std::multiset<std::string>{".", "..", "a", "bc", longest}));
    const std::size_t at = bytes.find(longest);
    ASSERT_EQ(at % 256, 0u);
    EXPECT_EQ(bytes[at + 255], '\0');
}

// A working directory that cannot be listed (here: no descriptor left to open it with) ends
// that client's listing, not the server. Run in a child process, whose descriptor limit is
// lowered, not the test's.
TEST_F(Command_Handlers, ListWithoutADescriptorToOpenTheDirectoryEndsOnlyThatListing) {
    engine_test::write_text(dir / "a", "");
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (dup2(out[1], 1) < 0)
            _exit(3);
        close(out[0]);
        close(out[1]);
        const int lowest_free = open("/dev/null", O_RDONLY);
        rlimit limit{};
        if (lowest_free < 0 || close(lowest_free) != 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(3);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(3);
        seqsrv::ClientParams cp = client_record(sp.fd[0]);
        _exit(engine.manage_LIST(&cp) == 0 ? 0 : 2);
    }
    close(out[1]);
    sp.close_end(0);
    EXPECT_EQ(seqsrv_test::read_to_eof(out[0], 10), "dedi> opendir error!\n");
    close(out[0]);
    int status = -1;
    EXPECT_TRUE(child_process::wait_child(pid, 10, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    bool eof = false;
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5, &eof), "");  // no record, then the end
    EXPECT_TRUE(eof);
}

TEST_F(Command_Handlers, SetEchoesItsArgumentsOnly) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    for (const Case& c : {Case{{}, "\ndedi> set argument chain: [ ]\n"},
                          Case{{"a", "b c"}, "\ndedi> set argument chain: [ a b c ]\n"},
                          // What the client sent is shown, never obeyed, by the console.
                          Case{{"\x1b[2J", "a\tb\r\n"},
                               "\ndedi> set argument chain: [ \\x1b[2J a\\x09b\\x0d\\x0a ]\n"}}) {
        Sock_Pair sp;
        ASSERT_TRUE(sp.ok());
        seqsrv::ClientParams cp = client_record(sp.fd[0]);
        testing::internal::CaptureStdout();
        engine.manage_SET(&cp, c.args);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
        EXPECT_FALSE(seqsrv_test::readable(sp.fd[1], 20));
    }
}

TEST_F(Command_Handlers, StartSimStreamsRandomValuesUntilStopped) {
    engine.delay_us = 1000;  // random values flood without a pause
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    testing::internal::CaptureStdout();
    engine.manage_START(&cp, {"sim", "ignored"});
    const pid_t pid = iseqlib::procid;
    ASSERT_GT(pid, 0);
    const std::string got = seqsrv_test::read_until_count(sp.fd[1], "X\n", 5, 10);
    EXPECT_EQ(engine.manage_STOP(&cp), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iseqlib::procid, 0);
    // Collected by the stop that killed it: no zombie is left.
    EXPECT_FALSE(seqsrv_test::is_uncollected_child(pid));
    EXPECT_EQ(out.rfind("dedi> start argument chain: [ sim ignored ]\n\n", 0), 0u) << out;
    EXPECT_NE(out.find("dedi> In Trellum \"sim\" child process:\n"), std::string::npos);
    EXPECT_NE(out.find(std::to_string(pid) + " killed\n"), std::string::npos);
    std::istringstream values(got);
    std::size_t n = 0;
    for (std::string v; std::getline(values, v) && n < 5; ++n) {
        ASSERT_GE(v.size(), 2u);
        ASSERT_LE(v.size(), 3u);  // one or two digits, then X
        EXPECT_EQ(v.back(), 'X');
        const int r = std::stoi(v);
        EXPECT_TRUE(r >= 0 && r <= 99) << v;
        EXPECT_NE(out.find(std::to_string(r) + " X\r\n"), std::string::npos);
    }
    EXPECT_EQ(n, 5u);
    bool eof = false;
    seqsrv_test::read_to_eof(sp.fd[1], 5, &eof);  // the values sent before the kill, then EOF
    EXPECT_TRUE(eof);
}

TEST_F(Command_Handlers, StopBeforeAnyStartOnlyShutsDown) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine.manage_STOP(&cp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    bool eof = false;
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5, &eof), "");
    EXPECT_TRUE(eof);
}

// A child that ends by itself is collected without any "stop"; a later "stop" signals
// nothing.
TEST_F(Command_Handlers, ChildEndingByItselfIsCollectedAndStopSignalsNothing) {
    const std::vector<float> means = raw_dir_with_read(3);
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    testing::internal::CaptureStdout();
    engine.manage_START(&cp, {"mes", "event"});
    const pid_t pid = iseqlib::procid;
    ASSERT_GT(pid, 0);
    const std::string want = event_texts(means);
    EXPECT_EQ(seqsrv_test::read_bytes(sp.fd[1], want.size(), 20), want);
    int status = -1;
    EXPECT_TRUE(seqsrv_test::wait_generator(pid, 10, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(engine.manage_STOP(&cp), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("killed"), std::string::npos) << out;
    EXPECT_NE(out.find("dedi> In Trellum \"mes\" child process...\n"
                       "dedi> measured \"event\" data...\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(seqsrv_test::is_uncollected_child(pid));
    bool eof = false;
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5, &eof), "");
    EXPECT_TRUE(eof);
}

TEST_F(Command_Handlers, StartMesWithoutSelectorStreamsRawSamples) {
    dir.mkdir("data/raw");
    engine_test::write_raw_reads(dir / "data/raw/r.fast5", {{"R", {100, -10}}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mes"}, {"mes", "r"}, {"mes", "raw", "more"}}) {
        Sock_Pair sp;
        ASSERT_TRUE(sp.ok());
        seqsrv::ClientParams cp = client_record(sp.fd[0]);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();  // the samples' log lines
        engine.manage_START(&cp, args);
        const pid_t pid = iseqlib::procid.exchange(0);
        int status = -1;
        EXPECT_TRUE(seqsrv_test::wait_generator(pid, 10, &status));
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(out.find("dedi> measured \"raw\" data...\n"), std::string::npos) << out;
        sp.close_end(0);
        std::string want;
        for (long long raw : {100LL, -10LL})
            want += seqsrv::event_value_text(static_cast<double>(
                static_cast<float>(((static_cast<float>(raw) + 10) * 1400) / 8192)));
        EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5), want);
    }
}

TEST_F(Command_Handlers, InvalidStartArgumentsEndOnlyTheChild) {
    struct Case {
        std::vector<std::string> args;
        std::string chain;  // the console's argument chain
    };
    for (const Case& c : {Case{{"mes", "RAW"}, "mes RAW "}, Case{{"Sim"}, "Sim "},
                          Case{{"mes", "events"}, "mes events "},
                          Case{{"\x1b]0;owned\x07"}, "\\x1b]0;owned\\x07 "}}) {
        const std::vector<std::string>& args = c.args;
        SCOPED_TRACE(c.chain);
        Sock_Pair sp;
        ASSERT_TRUE(sp.ok());
        seqsrv::ClientParams cp = client_record(sp.fd[0]);
        testing::internal::CaptureStdout();
        engine.manage_START(&cp, args);
        const pid_t pid = iseqlib::procid.exchange(0);
        int status = -1;
        EXPECT_TRUE(seqsrv_test::wait_generator(pid, 10, &status));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_NE(out.find("dedi> Invalid start argument, exiting process...\n"), std::string::npos)
            << out;
        EXPECT_EQ(out.rfind("dedi> start argument chain: [ " + c.chain + "]\n\n", 0), 0u) << out;
        EXPECT_FALSE(seqsrv_test::readable(sp.fd[1], 0));
    }
}

TEST_F(Command_Handlers, StopActsOnTheMostRecentStartOfAnyConnection) {
    engine.delay_us = 1000;
    Sock_Pair first, second, third;
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    seqsrv::ClientParams cp1 = client_record(first.fd[0]), cp2 = client_record(second.fd[0]),
                         cp3 = client_record(third.fd[0]);
    testing::internal::CaptureStdout();
    engine.manage_START(&cp1, {"sim"});
    const pid_t pid1 = iseqlib::procid;
    Engine other;
    other.delay_us = 1000;
    other.manage_START(&cp2, {"sim"});
    const pid_t pid2 = iseqlib::procid;
    ASSERT_GT(pid1, 0);
    ASSERT_GT(pid2, 0);
    // A stop on a third connection (a stop on the first would also shut down the first
    // child's stream, which ends it by SIGPIPE).
    Engine third_engine;
    third_engine.manage_STOP(&cp3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::to_string(pid2) + " killed\n"), std::string::npos);
    EXPECT_FALSE(seqsrv_test::is_uncollected_child(pid2));
    // The first child runs on (its connection's own generator); no later stop reaches it.
    EXPECT_FALSE(seqsrv_test::wait_generator(pid1, 0.1));
    EXPECT_NE(seqsrv_test::read_until_count(first.fd[1], "X\n", 2, 10), "");
    testing::internal::CaptureStdout();
    third_engine.manage_STOP(&cp3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(seqsrv_test::wait_generator(pid1, 0.1));
}

// One connection carries one stream: a second "start" on it ends (and collects) the generator
// of the first before it forks, and leaves other connections' generators running.
TEST_F(Command_Handlers, SecondStartOnAConnectionEndsItsEarlierGeneratorOnly) {
    engine.delay_us = 1000;
    Sock_Pair sp, other_sp;
    ASSERT_TRUE(sp.ok() && other_sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]), other_cp = client_record(other_sp.fd[0]);
    Engine other;
    other.delay_us = 1000;
    testing::internal::CaptureStdout();
    other.manage_START(&other_cp, {"sim"});
    const pid_t other_pid = iseqlib::procid;
    engine.manage_START(&cp, {"sim"});
    const pid_t first = iseqlib::procid;
    EXPECT_NE(seqsrv_test::read_until_count(sp.fd[1], "X\n", 1, 10), "");
    engine.manage_START(&cp, {"sim"});
    const pid_t second = iseqlib::procid;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GT(other_pid, 0);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(seqsrv_test::wait_generator(first, 0));  // gone before the second began
    EXPECT_FALSE(seqsrv_test::is_uncollected_child(first));
    EXPECT_NE(out.find("\n" + std::to_string(first) + " killed\n"), std::string::npos) << out;
    EXPECT_FALSE(seqsrv_test::wait_generator(second, 0.1));   // runs
    EXPECT_FALSE(seqsrv_test::wait_generator(other_pid, 0));  // runs on
    EXPECT_EQ(iseqlib::Generator_Children::instance().registered(), 2u);
    EXPECT_NE(seqsrv_test::read_until_count(other_sp.fd[1], "X\n", 2, 10), "");
}

// "stop" signals only a generator child that the server forked and has not collected: a
// number that names any other process (as a collected child's number may, once reused) is
// left alone.
TEST_F(Command_Handlers, StopNeverSignalsAProcessThatIsNotARunningGenerator) {
    seqsrv_test::Bystander bystander;
    ASSERT_GE(bystander.pid(), 0);
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    iseqlib::procid = bystander.pid();
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine.manage_STOP(&cp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(child_process::child_ended(bystander.pid(), 0.2));
    const int status = bystander.end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The server ignores and blocks SIGPIPE; its generator child must still end when its
// client goes away.
TEST_F(Command_Handlers, GeneratorChildEndsWhenItsClientHasGone) {
    Pipe_Signal server_like(SIG_IGN, true);
    engine.delay_us = 1000;
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    testing::internal::CaptureStdout();
    engine.manage_START(&cp, {"sim"});
    const pid_t pid = iseqlib::procid.exchange(0);
    ASSERT_GT(pid, 0);
    EXPECT_NE(seqsrv_test::read_until_count(sp.fd[1], "X\n", 1, 10), "");
    sp.close_end(1);
    int status = -1;
    const bool ended = seqsrv_test::wait_generator(pid, 10, &status);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

// A child holds no descriptor but the standard ones and its client's socket: closing
// another connection in the server really closes it.
TEST_F(Command_Handlers, GeneratorChildHoldsOnlyItsClientsSocket) {
    engine.delay_us = 1000;
    Sock_Pair sp, other;
    ASSERT_TRUE(sp.ok() && other.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    testing::internal::CaptureStdout();
    engine.manage_START(&cp, {"sim"});
    ASSERT_GT(iseqlib::procid, 0);
    other.close_end(0);
    bool eof = false;
    seqsrv_test::read_to_eof(other.fd[1], 5, &eof);
    EXPECT_TRUE(eof);
    engine.manage_STOP(&cp);
    testing::internal::GetCapturedStdout();
}

// While set, every fork of this process first puts a text (no line end, so that it stays in
// the buffer however standard output is buffered) in standard output's buffer, as another
// client thread of the server may do at the moment a generator is forked.
std::atomic<bool> write_while_forking{false};
const char* const written_while_forking = "seqsrv> written by another thread";
void write_unflushed() {
    if (write_while_forking)
        std::fputs(written_while_forking, stdout);
}

// What other threads had buffered for standard output when the child was forked is theirs
// to write: the child does not write it a second time.
TEST_F(Command_Handlers, OutputBufferedByAnotherThreadAtTheForkIsWrittenOnce) {
    static const int registered = pthread_atfork(write_unflushed, nullptr, nullptr);
    ASSERT_EQ(registered, 0);
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    testing::internal::CaptureStdout();
    write_while_forking = true;
    engine.manage_START(&cp, {"bogus"});
    write_while_forking = false;
    const pid_t pid = iseqlib::procid.exchange(0);
    EXPECT_TRUE(seqsrv_test::wait_generator(pid, 10));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, written_while_forking), 1u) << out;
    EXPECT_EQ(count(out, "dedi> Invalid start argument, exiting process...\n"), 1u) << out;
}

// ---------------------------------------------------------------------------------------
// Generators, run in the test process

class Generators : public Seq_Test {};

TEST_F(Generators, DatGenStreamsTheTemplateMeans) {
    const std::vector<float> means = raw_dir_with_read(4);
    engine_test::write_raw_reads(dir / "data/raw/raw_only.fast5", {{"R", {1, 2}}});
    engine_test::write_text(dir / "data/raw/notes.txt", "text\n");
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    testing::internal::CaptureStdout();
    engine.dat_gen(sp.fd[0]);
    const std::string out = testing::internal::GetCapturedStdout();
    sp.close_end(0);
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5), event_texts(means));
    std::string want_out = "dedi> Executing dat_gen...\ndedi> Looking for fast5 files...\n";
    for (float m : means)
        want_out += engine_test::float_text(m) + "\n";
    EXPECT_EQ(out, want_out);
}

TEST_F(Generators, DatGenSendsNothingWithoutEventDetectionData) {
    dir.mkdir("data/raw");
    engine_test::write_raw_reads(dir / "data/raw/raw_only.fast5", {{"R", {1, 2}}});
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    testing::internal::CaptureStdout();
    engine.dat_gen(sp.fd[0]);
    // And as the child of a "start": it ends by itself, with status 0.
    engine.manage_START(&cp, {"mes", "ev"});
    const pid_t pid = iseqlib::procid.exchange(0);
    int status = -1;
    EXPECT_TRUE(seqsrv_test::wait_generator(pid, 10, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    testing::internal::GetCapturedStdout();
    sp.close_end(0);
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5), "");
}

TEST_F(Generators, DatGenSkipsAFileItCannotLoad) {
    const std::vector<float> means = raw_dir_with_read(2);
    fast5_writer::Fast5_Layout broken;
    broken.event_detection = fast5_writer::Event_Detection{};  // a group without Events
    fast5_writer::write_fast5(dir / "data/raw/broken.fast5", broken);
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    testing::internal::CaptureStdout();
    engine.dat_gen(sp.fd[0]);
    const std::string out = testing::internal::GetCapturedStdout();
    sp.close_end(0);
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5), event_texts(means));
    EXPECT_EQ(count(out, "hdf5 error: "), 1u) << out;
}

TEST_F(Generators, WithoutInputDirectoryNothingIsSentAndTheChildEndsWithStatusZero) {
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engine.dat_gen(sp.fd[0]);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Sorry, I don't know how to handle individual fast5 files yet!"),
              std::string::npos);
    seqsrv::ClientParams cp = client_record(sp.fd[0]);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mes", "event"}, {"mes", "raw"}}) {
        engine.manage_START(&cp, args);
        const pid_t pid = iseqlib::procid.exchange(0);
        int status = -1;
        EXPECT_TRUE(seqsrv_test::wait_generator(pid, 10, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "dedi> Looking for fast5 files...\n"), 3u) << out;
    sp.close_end(0);
    EXPECT_EQ(seqsrv_test::read_to_eof(sp.fd[1], 5), "");
}

// With SIGPIPE ignored (as in the server), mod_gen ends at the first failed send instead of
// pacing values into a dead connection for ever. Run in a child so that a hang is bounded.
TEST_F(Generators, ModGenEndsWhenItsClientHasGone) {
    engine.delay_us = 1000;
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(sp.fd[1]);
        signal(SIGPIPE, SIG_IGN);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        engine.mod_gen(sp.fd[0]);
        _exit(0);
    }
    sp.close_end(0);
    const std::string got = seqsrv_test::read_until_count(sp.fd[1], "X\n", 3, 10);
    EXPECT_GE(count(got, "X\n"), 3u);
    sp.close_end(1);
    int status = -1;
    const bool ended = child_process::wait_child(pid, 10, &status);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!ended)
        child_process::kill_and_reap(pid);
}

// The raw stream to a client that has gone stops at the first failed send, instead of one
// error line per remaining sample.
TEST_F(Generators, RawOutputToAClientThatHasGoneStopsAtTheFirstFailedSend) {
    Pipe_Signal ignored(SIG_IGN);
    std::vector<long long> samples(200, 5);
    engine_test::write_raw_reads(dir / "r.fast5", {{"R", samples}});
    std::list<std::string> files{dir / "r.fast5"};
    Sock_Pair sp;
    ASSERT_TRUE(sp.ok());
    sp.close_end(1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engine.raw_op(files, sp.fd[0]);
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(err, "seqsrv> Send msg error..."), 1u);
}

}  // namespace
