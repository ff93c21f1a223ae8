// The private network of the end-to-end tests, and the naming of a port's holder that their
// skip messages rely on.
#include "private_net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A listening TCP socket on a port the system chose, on every address of `family`.
class Listening_Socket {
  public:
    explicit Listening_Socket(int family) {
        _fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr{};
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        addr.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET6) {
            // Dual-stack, as servers that listen on "::" usually are.
            const int off = 0;
            setsockopt(_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(_fd, 4) != 0 || getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        _port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    ~Listening_Socket() { close(); }
    Listening_Socket(const Listening_Socket&) = delete;
    Listening_Socket& operator=(const Listening_Socket&) = delete;

    void close() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    // 0 when the socket could not be made.
    int port() const { return _port; }

  private:
    int _fd = -1;
    int _port = 0;
};

class Port_Holder : public ::testing::TestWithParam<int> {};

TEST_P(Port_Holder, NamesThisProcessWhileItListensAndNoProgramAfter) {
    Listening_Socket listener(GetParam());
    const int port = listener.port();
    ASSERT_NE(port, 0) << "no listening socket";

    EXPECT_FALSE(private_net::port_free(port));
    const std::string holder = private_net::port_holder(port);
    EXPECT_NE(holder.find("private_net_test"), std::string::npos) << holder;
    EXPECT_NE(holder.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << holder;

    listener.close();
    EXPECT_TRUE(private_net::port_free(port));
    EXPECT_EQ(private_net::port_holder(port), "no program");
}

INSTANTIATE_TEST_SUITE_P(Families, Port_Holder, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
                         });

// Run in a child, since entering changes the whole process: a port held in the network the
// test started in is free in the new one, whose loopback carries connections.
TEST(Private_Net, EnteredNetworkIsSeparateWithItsLoopbackUp) {
    Listening_Socket outside(AF_INET);
    ASSERT_NE(outside.port(), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        std::string text;
        int code = 0;
        if (!private_net::enter(&text)) {
            code = 2;
        } else if (!private_net::port_free(outside.port())) {
            code = 1;
            text = "the port held outside is held inside too";
        } else {
            Listening_Socket inside(AF_INET);
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(inside.port()));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (inside.port() == 0 ||
                connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                code = 1;
                text = "no connection over the new loopback";
            }
        }
        if (write(report[1], text.data(), text.size()) < 0)
            code = 1;
        _exit(code);
    }
    ::close(report[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no network of its own here: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace
