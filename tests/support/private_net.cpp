#include "private_net.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace private_net {

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

bool fail(std::string* why_not, const std::string& text) {
    if (why_not)
        *why_not = text;
    return false;
}

// A descriptor closed when the object ends.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

bool write_file(const std::string& path, const std::string& text, std::string* err) {
    Fd f{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (f.fd < 0 || write(f.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        *err = "writing " + path + ": " + errno_text(errno);
        return false;
    }
    return true;
}

// A new network namespace starts with its loopback down.
bool loopback_up(std::string* err) {
    Fd s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.fd < 0 || ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) {
        *err = "reading the loopback's flags: " + errno_text(errno);
        return false;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s.fd, SIOCSIFFLAGS, &ifr) != 0) {
        *err = "bringing the loopback up: " + errno_text(errno);
        return false;
    }
    return true;
}

// The user and group ids keep their values inside the new user namespace, so files the
// tests and their children make are owned as before.
bool map_ids(uid_t uid, gid_t gid, std::string* err) {
    // An unprivileged process may write its gid_map only once setgroups is denied; kernels
    // too old to have the file need no such step.
    std::string ignored;
    write_file("/proc/self/setgroups", "deny", &ignored);
    return write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1",
                      err) &&
           write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1",
                      err);
}

struct Listener {
    unsigned long inode;
    unsigned long uid;
};

// The listening sockets on `port` in /proc/net/tcp or /proc/net/tcp6 (this network's).
void listeners(const std::string& table, int port, std::vector<Listener>* out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A")  // 0A: LISTEN
            continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == static_cast<unsigned long>(port))
            out->push_back({inode, uid});
    }
}

// "<command line> (pid N)" of the process `pid`, its short name when the command line is
// empty or cannot be read.
std::string describe_process(const std::string& pid) {
    std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    if (text.empty()) {
        std::ifstream comm("/proc/" + pid + "/comm");
        std::getline(comm, text);
    }
    return (text.empty() ? std::string("a program") : text) + " (pid " + pid + ")";
}

// The processes with a descriptor on one of the sockets `inodes`, described.
std::set<std::string> holders(const std::set<unsigned long>& inodes,
                              std::set<unsigned long>* found) {
    std::set<std::string> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return out;
    while (const dirent* p = readdir(proc)) {
        const std::string pid = p->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (fds == nullptr)
            continue;
        while (const dirent* f = readdir(fds)) {
            char target[64];
            const ssize_t n =
                readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
                out.insert(describe_process(pid));
                found->insert(inode);
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return out;
}

// "user root (id 0)", or "user id N" when the id has no name here.
std::string user_text(unsigned long uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return "user " + std::string(found->pw_name) + " (id " + std::to_string(uid) + ")";
    return "user id " + std::to_string(uid);
}

}  // namespace

bool enter(std::string* why_not) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    std::string err;
    const Fd original{open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
    if (unshare(CLONE_NEWNET) == 0) {
        if (loopback_up(&err))
            return true;
        // Back to the network the process had, so that it is where the caller expects.
        if (original.fd < 0 || setns(original.fd, CLONE_NEWNET) != 0)
            err += ", and returning to the previous network failed: " + errno_text(errno);
        return fail(why_not, "a new network namespace was made but " + err);
    }
    const std::string direct = "unshare(CLONE_NEWNET): " + errno_text(errno);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return fail(why_not, direct + "; with a new user namespace: " + errno_text(errno));
    if (!map_ids(uid, gid, &err) || !loopback_up(&err))
        return fail(why_not, "new user and network namespaces were made but " + err);
    return true;
}

bool port_free(int port) {
    Fd s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int on = 1;
    if (s.fd < 0 || setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
           listen(s.fd, 1) == 0;
}

std::string port_holder(int port) {
    std::vector<Listener> found;
    listeners("/proc/net/tcp", port, &found);
    listeners("/proc/net/tcp6", port, &found);
    if (found.empty())
        return "no program";
    std::set<unsigned long> inodes;
    for (const Listener& l : found)
        inodes.insert(l.inode);
    std::set<unsigned long> seen;
    std::set<std::string> names = holders(inodes, &seen);
    for (const Listener& l : found)
        if (!seen.count(l.inode))
            names.insert("a program of " + user_text(l.uid) + " that this test may not look at");
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace private_net
