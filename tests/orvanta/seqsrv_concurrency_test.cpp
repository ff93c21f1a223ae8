// Two client threads of the TCP server served at once, each on its own socket pair: their
// replies stay apart, their console lines stay whole, and a "stop" on one connection
// collects the generator child that a "start" on the other forked.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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
        seqsrv_test::kill_and_reap(pid);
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

}  // namespace
