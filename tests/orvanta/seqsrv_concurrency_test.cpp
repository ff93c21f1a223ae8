// Two client threads of the TCP server served at once, each on its own socket pair: their
// replies stay apart, their console lines stay whole, and a "stop" on one connection
// collects the generator child that a "start" on the other forked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dedi.hpp"
#include "engine_fixtures.hpp"
#include "logger.hpp"
#include "seqsrv.hpp"
#include "seqsrv_fixtures.hpp"

namespace {

using engine_test::count;
using seqsrv_test::Served_Client;
using seqsrv_test::Sock_Pair;

const std::string not_recognized = "Command not recognized by server\r\n";

TEST(Seq_Server_Concurrency, TwoClientsServedAtOnce) {
    engine_test::Scratch_Dir dir;
    dir.mkdir("data/raw");  // empty: an event generator ends at once, sending nothing
    engine_test::Working_Dir cwd(dir.path());
    iseqlib::procid = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();  // the children's log lines
    constexpr int rounds = 200;
    {
        Sock_Pair a, b;
        ASSERT_TRUE(a.ok() && b.ok());
        Served_Client serve_a(a), serve_b(b);
        auto drive = [](int fd, const std::string& word, bool* ok) {
            *ok = true;
            for (int i = 0; i < rounds && *ok; ++i) {
                const std::string cmd = word + std::to_string(i);
                const std::string want = "500 " + cmd + not_recognized;
                *ok = write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size()) &&
                      seqsrv_test::read_bytes(fd, want.size(), 10) == want;
            }
        };
        bool ok_a = false, ok_b = false;
        std::thread drive_a(drive, a.fd[1], "foo", &ok_a), drive_b(drive, b.fd[1], "bar", &ok_b);
        drive_a.join();
        drive_b.join();
        EXPECT_TRUE(ok_a);
        EXPECT_TRUE(ok_b);

        ASSERT_EQ(write(a.fd[1], "startxmesxevent", 15), 15);
        pid_t pid = 0;
        for (int i = 0; i < 1000 && (pid = iseqlib::procid) <= 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(pid, 0);
        ASSERT_EQ(write(b.fd[1], "stop", 4), 4);
        bool eof = false;
        EXPECT_EQ(seqsrv_test::read_to_eof(b.fd[1], 10, &eof), "");
        EXPECT_TRUE(eof);
        // The stop on the other connection collected the child (killed or ended by itself).
        EXPECT_EQ(iseqlib::procid, 0);
        EXPECT_FALSE(seqsrv_test::is_uncollected_child(pid));
        EXPECT_EQ(iseqlib::Generator_Children::instance().registered(), 0u);
    }
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "seqsrv> recvd [foo"), static_cast<std::size_t>(rounds));
    EXPECT_EQ(count(out, "seqsrv> recvd [bar"), static_cast<std::size_t>(rounds));
    EXPECT_EQ(count(out, "seqsrv> recvd [start]\n"), 1u);
    EXPECT_EQ(count(out, "seqsrv> recvd [stop]\n"), 1u);
    EXPECT_EQ(count(out, "seqsrv> Client closed connection...\r\n"), 2u);
    // Each console line is written whole.
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        if (line.rfind("seqsrv> recvd [", 0) == 0) {
            EXPECT_EQ(line.back(), ']') << line;
        }
    }
}

// Starts (superseding each other), children that end by themselves and stops from every
// connection, all at once: every generator child is collected, and no signal reaches a
// process that is not a running generator (a bystander child of the test lives on).
TEST(Seq_Server_Concurrency, StartsAndStopsOnManyConnectionsCollectEveryChild) {
    engine_test::Scratch_Dir dir;
    dir.mkdir("data/raw");  // empty: an event generator ends at once
    engine_test::Working_Dir cwd(dir.path());
    seqsrv_test::Bystander bystander;
    ASSERT_GE(bystander.pid(), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    constexpr int connections = 4, rounds = 12;
    {
        std::vector<std::thread> clients;
        for (int c = 0; c < connections; ++c) {
            clients.emplace_back([c] {
                Sock_Pair sp;
                if (!sp.ok())
                    return;
                seqsrv::ClientParams cp{};
                cp.sockfd = sp.fd[0];
                iseqlib::Dedi_Model<float> engine;
                engine.delay_us = 1000;
                for (int i = 0; i < rounds; ++i) {
                    switch ((i + c) % 4) {
                        case 0:
                            engine.manage_START(&cp, {"sim"});
                            break;
                        case 1:
                            engine.manage_START(&cp, {"mes", "event"});
                            break;
                        case 2:
                            engine.manage_START(&cp, {"bogus"});
                            break;
                        default:
                            engine.manage_STOP(&cp);
                            break;
                    }
                }
            });
        }
        for (std::thread& t : clients)
            t.join();
    }
    iseqlib::Generator_Children::instance().end_all();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(iseqlib::Generator_Children::instance().registered(), 0u);
    const std::vector<seqsrv_test::Proc_Entry> left = seqsrv_test::children_of(getpid());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].pid, bystander.pid());
    EXPECT_NE(left[0].state, 'Z');
    const int status = bystander.end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    iseqlib::procid = 0;
}

}  // namespace
