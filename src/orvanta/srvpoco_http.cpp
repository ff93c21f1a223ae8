#include "srvpoco_http.hpp"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace srvpoco {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Status = Poco::Net::HTTPResponse::HTTPStatus;

// --- Socket input and output with deadlines ---------------------------------------------------
//
// On the raw descriptor, never blocking past the caller's time: Poco's socket calls take a
// timeout per call, which a client sending a byte at a time restarts for ever.

// Milliseconds from now until `until` for poll(2), rounded up; 0 once it has passed.
int ms_until(Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits until `fd` is ready for `events` or `until` has passed; true when ready. An error or
// hang-up also counts as ready: the call that follows reports it.
bool wait_until(int fd, short events, Clock::time_point until) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, ms_until(until));
        if (n > 0)
            return true;
        if (n == 0) {
            if (Clock::now() >= until)
                return false;
            continue;
        }
        if (errno != EINTR)
            return true;
    }
}

enum class Got { data, eof, timeout, failed };

// The most one receive takes.
constexpr std::size_t receive_bytes = 16384;

// Appends what the client has sent to `in`, at most `most` bytes, waiting for it until `until`.
Got receive(int fd, std::string& in, Clock::time_point until, std::size_t most = receive_bytes) {
    char buffer[receive_bytes];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
        if (n > 0) {
            in.append(buffer, static_cast<std::size_t>(n));
            return Got::data;
        }
        if (n == 0)
            return Got::eof;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Got::failed;
        if (!wait_until(fd, POLLIN, until))
            return Got::timeout;
    }
}

// How long a connection thread waits for its client at a time, so that a stop, or another
// connection waiting for a thread, is noticed soon.
constexpr milliseconds slice{50};

// Appends what the client sends within the socket's receive timeout (SO_RCVTIMEO) to `in`, in
// one blocking receive; Got::timeout when nothing came.
Got receive_slice(int fd, std::string& in) {
    char buffer[receive_bytes];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        in.append(buffer, static_cast<std::size_t>(n));
        return Got::data;
    }
    if (n == 0)
        return Got::eof;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Got::timeout : Got::failed;
}

// Sends all of `data` by `until`; false when the client is gone or did not take it in time.
bool send_all(int fd, const std::string& data, Clock::time_point until) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until(fd, POLLOUT, until))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Starts `f` on a thread that never takes the termination signals: the application waits for
// them on its main thread, and a thread that did not block them would be killed by one.
template <class F>
std::thread thread_without_signals(F f) {
    sigset_t blocked;
    sigset_t old;
    sigemptyset(&blocked);
    for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
        sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    try {
        std::thread thread(std::move(f));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

// --- Closing after a reply ----------------------------------------------------------------------

// Holds connections whose last reply has been sent and whose sending side is shut, reading and
// dropping what their clients still send until each client closes or its time is up. Closing
// with unread input would reset the connection, and a reset can destroy the reply before the
// client has read it. One thread for all of them. It works on descriptors of its own (dup), so
// that the connection's socket object closes its own one whenever it likes. It holds at most
// the descriptors that the acceptor gives it (set_capacity), so that the connections it keeps
// never take those that the requests being answered need: beyond that, a connection is closed
// at once.
class Lingerer {
  public:
    explicit Lingerer(milliseconds linger)
        : _linger(linger), _thread(thread_without_signals([this] { run(); })) {}
    ~Lingerer() { finish(Clock::now()); }
    Lingerer(const Lingerer&) = delete;
    Lingerer& operator=(const Lingerer&) = delete;

    // Takes over `socket` after its last reply. Any thread.
    void add(const Poco::Net::StreamSocket& socket) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_finishing || _holding >= _capacity)
                return;  // the connection closes with its socket
        }
        const int fd = ::dup(socket.impl()->sockfd());
        if (fd < 0)
            return;  // no descriptor left: the connection just closes
        add(fd);
    }

    // The same for a descriptor of the caller's, which it takes.
    void add(int fd) {
        if (::shutdown(fd, SHUT_WR) != 0) {
            ::close(fd);  // not connected any more: nothing to wait for
            return;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        if (_finishing || _holding >= _capacity) {
            ::close(fd);
            return;
        }
        try {
            _incoming.push_back({fd, Clock::now() + _linger});
        } catch (const std::exception&) {
            ::close(fd);  // no memory to keep it: it closes at once
            return;
        }
        ++_holding;
    }

    // How many descriptors it may hold from now on; those it holds beyond are not closed early.
    // Any thread.
    void set_capacity(std::size_t capacity) {
        std::lock_guard<std::mutex> lock(_mutex);
        _capacity = capacity;
    }

    // How many it holds. Any thread.
    std::size_t holding() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _holding;
    }

    // Closes every connection held by `by` at the latest and ends the thread; later ones are
    // closed at once. Once, from one thread.
    void finish(Clock::time_point by) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_finishing)
                return;
            _finishing = true;
            _finish_by = by;
        }
        _thread.join();
    }

  private:
    struct Held {
        int fd;
        Clock::time_point until;
    };

    void run() {
        std::vector<Held> held;
        std::vector<pollfd> fds;
        char sink[16384];
        for (std::size_t closed = 0;; closed = 0) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                held.insert(held.end(), _incoming.begin(), _incoming.end());
                _incoming.clear();
                if (_finishing && (held.empty() || Clock::now() >= _finish_by))
                    break;
            }
            fds.clear();
            for (const auto& h : held)
                fds.push_back({h.fd, POLLIN, 0});
            // Short, so that newly added connections and finish() are seen soon.
            ::poll(fds.data(), fds.size(), 20);

            const Clock::time_point now = Clock::now();
            std::size_t kept = 0;
            for (std::size_t i = 0; i < held.size(); ++i) {
                bool done = now >= held[i].until;
                if (!done && fds[i].revents != 0) {
                    for (int reads = 0; reads < 8; ++reads) {
                        const ssize_t n = ::recv(held[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                        if (n > 0)
                            continue;
                        done =
                            n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                        break;
                    }
                }
                if (done) {
                    ::close(held[i].fd);
                    ++closed;
                } else {
                    held[kept++] = held[i];
                }
            }
            held.resize(kept);
            if (closed > 0) {
                std::lock_guard<std::mutex> lock(_mutex);
                _holding -= closed;
            }
        }
        for (const auto& h : held)
            ::close(h.fd);
    }

    const milliseconds _linger;
    std::mutex _mutex;
    std::size_t _capacity = 0;
    std::vector<Held> _incoming;
    std::size_t _holding = 0;  // descriptors in _incoming and in run()'s list
    bool _finishing = false;
    Clock::time_point _finish_by;
    std::thread _thread;  // last: starts once the rest is built
};

// A complete reply that ends its connection: status line, date (unless `dated` is false),
// "Connection: close", and the error text as a JSON object, or no body where `message` is
// empty (the library's own error replies, for a request without a handler or whose handler
// failed, have none).
std::string closing_reply(Status status, const std::string& message, bool dated = true) {
    Poco::Net::HTTPResponse response(Poco::Net::HTTPMessage::HTTP_1_1, status);
    if (dated)
        response.setDate(Poco::Timestamp());
    response.setKeepAlive(false);
    std::string body;
    if (!message.empty()) {
        body = "{\"error\":\"" + message + "\"}";  // our own texts: nothing to escape
        response.setContentType("application/json");
    }
    if (status == Status::HTTP_SERVICE_UNAVAILABLE)
        response.set("Retry-After", "1");
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    std::ostringstream out;
    response.write(out);
    out << body;
    return out.str();
}

const std::string shutting_down_text = "Server shutting down";
const std::string busy_text = "Server busy";
const std::string timeout_text = "Request not received in time";

// The refusals the acceptor sends, made once: under a burst it sends one per connection. Without
// a date, which a 5xx reply may leave out.
const std::string& busy_reply() {
    static const std::string reply =
        closing_reply(Status::HTTP_SERVICE_UNAVAILABLE, busy_text, false);
    return reply;
}
const std::string& shutting_down_reply() {
    static const std::string reply =
        closing_reply(Status::HTTP_SERVICE_UNAVAILABLE, shutting_down_text, false);
    return reply;
}

// --- Request and response -----------------------------------------------------------------------

// The reply a handler gives, kept until the handler returns: the connection then decides
// whether it stays open and writes it, with its length, in one piece.
class Buffered_Response : public Poco::Net::HTTPServerResponse {
  public:
    // The body has been read whole before any handler runs: nothing to tell the client.
    void sendContinue() override {}

    std::ostream& send() override {
        mark_sent();
        _streamed = true;
        return _stream;
    }

    // Throws (a Poco::FileException) when the file is missing or cannot be read. When no
    // descriptor is left to open it with, the server is overloaded and the request did nothing
    // wrong: the reply is then 503, "Server busy", and ends the connection. Read with a few
    // system calls: the library's file classes take twice as many, on every reply.
    void sendFile(const std::string& path, const std::string& mediaType) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            mark_sent();
            setStatusAndReason(HTTP_SERVICE_UNAVAILABLE);
            setKeepAlive(false);
            set("Retry-After", "1");
            setContentType("application/json");
            _body = "{\"error\":\"" + busy_text + "\"}";
            return;
        }
        if (fd < 0)
            Poco::File::handleLastError(path);
        std::string body;
        struct stat info {};
        bool read_whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        if (read_whole) {
            body.resize(static_cast<std::size_t>(info.st_size));
            std::size_t got = 0;
            for (;;) {
                if (got == body.size())
                    body.resize(got + 4096);  // the file has grown since fstat, or may have
                const ssize_t n = ::read(fd, &body[got], body.size() - got);
                if (n > 0) {
                    got += static_cast<std::size_t>(n);
                } else if (n == 0) {
                    break;
                } else if (errno != EINTR) {
                    read_whole = false;
                    break;
                }
            }
            body.resize(got);
        }
        ::close(fd);
        if (!read_whole)
            throw Poco::ReadFileException(path);
        // The fields in the order the library's own file reply has them.
        set("Last-Modified",
            Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(info.st_mtime),
                                            Poco::DateTimeFormat::HTTP_FORMAT));
        setContentLength64(static_cast<Poco::Int64>(body.size()));
        setContentType(mediaType);
        mark_sent();
        _body = std::move(body);
    }

    void sendBuffer(const void* buffer, std::size_t length) override {
        mark_sent();
        _body.assign(static_cast<const char*>(buffer), length);
    }

    void redirect(const std::string& uri, HTTPStatus status) override {
        mark_sent();
        setStatusAndReason(status);
        set("Location", uri);
    }

    void requireAuthentication(const std::string& realm) override {
        mark_sent();
        setStatusAndReason(HTTP_UNAUTHORIZED);
        set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    }

    bool sent() const override { return _sent; }

    // The reply as it goes on the wire, with its length; without the body for a HEAD request.
    std::string wire(bool with_body) {
        if (_streamed)
            _body = _stream.str();
        setChunkedTransferEncoding(false);
        setContentLength64(static_cast<Poco::Int64>(_body.size()));
        std::ostringstream out;
        write(out);
        std::string text = out.str();
        if (with_body)
            text += _body;
        return text;
    }

  private:
    void mark_sent() {
        if (_sent)
            throw Poco::IllegalStateException("the reply has been given already");
        _sent = true;
    }

    bool _sent = false;
    bool _streamed = false;
    std::ostringstream _stream;
    std::string _body;
};

// A request whose head and body have both arrived; the body is read from memory.
class Buffered_Request : public Poco::Net::HTTPServerRequest {
  public:
    Buffered_Request(Buffered_Response& response, const Poco::Net::HTTPServerParams& params,
                     const Poco::Net::SocketAddress& client, const Poco::Net::SocketAddress& server)
        : _response(response), _params(params), _client(client), _server(server) {}

    std::istream& stream() override { return _body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return _client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return _server; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return _params; }
    Poco::Net::HTTPServerResponse& response() const override { return _response; }
    bool secure() const override { return false; }

    void set_body(const std::string& body) { _body.str(body); }

  private:
    Buffered_Response& _response;
    const Poco::Net::HTTPServerParams& _params;
    const Poco::Net::SocketAddress& _client;
    const Poco::Net::SocketAddress& _server;
    std::istringstream _body;
};

// --- Framing ------------------------------------------------------------------------------------

// Just past the blank line that ends a request head in `in` (lines end in CRLF or LF), or npos.
// `from` is where an earlier search of a shorter `in` may resume.
std::size_t head_end(const std::string& in, std::size_t from) {
    for (std::size_t i = in.find('\n', from); i != std::string::npos; i = in.find('\n', i + 1)) {
        if (i + 1 < in.size() && in[i + 1] == '\n')
            return i + 2;
        if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n')
            return i + 3;
    }
    return std::string::npos;
}

bool is_http_version(const std::string& v) {
    return v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 && Poco::Ascii::isDigit(v[5]) &&
           v[6] == '.' && Poco::Ascii::isDigit(v[7]);
}

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A character of a method or a field name.
bool is_token_char(char c) {
    static const std::string others = "!#$%&'*+-.^_`|~";
    return Poco::Ascii::isAlphaNumeric(c) || others.find(c) != std::string::npos;
}

bool is_token(const std::string& text, std::size_t from, std::size_t to) {
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i) {
        if (!is_token_char(text[i]))
            return false;
    }
    return true;
}

struct Refusal {
    Status status;
    std::string message;
};

// The values of the fields that delimit a request's body, as the client wrote them. The
// library's reader decodes "=?charset?Q?...?=" words in every value it keeps, which would make
// a Content-Length of letters a number, or an unknown Transfer-Encoding "chunked".
struct Framing_Fields {
    std::vector<std::string> lengths;  // one per Content-Length field line
    std::vector<std::string> codings;  // one per Transfer-Encoding field line
};

// Checks the head in in[0, end) (which ends with its blank line) more strictly than the
// library's reader does: the request line is a method, one space, a target, one space and
// HTTP/1.0 or HTTP/1.1; each field line is a name, a colon and a value without control
// characters, and none continues the one before (obsolete line folding). Collects the framing
// fields into `fields`.
std::optional<Refusal> check_head(const std::string& in, std::size_t end, Framing_Fields& fields) {
    const std::size_t first_end = in.find('\n');
    const std::size_t line_end =
        first_end > 0 && in[first_end - 1] == '\r' ? first_end - 1 : first_end;
    const std::size_t sp1 = in.find(' ');
    const std::size_t sp2 = sp1 < line_end ? in.find(' ', sp1 + 1) : std::string::npos;
    if (sp1 >= line_end || sp2 >= line_end || !is_token(in, 0, sp1) || sp2 == sp1 + 1)
        return Refusal{Status::HTTP_BAD_REQUEST, "Malformed request line"};
    for (std::size_t i = sp1 + 1; i < sp2; ++i) {
        if (is_control(in[i]))
            return Refusal{Status::HTTP_BAD_REQUEST, "Malformed request line"};
    }
    const std::string version = in.substr(sp2 + 1, line_end - sp2 - 1);
    if (!is_http_version(version))
        return Refusal{Status::HTTP_BAD_REQUEST, "Malformed request line"};
    if (version != Poco::Net::HTTPMessage::HTTP_1_0 && version != Poco::Net::HTTPMessage::HTTP_1_1)
        return Refusal{Status::HTTP_VERSION_NOT_SUPPORTED, "HTTP version not supported"};

    for (std::size_t line = first_end + 1; line < end;) {
        std::size_t next = in.find('\n', line);
        std::size_t stop = next > line && in[next - 1] == '\r' ? next - 1 : next;
        if (stop == line)
            break;  // the blank line
        const std::size_t colon = in.find(':', line);
        if (colon >= stop || !is_token(in, line, colon))
            return Refusal{Status::HTTP_BAD_REQUEST, "Malformed request head"};
        for (std::size_t i = colon + 1; i < stop; ++i) {
            if (is_control(in[i]) && in[i] != '\t')
                return Refusal{Status::HTTP_BAD_REQUEST, "Malformed request head"};
        }
        const auto named = [&](const std::string& name) {
            return Poco::icompare(in, line, colon - line, name) == 0;
        };
        if (named(Poco::Net::HTTPMessage::CONTENT_LENGTH))
            fields.lengths.push_back(in.substr(colon + 1, stop - colon - 1));
        else if (named(Poco::Net::HTTPMessage::TRANSFER_ENCODING))
            fields.codings.push_back(in.substr(colon + 1, stop - colon - 1));
        line = next + 1;
    }
    return std::nullopt;
}

// Appends the elements of a comma-separated header list, blanks around them trimmed and empty
// ones skipped.
void split_list(const std::string& value, std::vector<std::string>& out) {
    const Poco::StringTokenizer elements(
        value, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    out.insert(out.end(), elements.begin(), elements.end());
}

struct Framing {
    enum class Kind { length, chunked, refused };
    Kind kind = Kind::length;
    std::uint64_t length = 0;  // Kind::length: bytes of body; saturates above max_body_bytes
    Status status = Status::HTTP_BAD_REQUEST;  // Kind::refused
    std::string message;
};

Framing refused(Status status, std::string message) {
    return {Framing::Kind::refused, 0, status, std::move(message)};
}

// How the request's body is delimited. Only what leaves no doubt is accepted: a repeated or
// listed Content-Length must repeat one value, and a Transfer-Encoding must be "chunked" alone
// and come without a Content-Length, since two readers of one request could otherwise see two
// different bodies. Neither header: no body. An HTTP/1.0 request has no chunking: a reader of
// that version would take the chunks for the next request, so a Transfer-Encoding there is
// refused too.
Framing framing_of(const Framing_Fields& fields, const std::string& version) {
    std::vector<std::string> lengths;
    std::vector<std::string> codings;
    for (const auto& value : fields.lengths)
        split_list(value, lengths);
    for (const auto& value : fields.codings)
        split_list(value, codings);
    const bool has_length = !fields.lengths.empty();
    const bool has_coding = !fields.codings.empty();
    if (has_coding) {
        if (version == Poco::Net::HTTPMessage::HTTP_1_0)
            return refused(Status::HTTP_BAD_REQUEST, "Transfer-Encoding in an HTTP/1.0 request");
        if (codings.empty())
            return refused(Status::HTTP_BAD_REQUEST, "Malformed Transfer-Encoding");
        if (codings.size() != 1 || Poco::icompare(codings[0], "chunked") != 0)
            return refused(Status::HTTP_NOT_IMPLEMENTED, "Transfer-Encoding other than chunked");
        if (has_length)
            return refused(Status::HTTP_BAD_REQUEST,
                           "Both Transfer-Encoding and Content-Length given");
        return {Framing::Kind::chunked, 0, Status::HTTP_OK, {}};
    }
    if (!has_length)
        return {};
    if (lengths.empty())
        return refused(Status::HTTP_BAD_REQUEST, "Malformed Content-Length");
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::uint64_t value = 0;
        for (const char c : lengths[i]) {
            if (!Poco::Ascii::isDigit(c))
                return refused(Status::HTTP_BAD_REQUEST, "Malformed Content-Length");
            value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'),
                                            std::uint64_t{max_body_bytes} + 1);
        }
        if (i > 0 && value != length)
            return refused(Status::HTTP_BAD_REQUEST, "Conflicting Content-Length headers");
        length = value;
    }
    return {Framing::Kind::length, length, Status::HTTP_OK, {}};
}

enum class Chunks { complete, more, malformed, too_large, too_much_framing };

// Where a chunked body being read stands between calls of decode_chunks.
struct Chunk_State {
    enum class At { size_line, data, data_end, trailer };
    At at = At::size_line;
    std::uint64_t left = 0;   // At::data: bytes of the chunk's data still to come
    std::size_t framing = 0;  // bytes of chunk-size lines and of the line ends after data
    std::size_t trailer = 0;  // bytes of trailer fields
};

// Decodes the chunked body at the front of `in`, moving each piece of chunk data to `body` as
// it arrives and erasing from `in` what it has used, so that `in` never holds more than one
// unfinished line: a body sent in many small chunks with long size lines costs no more memory
// than one sent whole. On `complete`, `in` holds what follows the body. Lines end in CRLF; chunk
// extensions and trailer fields are checked and dropped. The lines and line ends around the data
// may take max_chunk_framing_bytes in all, however the client spreads them.
Chunks decode_chunks(std::string& in, Chunk_State& st, std::string& body) {
    constexpr std::size_t max_line = 4096;     // one chunk-size line with its extensions
    constexpr std::size_t max_trailer = 8192;  // all trailer fields
    std::size_t pos = 0;
    // Erases what has been used, once per call.
    const auto done = [&in, &pos](Chunks result) {
        in.erase(0, pos);
        return result;
    };
    // The end of the CRLF-terminated line at `pos`, npos while incomplete, or `bad` when a line
    // feed comes without its carriage return or the line grows past `limit`.
    constexpr std::size_t bad = std::string::npos - 1;
    const auto line_end = [&in, &pos](std::size_t limit) {
        const std::size_t lf = in.find('\n', pos);
        if (lf == std::string::npos)
            return in.size() - pos > limit ? bad : std::string::npos;
        if (lf == pos || in[lf - 1] != '\r' || lf - pos > limit)
            return bad;
        return lf - 1;
    };
    // Counts `n` more bytes of framing; false once they pass the allowance.
    const auto framing = [&st](std::size_t n) {
        st.framing += n;
        return st.framing <= max_chunk_framing_bytes;
    };

    for (;;) {
        switch (st.at) {
            case Chunk_State::At::size_line: {
                const std::size_t eol = line_end(max_line);
                if (eol == bad)
                    return done(Chunks::malformed);
                if (eol == std::string::npos) {
                    // An unfinished line already past the allowance is refused without waiting
                    // for its end.
                    if (st.framing + (in.size() - pos) > max_chunk_framing_bytes)
                        return done(Chunks::too_much_framing);
                    return done(Chunks::more);
                }
                // chunk-size [ BWS ";" chunk-ext ]
                std::size_t i = pos;
                std::uint64_t size = 0;
                for (; i < eol && Poco::Ascii::isHexDigit(in[i]); ++i) {
                    const char c = in[i];
                    const int digit =
                        Poco::Ascii::isDigit(c) ? c - '0' : (Poco::Ascii::toLower(c) - 'a' + 10);
                    size = std::min<std::uint64_t>(size * 16 + static_cast<std::uint64_t>(digit),
                                                   std::uint64_t{max_body_bytes} + 1);
                }
                if (i == pos)
                    return done(Chunks::malformed);
                while (i < eol && (in[i] == ' ' || in[i] == '\t'))
                    ++i;
                if (i < eol && in[i] != ';')
                    return done(Chunks::malformed);
                for (; i < eol; ++i) {
                    if (is_control(in[i]) && in[i] != '\t')
                        return done(Chunks::malformed);
                }
                if (size > max_body_bytes - body.size())
                    return done(Chunks::too_large);
                if (!framing(eol + 2 - pos))
                    return done(Chunks::too_much_framing);
                pos = eol + 2;
                st.left = size;
                st.at = size == 0 ? Chunk_State::At::trailer : Chunk_State::At::data;
                break;
            }
            case Chunk_State::At::data: {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(st.left, in.size() - pos));
                body.append(in, pos, n);
                pos += n;
                st.left -= n;
                if (st.left > 0)
                    return done(Chunks::more);
                st.at = Chunk_State::At::data_end;
                break;
            }
            case Chunk_State::At::data_end:
                if (in.size() - pos < 2)
                    return done(Chunks::more);
                if (in[pos] != '\r' || in[pos + 1] != '\n')
                    return done(Chunks::malformed);
                if (!framing(2))
                    return done(Chunks::too_much_framing);
                pos += 2;
                st.at = Chunk_State::At::size_line;
                break;
            case Chunk_State::At::trailer: {
                // Trailer fields, then an empty line.
                const std::size_t end = line_end(max_trailer - st.trailer);
                if (end == bad)
                    return done(Chunks::malformed);
                if (end == std::string::npos)
                    return done(Chunks::more);
                if (end == pos) {
                    pos = end + 2;
                    return done(Chunks::complete);
                }
                const std::size_t colon = in.find(':', pos);
                if (colon == pos || colon > end)
                    return done(Chunks::malformed);
                st.trailer += end + 2 - pos;
                if (st.trailer > max_trailer)
                    return done(Chunks::malformed);
                pos = end + 2;
                break;
            }
        }
    }
}

}  // namespace

// --- The server's shared state ------------------------------------------------------------------

namespace {

// The descriptors the server may use for its connections: the process's limit (read once, when
// the server is built) less those already open then and a margin for what the rest of the
// process opens later. At most 4 × 4096 are counted: the connections that have sent nothing and
// those being closed are each held to 4096 at most, since both are scanned with poll(2) on
// every turn.
constexpr std::size_t most_descriptors = 4 * 4096;

// The process's limit of descriptors, at most most_descriptors.
std::size_t descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, most_descriptors));
    return most_descriptors;  // no limit, or none that can be read
}

// Grows the process's table of descriptors at once to hold descriptor_limit() of them. The
// kernel grows it by doubling whenever a new descriptor's number passes its size, and in a
// process of several threads it then waits for every processor to pass a quiescent point before
// the old table is freed: 9 to 30 ms measured here, spent inside accept(2) on the accepting
// thread, while a burst fills the listen backlog of 64 and the kernel drops the connection
// requests beyond it (their clients repeat them only a second later). Paid once, before the
// server's threads start, the wait is gone from the accepting path; the table costs about 9
// bytes per descriptor. Where it cannot be grown, it grows as descriptors come.
void widen_descriptor_table(int fd) {
    const std::size_t limit = descriptor_limit();
    if (limit == 0)
        return;
    const int top = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(limit - 1));
    if (top >= 0)
        ::close(top);
}

std::size_t usable_descriptors() {
    constexpr std::size_t margin = 64;
    const std::size_t total = descriptor_limit();
    std::size_t open = 64;  // when they cannot be counted
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        open = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++open;
        }
        ::closedir(dir);
    }
    return total > open + margin ? total - open - margin : 0;
}

}  // namespace

struct Http_Server::Shared {
    Shared(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_,
           Poco::Net::HTTPServerParams::Ptr params_, const Http_Timeouts& timeouts_, int listen_fd_)
        : handlers(std::move(handlers_)),
          params(std::move(params_)),
          timeouts(timeouts_),
          listen_fd(listen_fd_),
          usable(usable_descriptors()),
          lingerer(timeouts_.linger) {}

    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers;  // called from many threads
    const Poco::Net::HTTPServerParams::Ptr params;
    const Http_Timeouts timeouts;
    const int listen_fd;       // the server's listening socket; only the accepting thread uses it
    const std::size_t usable;  // descriptors for connections (usable_descriptors)
    Lingerer lingerer;

    // A connection whose request has begun, on its way to a thread: its descriptor and times.
    // The thread that takes it makes its socket, so that the socket is used, and closed, on
    // that one thread alone.
    struct Handed {
        int fd;
        Clock::time_point accepted;  // when the acceptor took it
        Clock::time_point began;     // when its request was seen to begin
    };
    // The connections waiting for a thread, in the order their requests began.
    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    std::deque<Handed> queue;   // with queue_mutex
    bool queue_closed = false;  // with queue_mutex: the threads end once it is empty

    // Connections put in the queue, and taken from it by a thread: their difference is the
    // number waiting for a thread. Only the accepting thread adds to the queue, so when it sees
    // room, the queue has room.
    std::atomic<long> admitted{0};
    std::atomic<long> started{0};
    // Connections on a thread now.
    std::atomic<int> open{0};

    // The most that one connection has held of what it received and has not used yet.
    std::atomic<std::size_t> largest_input{0};
    void note_input(std::size_t bytes) {
        std::size_t seen = largest_input.load(std::memory_order_relaxed);
        while (bytes > seen && !largest_input.compare_exchange_weak(seen, bytes))
            ;
    }

    std::atomic<bool> stopping{false};
    std::atomic<Clock::rep> stop_time{0};  // since the clock's epoch, set before `stopping`

    long waiting() const { return admitted.load() - started.load(); }

    // True while a connection waits for a thread and every thread has a connection: then one
    // must give its thread back. (With a thread free, the waiting one gets it at once.)
    bool others_wait() const { return waiting() > 0 && open.load() >= params->getMaxThreads(); }

    // `t`, or earlier once the server is stopping: nothing a connection does may take it past
    // the request deadline counted from the stop.
    Clock::time_point cut_off(Clock::time_point t) const {
        if (!stopping.load())
            return t;
        const Clock::time_point stop{Clock::duration(stop_time.load())};
        return std::min(t, stop + timeouts.request);
    }

    // Sends `reply` to a connection that then ends (its sending side shut, its input drained).
    void close_with(const Poco::Net::StreamSocket& socket, const std::string& reply) {
        if (send_all(socket.impl()->sockfd(), reply, cut_off(Clock::now() + timeouts.request)))
            lingerer.add(socket);
    }

    // The same for a connection that no thread has taken: not waited for, since a connection's
    // buffer takes a short reply whole.
    void refuse(int fd, const std::string& reply) noexcept {
        if (send_all(fd, reply, Clock::now()))
            lingerer.add(fd);
        else
            ::close(fd);
    }
};

namespace {

using Shared = Http_Server::Shared;

// The refusal of a connection that sent nothing in time, made once like the acceptor's others.
const std::string& timeout_reply() {
    static const std::string reply =
        closing_reply(Status::HTTP_REQUEST_TIMEOUT, timeout_text, false);
    return reply;
}

}  // namespace

// Accepts every connection as it comes and keeps it, on this one thread, until its request
// begins to arrive: only then does it take a place in the queue for a thread, or get 503 when
// the threads and the queue are all taken. A connection that sends nothing costs a descriptor
// and no thread, and is answered 408 once the request deadline has passed since it was
// accepted. The descriptors it may hold for such connections are those that the connections on
// threads, in the queue and being closed do not use now (Shared::usable less 3 per thread at
// work, 1 per queued connection and those of the lingerer; the lingerer may hold half of what
// the first two leave, and no more than the silent connections leave it), and it takes no more
// from the backlog at once than the descriptors left. When they run short, the connection that
// has waited longest is looked at: one whose request has begun is queued, one that has sent
// nothing is answered 503. While the server stops, connections that come or have sent nothing
// get 503 at once.
//
// A failure on this thread (an allocation, or anything thrown) is logged on standard error; the
// connection at hand is refused, and accepting goes on.
//
// Not TCP_DEFER_ACCEPT, which would keep silent connections in the kernel instead: it counts in
// SYN-ACK retransmissions, whole seconds that double, and once they are spent hands a silent
// connection over all the same, its deadline then starting that late.
class Http_Server::Acceptor {
  public:
    Acceptor(Shared& shared, const Http_Acceptor_Hooks& hooks) : _s(shared), _hooks(hooks) {
        _accepted.reserve(batch);
    }

    // Until finish(); on a thread of its own.
    void run() {
        Clock::time_point accept_again = Clock::now();
        while (!_finish.load()) {
            try {
                turn(accept_again);
            } catch (const std::exception& e) {
                failed(e.what());
            } catch (...) {
                failed("an exception of unknown type");
            }
        }
        for (const auto& w : _waiting)
            ::close(w.fd);
        _waiting.clear();
        for (; _settled < _accepted.size(); ++_settled)
            ::close(_accepted[_settled]);
    }

    // Shares out the descriptors that the connections on threads and in the queue leave. Any
    // thread, before run() starts; then run() alone.
    void share_descriptors() {
        const std::size_t admitted = 3 * static_cast<std::size_t>(std::max(0, _s.open.load())) +
                                     static_cast<std::size_t>(std::max(0L, _s.waiting()));
        const std::size_t left = _s.usable > admitted ? _s.usable - admitted : 0;
        const std::size_t silent = _waiting.size();
        _s.lingerer.set_capacity(
            std::min({left / 2, left > silent ? left - silent : 0, most_held}));
        const std::size_t lingering = _s.lingerer.holding();
        // At least one place: a newcomer always gets in, the longest waiting makes room.
        _room = std::clamp<std::size_t>(left > lingering ? left - lingering : 0, 1, most_held);
        _free = left > lingering + silent ? left - lingering - silent : 0;
    }

    // True once run() has seen the server stop and emptied its room: from then on it queues no
    // connection any more. Any thread.
    bool handed_over() const { return _handed_over.load(); }

    // Ends run() within a slice. Any thread.
    void finish() { _finish.store(true); }

  private:
    struct Waiting {
        int fd;
        Clock::time_point accepted;
    };
    enum class Peeked { data, ended, nothing };

    // Each of the two kinds of connection held is scanned with poll(2) on every turn.
    static constexpr std::size_t most_held = 4096;
    // Connections taken from the backlog at a time.
    static constexpr std::size_t batch = 256;

    void turn(Clock::time_point& accept_again) {
        settle(Clock::now());  // what a failure left of the last batch
        if (_s.stopping.load()) {
            hand_over_at_stop();
            _handed_over.store(true);
        }
        Clock::time_point now = Clock::now();
        expire(now);
        share_descriptors();
        make_room(0, now);

        // In slices, so that a stop or finish() is noticed soon.
        Clock::time_point wake = now + milliseconds(50);
        const bool accepting = now >= accept_again;
        if (!accepting)
            wake = std::min(wake, accept_again);
        if (!_waiting.empty())
            wake = std::min(wake, _waiting.front().accepted + _s.timeouts.request);
        _fds.clear();
        _fds.push_back({_s.listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const auto& w : _waiting)
            _fds.push_back({w.fd, POLLIN, 0});
        if (::poll(_fds.data(), _fds.size(), ms_until(wake)) <= 0)
            return;

        // Those whose request has begun, or that have ended, leave first and make room. Kept
        // in place, so that a failure half way leaves every connection held once.
        now = Clock::now();
        for (std::size_t i = _waiting.size(); i-- > 0;) {
            if (_fds[i + 1].revents == 0)
                continue;
            const Waiting w = _waiting[i];
            const Peeked p = peek(w.fd);
            if (p == Peeked::nothing)
                continue;
            _waiting.erase(_waiting.begin() + static_cast<std::ptrdiff_t>(i));
            if (p == Peeked::data)
                dispatch(w, now);
            else
                ::close(w.fd);
        }
        if ((_fds[0].revents & POLLIN) != 0)
            accept_some(now, accept_again);
    }

    // Logs a failure of run()'s and refuses the connection at hand, if any.
    void failed(const char* what) noexcept {
        static const char prefix[] = "HTTP server: the accepting thread failed: ";
        static const char suffix[] = "; the connection at hand is refused, accepting goes on\n";
        // No allocation: the failure may be the lack of memory.
        const iovec parts[] = {{const_cast<char*>(prefix), sizeof prefix - 1},
                               {const_cast<char*>(what), std::strlen(what)},
                               {const_cast<char*>(suffix), sizeof suffix - 1}};
        [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, parts, 3);
        if (_at_hand >= 0) {
            _s.refuse(_at_hand, busy_reply());
            _at_hand = -1;
        }
        // Not at once again, should the failure last.
        std::this_thread::sleep_for(milliseconds(10));
    }

    static Peeked peek(int fd) {
        char c;
        for (;;) {
            const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                return Peeked::data;
            if (n == 0)
                return Peeked::ended;
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Peeked::nothing : Peeked::ended;
        }
    }

    // Until fewer than `room_for` plus the connections held fit in the room: the one that has
    // waited longest leaves, queued when its request has begun, else answered 503.
    void make_room(std::size_t room_for, Clock::time_point now) {
        while (!_waiting.empty() && _waiting.size() + room_for > _room) {
            const Waiting w = _waiting.front();
            _waiting.pop_front();
            switch (peek(w.fd)) {
                case Peeked::data:
                    dispatch(w, now);
                    break;
                case Peeked::ended:
                    ::close(w.fd);
                    break;
                case Peeked::nothing:
                    _s.refuse(w.fd, busy_reply());
                    break;
            }
        }
    }

    // Takes the connections that wait in the listen backlog, a batch at a time so that those
    // already here are looked at between batches. The batch is taken first and looked at after,
    // so that the backlog empties at once and the kernel drops no connection request that a
    // burst brings meanwhile. Out of descriptors (or of memory), it leaves the rest in the
    // backlog for a short while instead of trying again at once.
    void accept_some(Clock::time_point now, Clock::time_point& accept_again) {
        settle(now);
        _accepted.clear();
        _settled = 0;
        // No more than the descriptors left, so that accepting never runs out of them: at least
        // one, for which the longest waiting connection makes room.
        const std::size_t take = std::clamp<std::size_t>(_free, 1, batch);
        while (_accepted.size() < take) {
            const int fd = ::accept4(_s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                _accepted.push_back(fd);  // within its reserved capacity: no allocation
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_again = now + milliseconds(20);
            break;
        }
        share_descriptors();
        settle(now);
    }

    // Looks at the connections of the batch not yet looked at: one whose request has already
    // begun (it came while the server was busy or paused) goes to the queue at once and takes no
    // place here; one that has sent nothing is held.
    void settle(Clock::time_point now) {
        while (_settled < _accepted.size()) {
            const int fd = _accepted[_settled++];
            _at_hand = fd;
            if (_hooks.accepted)
                _hooks.accepted(fd);
            if (_s.stopping.load()) {
                _at_hand = -1;
                _s.refuse(fd, shutting_down_reply());
                continue;
            }
            const Peeked p = peek(fd);
            if (p == Peeked::nothing) {
                make_room(1, now);
                _waiting.push_back({fd, now});
                _at_hand = -1;
            } else if (p == Peeked::data) {
                _at_hand = -1;
                dispatch({fd, now}, now);
            } else {
                _at_hand = -1;
                ::close(fd);
            }
        }
    }

    // Hands a connection whose request has begun to the queue for a thread, or refuses it when
    // the queue is full. It takes the descriptor in every case; a failure refuses the connection.
    void dispatch(const Waiting& w, Clock::time_point began) noexcept {
        if (_s.waiting() >= _s.params->getMaxQueued()) {
            _s.refuse(w.fd, _s.stopping.load() ? shutting_down_reply() : busy_reply());
            return;
        }
        try {
            if (_hooks.handing_over)
                _hooks.handing_over(w.fd);
            // Replies are written whole, each with one send: nothing to gain by waiting to fill
            // a segment.
            const int on = 1;
            ::setsockopt(w.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            {
                std::lock_guard<std::mutex> lock(_s.queue_mutex);
                _s.queue.push_back({w.fd, w.accepted, began});
                ++_s.admitted;
            }
            _s.queue_ready.notify_one();
            // Its socket is counted from now on, before share_descriptors() sees it.
            if (_room > 1)
                --_room;
        } catch (const std::exception& e) {
            refuse_at_hand(w.fd, e.what());
        } catch (...) {
            refuse_at_hand(w.fd, "an exception of unknown type");
        }
    }

    // failed() for `fd`, keeping what else was at hand.
    void refuse_at_hand(int fd, const char* what) noexcept {
        const int outer = _at_hand;
        _at_hand = fd;
        failed(what);
        _at_hand = outer;
    }

    // 408 for those that have sent nothing within the request deadline of being accepted (the
    // oldest come first).
    void expire(Clock::time_point now) {
        while (!_waiting.empty() && now >= _waiting.front().accepted + _s.timeouts.request) {
            _s.refuse(_waiting.front().fd, timeout_reply());
            _waiting.pop_front();
        }
    }

    // Once the server stops: a request that has begun is still queued (and answered within the
    // stop's deadline), the others are refused.
    void hand_over_at_stop() {
        const Clock::time_point now = Clock::now();
        while (!_waiting.empty()) {
            const Waiting w = _waiting.front();
            _waiting.pop_front();
            const Peeked p = peek(w.fd);
            if (p == Peeked::data)
                dispatch(w, now);
            else if (p == Peeked::ended)
                ::close(w.fd);
            else
                _s.refuse(w.fd, shutting_down_reply());
        }
    }

    Shared& _s;
    const Http_Acceptor_Hooks _hooks;
    std::deque<Waiting> _waiting;  // in the order they were accepted
    std::vector<pollfd> _fds;      // for the poll of each turn
    std::size_t _room = 1;         // how many _waiting may hold now (share_descriptors)
    std::size_t _free = 1;         // descriptors that no connection uses now (share_descriptors)
    int _at_hand = -1;             // accepted and in neither _waiting nor the queue
    std::vector<int> _accepted;    // the last batch taken from the backlog
    std::size_t _settled = 0;      // how many of _accepted have been looked at
    std::atomic<bool> _handed_over{false};
    std::atomic<bool> _finish{false};
};

namespace {

// One connection on one of the server's threads: its requests one after the other, each with
// its deadline, until the client closes, the connection idles out or yields its thread, a
// request is refused, or the server stops.
class Http_Connection {
  public:
    // `socket` is the one of `handed`'s descriptor.
    Http_Connection(const Poco::Net::StreamSocket& socket, const Shared::Handed& handed,
                    Shared& shared)
        : _socket(socket),
          _shared(shared),
          _fd(handed.fd),
          _accepted(handed.accepted),
          _began(handed.began) {}

    void run() {
        const timeval timeout{0,
                              static_cast<suseconds_t>(std::chrono::microseconds(slice).count())};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        try {
            _client = socket().peerAddress();
            _server = socket().address();
        } catch (const Poco::Exception&) {
            return;  // the client has gone already
        }
        for (bool first = true;; first = false) {
            switch (await_request(first)) {
                case Start::began:
                    break;
                case Start::gone:
                    return;
                case Start::silent:
                    close_with(Status::HTTP_REQUEST_TIMEOUT, timeout_text);
                    return;
                case Start::shutting_down:
                    close_with(Status::HTTP_SERVICE_UNAVAILABLE, shutting_down_text);
                    return;
            }
            if (!serve_one(_shared.cut_off(_began + _shared.timeouts.request)))
                return;
        }
    }

  private:
    enum class Start {
        began,          // the next request's first bytes are in _in
        gone,           // closed by the client, idle too long, or not needed: close quietly
        silent,         // a new connection that sent nothing in time
        shutting_down,  // a new connection while the server stops
    };

    // Line ends that may come before a request line.
    void drop_blank_lines() {
        std::size_t n = 0;
        while (n < _in.size() && (_in[n] == '\r' || _in[n] == '\n'))
            ++n;
        _in.erase(0, n);
    }

    // Waits for the first byte of the next request and sets _began to when it came: on a new
    // connection until the request deadline counted from its acceptance; between requests the
    // keep-alive time, cut short while others wait for a thread and ended when the server stops.
    Start await_request(bool first) {
        const Shared& s = _shared;
        const Clock::time_point since = first ? _accepted : Clock::now();
        const Clock::time_point limit =
            since + (first ? s.timeouts.request : s.timeouts.keep_alive);
        // When what _in holds began to come: on a new connection the first bytes received are
        // those the acceptor saw (at _began), whatever the wait for this thread.
        Clock::time_point seen = first ? _began : since;
        bool received = false;
        bool late = false;
        // Notes what a receive brought.
        const auto took = [&](Got got) {
            if (got == Got::data) {
                _shared.note_input(_in.size());
                seen = first && !received ? _began : Clock::now();
                received = true;
            }
            return got;
        };
        const auto receive_now = [&](Clock::time_point until) {
            return took(receive(_fd, _in, until));
        };
        for (;;) {
            drop_blank_lines();
            if (!_in.empty()) {
                _began = seen;
                return Start::began;
            }
            if (s.stopping.load()) {
                // A request that came whole while the connection waited for its thread is
                // still served.
                if (receive_now(Clock::now()) == Got::data) {
                    drop_blank_lines();
                    if (!_in.empty()) {
                        _began = seen;
                        return Start::began;
                    }
                }
                return first ? Start::shutting_down : Start::gone;
            }
            const Clock::time_point now = Clock::now();
            if (now >= limit) {
                // What came in time still counts: a connection that waited for its thread past
                // the deadline has its request waiting. One look, however much keeps coming.
                const Got got = late ? Got::timeout : receive_now(now);
                late = true;
                if (got == Got::data)
                    continue;
                if (got == Got::eof || got == Got::failed)
                    return Start::gone;
                return first ? Start::silent : Start::gone;
            }
            if (!first && now - since >= s.timeouts.idle_when_busy && s.others_wait())
                return Start::gone;
            // In slices, so that a stop or a waiting connection is noticed soon. A whole slice
            // is one blocking receive (the socket's receive timeout is a slice): the next
            // request on a busy keep-alive connection costs no poll(2) of its own.
            Got got = Got::timeout;
            if (limit - now >= slice)
                got = took(receive_slice(_fd, _in));
            else if (wait_until(_fd, POLLIN, limit))
                got = receive_now(now);
            if (got == Got::eof || got == Got::failed)
                return Start::gone;
        }
    }

    // Reads, answers and replies to one request whose first bytes are in _in. True when the
    // connection stays open for another.
    bool serve_one(Clock::time_point deadline) {
        // The head.
        std::size_t end = std::string::npos;
        for (std::size_t scanned = 0;;) {
            end = head_end(_in, scanned);
            if (end != std::string::npos || _in.size() > max_head_bytes)
                break;
            scanned = _in.size() < 2 ? 0 : _in.size() - 2;
            if (!receive_more(deadline))
                return false;
        }
        if (end == std::string::npos || end > max_head_bytes)
            return close_with(
                Status::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                "Request head larger than " + std::to_string(max_head_bytes) + " bytes");

        Framing_Fields framing_fields;
        if (const auto refusal = check_head(_in, end, framing_fields))
            return close_with(refusal->status, refusal->message);
        Buffered_Response response;
        Buffered_Request request(response, *_shared.params, _client, _server);
        try {
            std::istringstream head(_in.substr(0, end));
            request.read(head);
        } catch (const Poco::Exception&) {
            return close_with(Status::HTTP_BAD_REQUEST, "Malformed request head");
        }
        const std::string& version = request.getVersion();

        const Framing framing = framing_of(framing_fields, version);
        if (framing.kind == Framing::Kind::refused)
            return close_with(framing.status, framing.message);
        if (framing.kind == Framing::Kind::length &&
            request.has(Poco::Net::HTTPMessage::CONTENT_LENGTH)) {
            // One value where the client repeated it, as the handler reads it.
            request.erase(Poco::Net::HTTPMessage::CONTENT_LENGTH);
            request.setContentLength64(static_cast<Poco::Int64>(framing.length));
        }
        if (framing.kind == Framing::Kind::length && framing.length > max_body_bytes)
            return close_with(
                Status::HTTP_REQUEST_ENTITY_TOO_LARGE,
                "Request body larger than " + std::to_string(max_body_bytes) + " bytes");

        // As the library's own connection does: the reply's version, date and keep-alive are
        // set before the handler sees it; a request without a handler gets 501.
        response.setVersion(version);
        response.setDate(Poco::Timestamp());
        response.setKeepAlive(_shared.params->getKeepAlive() && request.getKeepAlive());
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
        try {
            handler.reset(_shared.handlers->createRequestHandler(request));
        } catch (const std::exception&) {
            return close_with(Status::HTTP_INTERNAL_SERVER_ERROR, {});
        }
        if (!handler)
            return close_with(Status::HTTP_NOT_IMPLEMENTED, {});

        // The body. The head is used: from here on _in holds only what follows it, and the
        // body's bytes leave it as they are decoded.
        _in.erase(0, end);
        std::string body;
        if (framing.kind == Framing::Kind::length) {
            const std::size_t length = static_cast<std::size_t>(framing.length);
            if (_in.size() >= length) {
                body.assign(_in, 0, length);
                _in.erase(0, length);
            } else {
                if (length > 0)
                    continue_if_expected(request);
                // Received straight into the body, never past its end: what follows it is the
                // next request's.
                body.swap(_in);
                _in.clear();
                while (body.size() < length) {
                    if (!receive_more(deadline, body, length - body.size()))
                        return false;
                }
            }
        } else {
            continue_if_expected(request);
            for (Chunk_State state;;) {
                const Chunks chunks = decode_chunks(_in, state, body);
                if (chunks == Chunks::complete)
                    break;
                if (chunks == Chunks::malformed)
                    return close_with(Status::HTTP_BAD_REQUEST, "Malformed chunked body");
                if (chunks == Chunks::too_large)
                    return close_with(
                        Status::HTTP_REQUEST_ENTITY_TOO_LARGE,
                        "Request body larger than " + std::to_string(max_body_bytes) + " bytes");
                if (chunks == Chunks::too_much_framing)
                    return close_with(Status::HTTP_REQUEST_ENTITY_TOO_LARGE,
                                      "Chunk framing larger than " +
                                          std::to_string(max_chunk_framing_bytes) + " bytes");
                if (!receive_more(deadline))
                    return false;
            }
        }
        request.set_body(body);

        // The answer. A failed handler gets the library's 500 unless it has given its reply.
        bool failed = false;
        try {
            handler->handleRequest(request, response);
        } catch (const std::exception&) {
            failed = true;
        }
        if (!response.sent())
            return close_with(Status::HTTP_INTERNAL_SERVER_ERROR, {});

        // The thread is handed back while others wait for one: the client reconnects and
        // queues behind them.
        const Shared& s = _shared;
        const bool keep =
            !failed && response.getKeepAlive() && !s.stopping.load() && !s.others_wait();
        response.setKeepAlive(keep);
        const std::string reply =
            response.wire(request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD);
        if (!send_all(_fd, reply, s.cut_off(Clock::now() + s.timeouts.request)))
            return false;
        if (!keep)
            _shared.lingerer.add(socket());
        return keep;
    }

    // Waits for more of the request; false, with the connection answered where it can be, when
    // none comes by `deadline`. Into `into` (at most `most` bytes) rather than _in where given.
    bool receive_more(Clock::time_point deadline) {
        if (!receive_more(deadline, _in, receive_bytes))
            return false;
        _shared.note_input(_in.size());
        return true;
    }
    bool receive_more(Clock::time_point deadline, std::string& into, std::size_t most) {
        switch (receive(_fd, into, deadline, most)) {
            case Got::data:
                return true;
            case Got::timeout:
                close_with(Status::HTTP_REQUEST_TIMEOUT, timeout_text);
                return false;
            case Got::eof:
                // The client may only have shut its sending side and still read.
                close_with(Status::HTTP_BAD_REQUEST, "Request ended before it was complete");
                return false;
            case Got::failed:
                return false;
        }
        return false;
    }

    void continue_if_expected(const Poco::Net::HTTPServerRequest& request) {
        if (request.getExpectContinue() && request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_1)
            send_all(_fd, "HTTP/1.1 100 Continue\r\n\r\n",
                     _shared.cut_off(Clock::now() + _shared.timeouts.request));
    }

    bool close_with(Status status, const std::string& message) {
        _shared.close_with(_socket, closing_reply(status, message));
        return false;
    }

    const Poco::Net::StreamSocket& socket() const { return _socket; }

    const Poco::Net::StreamSocket _socket;  // closes the descriptor when the connection ends
    Shared& _shared;
    const int _fd;
    Clock::time_point _accepted;  // when the acceptor took the connection
    Clock::time_point _began;     // when the current request's first bytes came
    Poco::Net::SocketAddress _client;
    Poco::Net::SocketAddress _server;
    std::string _in;  // received and not yet used
};

// One of the server's threads: takes the connections of the queue one at a time until the
// queue is closed and empty.
void serve_queue(Shared& s) {
    for (;;) {
        Shared::Handed handed{};
        {
            std::unique_lock<std::mutex> lock(s.queue_mutex);
            s.queue_ready.wait(lock, [&s] { return !s.queue.empty() || s.queue_closed; });
            if (s.queue.empty())
                return;
            handed = s.queue.front();
            s.queue.pop_front();
            ++s.open;
            ++s.started;
        }
        Poco::Net::StreamSocketImpl* impl = nullptr;
        try {
            impl = new Poco::Net::StreamSocketImpl(handed.fd);
        } catch (...) {
            ::close(handed.fd);
        }
        if (impl != nullptr) {
            try {
                // Made, used and closed on this thread alone.
                const Poco::Net::StreamSocket socket(impl);
                Http_Connection connection(socket, handed, s);
                connection.run();
            } catch (...) {
                // A failure of this connection's alone (its memory, the handler's): it ends,
                // the others go on.
            }
        }
        --s.open;
    }
}

}  // namespace

// --- The server ---------------------------------------------------------------------------------

Http_Server::Http_Server(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                         const Poco::Net::ServerSocket& socket,
                         Poco::Net::HTTPServerParams::Ptr params, const Http_Timeouts& timeouts,
                         const Http_Acceptor_Hooks& hooks)
    : _shared(
          std::make_shared<Shared>(std::move(handlers), params, timeouts, socket.impl()->sockfd())),
      _acceptor(std::make_unique<Acceptor>(*_shared, hooks)) {}

Http_Server::~Http_Server() {
    try {
        stop();
    } catch (...) {
        // Destroying a server must not throw.
    }
}

void Http_Server::start() {
    // Accepted until the backlog is empty: the acceptor must never block in accept.
    const int fd = _shared->listen_fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw Poco::IOException("cannot make the listening socket non-blocking");
    widen_descriptor_table(fd);
    // Every thread the server uses is made here: made as connections come, they would slow the
    // server down just when a burst arrives.
    Shared& s = *_shared;
    const int threads = std::max(1, s.params->getMaxThreads());
    try {
        for (int i = 0; i < threads; ++i)
            _threads.push_back(thread_without_signals([&s] { serve_queue(s); }));
        _acceptor->share_descriptors();
        _acceptor_thread = thread_without_signals([this] { _acceptor->run(); });
    } catch (...) {
        close_queue();
        throw;
    }
    _started = true;
}

void Http_Server::close_queue() {
    Shared& s = *_shared;
    std::deque<Shared::Handed> left;
    {
        std::lock_guard<std::mutex> lock(s.queue_mutex);
        s.queue_closed = true;
        left.swap(s.queue);
    }
    s.queue_ready.notify_all();
    for (const auto& h : left)
        s.refuse(h.fd, shutting_down_reply());
    for (auto& thread : _threads)
        thread.join();  // no connection runs any more
    _threads.clear();
}

std::size_t Http_Server::largest_input() const {
    return _shared->largest_input.load();
}

void Http_Server::stop() {
    if (!_started || _stopped)
        return;
    _stopped = true;
    Shared& s = *_shared;
    const Clock::time_point stop = Clock::now();
    s.stop_time.store(stop.time_since_epoch().count());
    s.stopping.store(true);

    // The acceptor queues the requests that have begun and answers the other connections 503,
    // as it does every newcomer from then on. Connections on threads end by the cut-off; queued
    // ones get a thread as others end, and are served or answered 503.
    const Clock::time_point drained_by = stop + s.timeouts.request + milliseconds(100);
    while ((!_acceptor->handed_over() || s.open.load() > 0 || s.waiting() > 0) &&
           Clock::now() < drained_by)
        std::this_thread::sleep_for(milliseconds(5));
    _acceptor->finish();  // no more accepting
    _acceptor_thread.join();
    close_queue();  // the queue is empty, or what is left in it is refused
    s.lingerer.finish(Clock::now() + std::min(s.timeouts.linger, milliseconds(200)));
}

}  // namespace srvpoco
