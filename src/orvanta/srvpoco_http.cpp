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
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timestamp.h>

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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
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

// Appends what the client has sent to `in`, waiting for it until `until`.
Got receive(int fd, std::string& in, Clock::time_point until) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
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
// `capacity` descriptors, so that the connections it keeps never take those that the requests
// being answered need: beyond that, a connection is closed at once.
class Lingerer {
  public:
    Lingerer(milliseconds linger, std::size_t capacity)
        : _linger(linger),
          _capacity(capacity),
          _thread(thread_without_signals([this] { run(); })) {}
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
        ++_holding;
        _incoming.push_back({fd, Clock::now() + _linger});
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
    const std::size_t _capacity;
    std::mutex _mutex;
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

enum class Chunks { complete, more, malformed, too_large };

// Decodes a chunked body in `in` from `pos`, appending the chunks' data to `body`. `pos` moves
// past each chunk that is complete with its closing CRLF, so that a call after more input has
// arrived goes on where the last one stopped; on `complete` it is just past the body. Lines
// end in CRLF; chunk extensions and trailer fields are checked and dropped.
Chunks decode_chunks(const std::string& in, std::size_t& pos, std::string& body) {
    constexpr std::size_t max_line = 4096;     // one chunk-size line with its extensions
    constexpr std::size_t max_trailer = 8192;  // all trailer fields
    // The end of the CRLF-terminated line at `from`, npos while incomplete, or `bad` when a line
    // feed comes without its carriage return or the line grows past `limit`.
    constexpr std::size_t bad = std::string::npos - 1;
    auto line_end = [&in](std::size_t from, std::size_t limit) {
        const std::size_t lf = in.find('\n', from);
        if (lf == std::string::npos)
            return in.size() - from > limit ? bad : std::string::npos;
        if (lf == from || in[lf - 1] != '\r' || lf - from > limit)
            return bad;
        return lf - 1;
    };

    for (;;) {
        const std::size_t eol = line_end(pos, max_line);
        if (eol == bad)
            return Chunks::malformed;
        if (eol == std::string::npos)
            return Chunks::more;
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
            return Chunks::malformed;
        while (i < eol && (in[i] == ' ' || in[i] == '\t'))
            ++i;
        if (i < eol && in[i] != ';')
            return Chunks::malformed;
        for (; i < eol; ++i) {
            if (is_control(in[i]) && in[i] != '\t')
                return Chunks::malformed;
        }
        if (size > max_body_bytes - body.size())
            return Chunks::too_large;

        const std::size_t data = eol + 2;
        if (size == 0) {
            // The last chunk: trailer fields, then an empty line.
            for (std::size_t field = data;;) {
                if (field - data > max_trailer)
                    return Chunks::malformed;
                const std::size_t end = line_end(field, max_trailer - (field - data));
                if (end == bad)
                    return Chunks::malformed;
                if (end == std::string::npos)
                    return Chunks::more;
                if (end == field) {
                    pos = end + 2;
                    return Chunks::complete;
                }
                const std::size_t colon = in.find(':', field);
                if (colon == field || colon > end)
                    return Chunks::malformed;
                field = end + 2;
            }
        }
        if (in.size() < data + size + 2)
            return Chunks::more;
        if (in[data + size] != '\r' || in[data + size + 1] != '\n')
            return Chunks::malformed;
        body.append(in, data, size);
        pos = data + size + 2;
    }
}

}  // namespace

// --- The server's shared state ------------------------------------------------------------------

namespace {

// How many descriptors the connections that have sent nothing yet, and the connections being
// closed, may each hold. The process's limit is read once, at the server's start. Set aside
// first: what the admitted connections need (per thread its socket, a document it reads and the
// copy that goes to the lingerer; per queue place its socket) and a margin for the rest of the
// process. What is left is split between the two; each holds at most 4096, since both are
// scanned with poll(2) on every turn.
struct Descriptor_Budget {
    std::size_t waiting;
    std::size_t lingering;
};

Descriptor_Budget descriptor_budget(const Poco::Net::TCPServerParams& params) {
    constexpr std::size_t most = 4096;
    constexpr std::size_t process_margin = 64;
    rlimit limit{};
    std::size_t total = 4 * most;  // no limit, or none that can be read
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        total = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 4 * most));
    const std::size_t admitted = process_margin +
                                 3 * static_cast<std::size_t>(std::max(1, params.getMaxThreads())) +
                                 static_cast<std::size_t>(std::max(0, params.getMaxQueued()));
    const std::size_t spare = total > admitted ? total - admitted : 0;
    // At least one waiting place: a newcomer always gets in, the longest waiting makes room.
    return {std::clamp<std::size_t>(spare / 2, 1, most), std::min(spare / 2, most)};
}

}  // namespace

struct Http_Server::Shared {
    Shared(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_,
           Poco::Net::HTTPServerParams::Ptr params_, const Http_Timeouts& timeouts_, int listen_fd_)
        : handlers(std::move(handlers_)),
          params(std::move(params_)),
          timeouts(timeouts_),
          listen_fd(listen_fd_),
          budget(descriptor_budget(*params)),
          lingerer(timeouts_.linger, budget.lingering) {}

    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers;  // called from many threads
    const Poco::Net::HTTPServerParams::Ptr params;
    const Http_Timeouts timeouts;
    const int listen_fd;  // the server's listening socket; only the accepting thread uses it
    const Descriptor_Budget budget;
    Lingerer lingerer;

    // Connections passed on to the server's queue, and taken from it by a thread: their
    // difference is the number waiting for a thread. Only the accepting thread adds to the queue,
    // so when it sees room, the queue has room.
    std::atomic<long> admitted{0};
    std::atomic<long> started{0};
    // Connections on a thread now.
    std::atomic<int> open{0};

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
    void refuse(int fd, const std::string& reply) {
        if (send_all(fd, reply, Clock::now()))
            lingerer.add(fd);
        else
            ::close(fd);
    }
};

namespace {

using Shared = Http_Server::Shared;

// A connection's socket with the times the server saw it accepted and saw its request begin.
class Timed_Socket_Impl : public Poco::Net::StreamSocketImpl {
  public:
    Timed_Socket_Impl(int fd, Clock::time_point accepted_, Clock::time_point began_)
        : Poco::Net::StreamSocketImpl(fd), accepted(accepted_), began(began_) {}

    const Clock::time_point accepted;
    const Clock::time_point began;

  protected:
    ~Timed_Socket_Impl() override = default;
};

}  // namespace

// Accepts every connection as it comes and keeps it, on this one thread, until its request
// begins to arrive: only then does it take a place in the queue for a thread, or get 503 when
// the threads and the queue are all taken. A connection that sends nothing costs a descriptor
// and no thread, and is answered 408 once the request deadline has passed since it was
// accepted. When the places set aside for such connections (Descriptor_Budget) are all taken,
// the one that has waited longest is answered 503 to make room. While the server stops,
// connections that come or have sent nothing get 503 at once.
//
// Not TCP_DEFER_ACCEPT, which would keep silent connections in the kernel instead: it counts in
// SYN-ACK retransmissions, whole seconds that double, and once they are spent hands a silent
// connection over all the same, its deadline then starting that late.
class Http_Server::Acceptor {
  public:
    Acceptor(Shared& shared, Poco::Net::TCPServerDispatcher& dispatcher)
        : _s(shared), _dispatcher(dispatcher) {}

    // Until finish(); on a thread of its own.
    void run() {
        std::vector<pollfd> fds;
        Clock::time_point accept_again = Clock::now();
        while (!_finish.load()) {
            if (_s.stopping.load()) {
                hand_over_at_stop();
                _handed_over.store(true);
            }
            Clock::time_point now = Clock::now();
            expire(now);

            // In slices, so that a stop or finish() is noticed soon.
            Clock::time_point wake = now + milliseconds(50);
            const bool accepting = now >= accept_again;
            if (!accepting)
                wake = std::min(wake, accept_again);
            if (!_waiting.empty())
                wake = std::min(wake, _waiting.front().accepted + _s.timeouts.request);
            fds.clear();
            fds.push_back({_s.listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
            for (const auto& w : _waiting)
                fds.push_back({w.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), ms_until(wake)) <= 0)
                continue;

            // Those whose request has begun, or that have ended, leave first and make room.
            now = Clock::now();
            std::size_t kept = 0;
            for (std::size_t i = 0; i < _waiting.size(); ++i) {
                const Waiting w = _waiting[i];
                const Peeked p = fds[i + 1].revents != 0 ? peek(w.fd) : Peeked::nothing;
                if (p == Peeked::data)
                    dispatch(w, now);
                else if (p == Peeked::ended)
                    ::close(w.fd);
                else
                    _waiting[kept++] = w;
            }
            _waiting.resize(kept);
            if ((fds[0].revents & POLLIN) != 0)
                accept_some(now, accept_again);
        }
        for (const auto& w : _waiting)
            ::close(w.fd);
        _waiting.clear();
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

    // Takes the connections that wait in the listen backlog, a batch at a time so that those
    // already here are looked at between batches. Out of descriptors (or of memory), it leaves
    // the rest in the backlog for a short while instead of trying again at once.
    void accept_some(Clock::time_point now, Clock::time_point& accept_again) {
        for (int taken = 0; taken < 256; ++taken) {
            const int fd = ::accept4(_s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_again = now + milliseconds(20);
                return;
            }
            if (_s.stopping.load()) {
                _s.refuse(fd, shutting_down_reply());
                continue;
            }
            if (_waiting.size() >= _s.budget.waiting) {
                _s.refuse(_waiting.front().fd, busy_reply());
                _waiting.pop_front();
            }
            _waiting.push_back({fd, now});
        }
    }

    // Hands a connection whose request has begun to the queue for a thread, or refuses it when
    // the queue is full.
    void dispatch(const Waiting& w, Clock::time_point began) {
        if (_s.waiting() >= _s.params->getMaxQueued()) {
            _s.refuse(w.fd, _s.stopping.load() ? shutting_down_reply() : busy_reply());
            return;
        }
        // Replies are written whole, each with one send: nothing to gain by waiting to fill a
        // segment.
        const int on = 1;
        ::setsockopt(w.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Timed_Socket_Impl* impl = nullptr;
        try {
            impl = new Timed_Socket_Impl(w.fd, w.accepted, began);
        } catch (const std::exception&) {
            ::close(w.fd);
            return;
        }
        // Owned by the socket from here on: it closes the descriptor with its last copy.
        const Poco::Net::StreamSocket socket(impl);
        ++_s.admitted;
        try {
            _dispatcher.enqueue(socket);
        } catch (const std::exception&) {
            --_s.admitted;
        }
    }

    // 408 for those that have sent nothing within the request deadline of being accepted (the
    // oldest come first).
    void expire(Clock::time_point now) {
        while (!_waiting.empty() && now >= _waiting.front().accepted + _s.timeouts.request) {
            _s.refuse(_waiting.front().fd,
                      closing_reply(Status::HTTP_REQUEST_TIMEOUT, timeout_text));
            _waiting.pop_front();
        }
    }

    // Once the server stops: a request that has begun is still queued (and answered within the
    // stop's deadline), the others are refused.
    void hand_over_at_stop() {
        const Clock::time_point now = Clock::now();
        for (const auto& w : _waiting) {
            const Peeked p = peek(w.fd);
            if (p == Peeked::data)
                dispatch(w, now);
            else if (p == Peeked::ended)
                ::close(w.fd);
            else
                _s.refuse(w.fd, shutting_down_reply());
        }
        _waiting.clear();
    }

    Shared& _s;
    Poco::Net::TCPServerDispatcher& _dispatcher;
    std::deque<Waiting> _waiting;  // in the order they were accepted
    std::atomic<bool> _handed_over{false};
    std::atomic<bool> _finish{false};
};

namespace {

// One connection on one of the server's threads: its requests one after the other, each with
// its deadline, until the client closes, the connection idles out or yields its thread, a
// request is refused, or the server stops.
class Http_Connection : public Poco::Net::TCPServerConnection {
  public:
    Http_Connection(const Poco::Net::StreamSocket& socket, std::shared_ptr<Shared> shared)
        : Poco::Net::TCPServerConnection(socket), _shared(std::move(shared)) {
        ++_shared->started;
        ++_shared->open;
        // The acceptor's times; a socket from elsewhere counts from now.
        const auto* timed = dynamic_cast<const Timed_Socket_Impl*>(socket.impl());
        _accepted = timed != nullptr ? timed->accepted : Clock::now();
        _began = timed != nullptr ? timed->began : _accepted;
    }
    ~Http_Connection() override { --_shared->open; }

    void run() override {
        _fd = socket().impl()->sockfd();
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
            if (!serve_one(_shared->cut_off(_began + _shared->timeouts.request)))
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
        const Shared& s = *_shared;
        const Clock::time_point since = first ? _accepted : Clock::now();
        const Clock::time_point limit =
            since + (first ? s.timeouts.request : s.timeouts.keep_alive);
        // When what _in holds began to come: on a new connection the first bytes received are
        // those the acceptor saw (at _began), whatever the wait for this thread.
        Clock::time_point seen = first ? _began : since;
        bool received = false;
        bool late = false;
        const auto receive_now = [&](Clock::time_point until) {
            const Got got = receive(_fd, _in, until);
            if (got == Got::data) {
                seen = first && !received ? _began : Clock::now();
                received = true;
            }
            return got;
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
            // In slices, so that a stop or a waiting connection is noticed soon.
            if (!wait_until(_fd, POLLIN, std::min(limit, now + milliseconds(50))))
                continue;
            const Got got = receive_now(now);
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
        Buffered_Request request(response, *_shared->params, _client, _server);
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
        response.setKeepAlive(_shared->params->getKeepAlive() && request.getKeepAlive());
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler;
        try {
            handler.reset(_shared->handlers->createRequestHandler(request));
        } catch (const std::exception&) {
            return close_with(Status::HTTP_INTERNAL_SERVER_ERROR, {});
        }
        if (!handler)
            return close_with(Status::HTTP_NOT_IMPLEMENTED, {});

        // The body.
        std::string body;
        if (framing.kind == Framing::Kind::length) {
            const std::size_t length = static_cast<std::size_t>(framing.length);
            if (length > 0 && _in.size() < end + length)
                continue_if_expected(request);
            while (_in.size() < end + length) {
                if (!receive_more(deadline))
                    return false;
            }
            body.assign(_in, end, length);
            end += length;
        } else {
            continue_if_expected(request);
            for (std::size_t pos = end;;) {
                const Chunks chunks = decode_chunks(_in, pos, body);
                if (chunks == Chunks::complete) {
                    end = pos;
                    break;
                }
                if (chunks == Chunks::malformed)
                    return close_with(Status::HTTP_BAD_REQUEST, "Malformed chunked body");
                if (chunks == Chunks::too_large)
                    return close_with(
                        Status::HTTP_REQUEST_ENTITY_TOO_LARGE,
                        "Request body larger than " + std::to_string(max_body_bytes) + " bytes");
                if (!receive_more(deadline))
                    return false;
            }
        }
        _in.erase(0, end);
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
        const Shared& s = *_shared;
        const bool keep =
            !failed && response.getKeepAlive() && !s.stopping.load() && !s.others_wait();
        response.setKeepAlive(keep);
        const std::string reply =
            response.wire(request.getMethod() != Poco::Net::HTTPRequest::HTTP_HEAD);
        if (!send_all(_fd, reply, s.cut_off(Clock::now() + s.timeouts.request)))
            return false;
        if (!keep)
            _shared->lingerer.add(socket());
        return keep;
    }

    // Waits for more of the request; false, with the connection answered where it can be, when
    // none comes by `deadline`.
    bool receive_more(Clock::time_point deadline) {
        switch (receive(_fd, _in, deadline)) {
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
                     _shared->cut_off(Clock::now() + _shared->timeouts.request));
    }

    bool close_with(Status status, const std::string& message) {
        _shared->close_with(socket(), closing_reply(status, message));
        return false;
    }

    std::shared_ptr<Shared> _shared;
    int _fd = -1;
    Clock::time_point _accepted;  // when the acceptor took the connection
    Clock::time_point _began;     // when the current request's first bytes came
    Poco::Net::SocketAddress _client;
    Poco::Net::SocketAddress _server;
    std::string _in;  // received and not yet used
};

class Connection_Factory : public Poco::Net::TCPServerConnectionFactory {
  public:
    explicit Connection_Factory(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}
    Poco::Net::TCPServerConnection* createConnection(
        const Poco::Net::StreamSocket& socket) override {
        return new Http_Connection(socket, _shared);
    }

  private:
    std::shared_ptr<Shared> _shared;
};

}  // namespace

// --- The server ---------------------------------------------------------------------------------

Http_Server::Http_Server(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                         const Poco::Net::ServerSocket& socket,
                         Poco::Net::HTTPServerParams::Ptr params, const Http_Timeouts& timeouts)
    : _shared(
          std::make_shared<Shared>(std::move(handlers), params, timeouts, socket.impl()->sockfd())),
      // Every thread the server uses at once is made here: made as connections come, they would
      // slow the server down just when a burst arrives. A few more, since a thread that has just
      // left the server is not back in the pool at once.
      _pool("srvpoco", std::max(1, params->getMaxThreads()),
            std::max(1, params->getMaxThreads()) + 4),
      _dispatcher(
          new Poco::Net::TCPServerDispatcher(new Connection_Factory(_shared), _pool, params)),
      _acceptor(std::make_unique<Acceptor>(*_shared, *_dispatcher)) {}

Http_Server::~Http_Server() {
    try {
        stop();
    } catch (...) {
        // Destroying a server must not throw; its threads have been joined by the pool anyway.
    }
    _dispatcher->release();
}

void Http_Server::start() {
    // Accepted until the backlog is empty: the acceptor must never block in accept.
    const int fd = _shared->listen_fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw Poco::IOException("cannot make the listening socket non-blocking");
    _acceptor_thread = thread_without_signals([this] { _acceptor->run(); });
    _started = true;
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
    _dispatcher->stop();  // the queue is empty, or is dropped
    _pool.joinAll();      // no connection runs any more
    s.lingerer.finish(Clock::now() + std::min(s.timeouts.linger, milliseconds(200)));
}

}  // namespace srvpoco
