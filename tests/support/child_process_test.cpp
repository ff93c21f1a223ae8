// The child-process helper of the end-to-end tests: streams, statuses, and that a collected
// child is never signalled or waited for again (its number may be another process's by then).
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using child_process::Child;
using child_process::Output;

const std::string sh = "/bin/sh";

// Reads until end of file, which on the pipe comes only once the child has closed its write end,
// as when it exits.
std::string read_all(int fd) {
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

TEST(Child_Process, RunsInItsDirectoryWithItsStreamsRedirected) {
    char tmpl[] = "/tmp/trellum_child_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        Child child(sh, {"-c", "pwd; echo oops >&2; exit 3"}, dir, Output::pipe(),
                    Output::file(dir + "/err"));
        ASSERT_TRUE(child.started());
        // Read before waiting, so a child writing to the pipe cannot block on it; the pwd line
        // shows that cwd took effect.
        EXPECT_EQ(read_all(child.output_fd()), dir + "\n");
        int st = -1;
        ASSERT_TRUE(child.wait(20, &st));
        // exit 3 gives WEXITSTATUS 3; on failure the raw status is printed.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
        EXPECT_EQ(child.status(), st);
        std::ifstream err(dir + "/err");
        std::stringstream text;
        text << err.rdbuf();
        EXPECT_EQ(text.str(), "oops\n");
    }
    std::remove((dir + "/err").c_str());
    rmdir(dir.c_str());
}

// A closed stream is no descriptor at all in the child, not one open on nothing.
TEST(Child_Process, StreamsCanStartClosed) {
    // The answer is written only once both have been looked at: a redirection would open one.
    const std::string probe =
        "r=; for n in 1 2; do if [ -e /proc/$$/fd/$n ]; "
        "then r=\"$r$n open \"; else r=\"$r$n closed \"; fi; done; ";
    char tmpl[] = "/tmp/trellum_child_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        Output out, err;
        std::string want;
    };
    // Each case closes one stream and points the other at /dev/null, so the probe should find
    // exactly one descriptor missing.
    for (const Case& c : {Case{Output::closed(), Output::null(), "1 closed 2 open \n"},
                          Case{Output::null(), Output::closed(), "1 open 2 closed \n"}}) {
        // The empty cwd keeps the caller's directory; the answer goes to a file because either
        // stream may be closed.
        Child child(sh, {"-c", probe + "echo \"$r\" >" + dir + "/probe"}, "", c.out, c.err);
        ASSERT_TRUE(child.started());
        int st = -1;
        ASSERT_TRUE(child.wait(20, &st));
        std::ifstream in(dir + "/probe");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.want);
    }
    std::remove((dir + "/probe").c_str());
    rmdir(dir.c_str());
}

TEST(Child_Process, ACollectedChildIsNeverSignalledOrWaitedForAgain) {
    Child child(sh, {"-c", "exit 0"}, "", Output::null(), Output::null());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait(20));
    // The number is cleared as soon as the child is collected, so each call below refuses to act
    // on it.
    EXPECT_EQ(child.pid(), -1);
    EXPECT_FALSE(child.signal(SIGKILL));
    EXPECT_FALSE(child.wait(0));
    // With the number at -1, ended() answers false without looking at any process.
    EXPECT_FALSE(child.ended());
    // This does nothing here, and status() still holds the status from the wait.
    child.kill_and_reap();
    EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0);
}

TEST(Child_Process, RunningChildIsKilledAndCollected) {
    // exec makes the shell become sleep, so the number killed is the sleeping process itself.
    Child child(sh, {"-c", "exec sleep 60"}, "", Output::null(), Output::null());
    ASSERT_TRUE(child.started());
    const pid_t pid = child.pid();
    // A 50 ms wait times out while sleep 60 runs.
    EXPECT_FALSE(child.wait(0.05));
    EXPECT_FALSE(child.ended());
    child.kill_and_reap();
    EXPECT_EQ(child.pid(), -1);
    EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGKILL);
    // After reaping, waitid on the old number no longer finds a child of this process.
    EXPECT_FALSE(child_process::is_uncollected_child(pid));
}

TEST(Child_Process, FailuresToStartShowInTheStatus) {
    struct Case {
        std::string program, cwd;
        int code;
    };
    // 127 comes from a failed execv and 126 from a failed chdir; both count as started because
    // fork succeeded.
    for (const Case& c : {Case{"/nonexistent/program", "", 127}, Case{sh, "/nonexistent", 126}}) {
        Child child(c.program, {}, c.cwd, Output::null(), Output::null());
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait(20));
        EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == c.code)
            << c.program << " in " << c.cwd;
    }
    // An output that cannot be opened starts nothing.
    Child child(sh, {}, "", Output::file("/nonexistent/out"), Output::null());
    // Opening /nonexistent/out fails before fork, so there is no number to signal.
    EXPECT_FALSE(child.started());
    EXPECT_EQ(child.pid(), -1);
    EXPECT_FALSE(child.signal(SIGKILL));
}

}  // namespace
