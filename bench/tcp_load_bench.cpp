// Load on the generic TCP server: many clients at once against `trellum -s g`.
//
//   tcp_load_bench TRELLUM [CLIENTS] [DEADLINE_S]      (defaults: 1000 clients, 60 s)
//
// Starts TRELLUM -s g on a free loopback port in a scratch working directory (its console to
// files there), waits until it is idle, then releases CLIENTS threads at the same moment.
// Each connects and sends an unknown command, whose "500 " reply it reads whole; then, by
// its number modulo 3:
//   0  "ls", and reads whole 256-byte records up to the end of the data;
//   1  "start", reads one random value and leaves;
//   2  "start", reads one random value, then "stop" (sent once every client has had its
//      first value, since "stop" ends the most recent generator of any connection), and
//      reads up to the end of the data.
// A client is served when every step gave what the protocol promises before DEADLINE_S
// seconds from the release. Meanwhile the server's threads, descriptors, children (defunct
// ones apart) and resident memory are sampled every 50 ms from /proc (Linux).
//
// Reports the clients served, the time from the release to the last client's end, and the
// server's figures before, at their peak and after: "after" is taken once the threads,
// descriptors and children are back to where they were before (or 30 s have passed), and
// the time that took. The exit status is 0 when every client was served and the server came
// back to its figures from before with no defunct child.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const std::string not_recognized = "Command not recognized by server\r\n";

// The server's figures at one moment.
struct Figures {
    long threads = 0;
    long descriptors = 0;
    long children = 0;  // running generators
    long defunct = 0;   // children that have ended and not been collected
    long rss_kb = 0;

    void raise_to(const Figures& f) {
        threads = std::max(threads, f.threads);
        descriptors = std::max(descriptors, f.descriptors);
        children = std::max(children, f.children);
        defunct = std::max(defunct, f.defunct);
        rss_kb = std::max(rss_kb, f.rss_kb);
    }
};

Figures figures_of(pid_t pid) {
    Figures f;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            f.threads = std::stol(line.substr(8));
        else if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kb = std::stol(line.substr(6));
    }
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            f.descriptors += e->d_name[0] != '.';
        closedir(d);
    }
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string stat;
            std::getline(in, stat);
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 1));
            char state = 0;
            long ppid = 0;
            if (rest >> state >> ppid && ppid == pid)
                (state == 'Z' ? f.defunct : f.children) += 1;
        }
        closedir(d);
    }
    return f;
}

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

// A connected loopback socket, or -1 (the connect is retried until `deadline`).
int connect_to(int port, Clock::time_point deadline) {
    for (;;) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{1, 0};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return s;
        close(s);
        if (Clock::now() >= deadline)
            return -1;
    }
}

bool send_all(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until `done(got)` holds, the end of the data (`*eof`), an error or the deadline.
template <typename Done>
std::string read_until(int fd, Clock::time_point deadline, Done done, bool* eof = nullptr) {
    std::string got;
    if (eof)
        *eof = false;
    char buf[4096];
    while (!done(got)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (eof)
                *eof = n == 0;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The release of all clients, and the point after which the "stop" clients may stop.
struct Start_Line {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int firsts_left = 0;  // clients that have not yet had (or failed) their first value

    void wait_release() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return released; });
    }
    void first_done() {
        std::lock_guard<std::mutex> lock(m);
        if (--firsts_left == 0)
            cv.notify_all();
    }
    void wait_firsts(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_until(lock, deadline, [&] { return firsts_left == 0; });
    }
};

// One client's run; true when it was served.
bool run_client(int i, int port, Start_Line& line, const Clock::time_point& deadline) {
    const int kind = i % 3;
    bool first_reported = kind == 0;
    auto report_first = [&] {
        if (!first_reported)
            line.first_done();
        first_reported = true;
    };
    const int fd = connect_to(port, deadline);
    bool ok = fd >= 0;
    if (ok) {
        const std::string cmd = "load" + std::to_string(i);
        const std::string want = "500 " + cmd + not_recognized;
        ok = send_all(fd, cmd) && read_until(fd, deadline, [&](const std::string& g) {
                                      return g.size() >= want.size();
                                  }) == want;
    }
    if (ok && kind == 0) {
        bool eof = false;
        const std::string records =
            send_all(fd, "ls") ? read_until(
                                     fd, deadline, [](const std::string&) { return false; }, &eof)
                               : std::string();
        ok = eof && !records.empty() && records.size() % 256 == 0;
    } else if (ok) {
        const std::string value = send_all(fd, "start")
                                      ? read_until(fd, deadline,
                                                   [](const std::string& g) {
                                                       return g.find("X\n") != std::string::npos;
                                                   })
                                      : std::string();
        ok = value.find("X\n") != std::string::npos;
        report_first();
        if (ok && kind == 2) {
            line.wait_firsts(deadline);
            bool eof = false;
            ok = send_all(fd, "stop");
            read_until(
                fd, deadline, [](const std::string&) { return false; }, &eof);
            ok = ok && eof;
        }
    }
    report_first();
    if (fd >= 0)
        close(fd);
    return ok;
}

void print_row(const char* name, const Figures& f) {
    std::printf("| %-6s | %7ld | %11ld | %10ld | %7ld | %8.1f |\n", name, f.threads, f.descriptors,
                f.children, f.defunct, static_cast<double>(f.rss_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TRELLUM [CLIENTS] [DEADLINE_S]\n", argv[0]);
        return 2;
    }
    const std::string trellum = std::filesystem::absolute(argv[1]);
    const int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int deadline_s = argc > 3 ? std::atoi(argv[3]) : 60;
    signal(SIGPIPE, SIG_IGN);

    // Every client holds a descriptor here and one in the server.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(clients) + 100)
        std::fprintf(stderr, "warning: only %lu descriptors for %d clients\n",
                     static_cast<unsigned long>(files.rlim_cur), clients);

    std::string dir = (std::filesystem::temp_directory_path() / "trellum-load-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const int port = free_port();
    const pid_t server = fork();
    if (server == 0) {
        const int out = open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((dir + "/.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        close(out);
        close(err);
        const std::string p = std::to_string(port);
        execl(trellum.c_str(), trellum.c_str(), "-s", "g", "-p", p.c_str(), nullptr);
        _exit(127);
    }
    // Listening, and idle again after the probe.
    const int probe = connect_to(port, Clock::now() + std::chrono::seconds(20));
    if (probe < 0) {
        std::fprintf(stderr, "the server did not start listening\n");
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return 2;
    }
    close(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Figures before = figures_of(server);

    std::atomic<bool> sampling{true};
    Figures peak = before;
    std::thread sampler([&] {
        while (sampling) {
            peak.raise_to(figures_of(server));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    Start_Line line;
    line.firsts_left = clients - (clients + 2) / 3;  // kinds 1 and 2
    std::vector<char> served(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    Clock::time_point released, deadline, last_end;
    std::mutex end_m;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            line.wait_release();
            served[static_cast<std::size_t>(i)] = run_client(i, port, line, deadline);
            std::lock_guard<std::mutex> lock(end_m);
            last_end = std::max(last_end, Clock::now());
        });
    }
    {
        std::lock_guard<std::mutex> lock(line.m);
        released = Clock::now();
        deadline = released + std::chrono::seconds(deadline_s);
        line.released = true;
    }
    line.cv.notify_all();
    for (std::thread& t : threads)
        t.join();
    const double run_s = std::chrono::duration<double>(last_end - released).count();

    // Back to where it was: threads, descriptors, no child.
    const Clock::time_point done = Clock::now();
    Figures after = figures_of(server);
    while ((after.threads != before.threads || after.descriptors != before.descriptors ||
            after.children != 0 || after.defunct != 0) &&
           Clock::now() - done < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = figures_of(server);
    }
    const double settle_s = std::chrono::duration<double>(Clock::now() - done).count();
    sampling = false;
    sampler.join();

    int counts[3] = {0, 0, 0}, served_counts[3] = {0, 0, 0}, total = 0;
    for (int i = 0; i < clients; ++i) {
        counts[i % 3] += 1;
        served_counts[i % 3] += served[static_cast<std::size_t>(i)];
        total += served[static_cast<std::size_t>(i)];
    }
    const bool alive = waitpid(server, nullptr, WNOHANG) == 0;
    std::printf(
        "clients: %d at once (unknown command, then: ls %d, start + one value %d, "
        "start + stop %d)\n",
        clients, counts[0], counts[1], counts[2]);
    std::printf("served:  %d of %d (ls %d, start + one value %d, start + stop %d) in %.2f s\n",
                total, clients, served_counts[0], served_counts[1], served_counts[2], run_s);
    std::printf("server:  %s; back to its figures from before %.2f s after the last client\n\n",
                alive ? "running" : "ENDED", settle_s);
    std::printf("| server | threads | descriptors | generators | defunct | RSS (MB) |\n");
    std::printf("|---|---|---|---|---|---|\n");
    print_row("before", before);
    print_row("peak", peak);
    print_row("after", after);

    if (alive) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    const bool back = after.threads == before.threads && after.descriptors == before.descriptors &&
                      after.children == 0 && after.defunct == 0;
    return total == clients && back && alive ? 0 : 1;
}
