// The HTTP JSON-RPC server: a Poco server application that answers the device-control
// methods of a sequencer's control software on "/jsonrpc".
//
// One request goes parse -> decide -> reply:
//   parse_call   body text -> the call's JSON object        (no state, no socket)
//   answer_call  call object -> Reply, changing the state   (no socket)
//   SeqHTTPRequestHandler::handleRequest  reads the body, logs, and writes the Reply.
//
// Threads: up to 16 connection threads run handlers at once. The three state values below
// are shared by all of them and are only touched with state_mutex held; everything else a
// handler uses belongs to its own request.
#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Util/ServerApplication.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "srvpoco_http.hpp"

namespace srvpoco {

// Process-wide state, one copy per process, starting at "stop", "0" and false.
// Guarded by state_mutex: hold it across a test, the change it decides and the copy of the
// value into a reply, so that no other thread's step falls between them.
extern std::string status_global;
extern std::string bias_voltage_gain;
extern bool claim_sequence_all_channels_flag;
extern std::mutex state_mutex;

// Nesting deeper than this is a parse error, so a hostile body cannot exhaust the stack
// of a connection thread.
constexpr std::size_t max_json_depth = 64;

// The documents of the file replies, relative to the working directory.
extern const char* const static_data_path;
extern const char* const analysis_configuration_path;
extern const char* const calibration_path;
extern const char* const claim_sequence_all_channels_path;

// What to send for one call.
struct Reply {
    enum class Kind {
        json,            // status 200, "application/json", body
        file,            // status 200, the document at path with media type "text"
        unknown_method,  // status 501, "application/json", body naming the method
    };
    Kind kind = Kind::json;
    std::string body;
    std::string path;
};

// Parses a request body into the call's JSON object. Throws a Poco::Exception when the
// body is not JSON, is nested deeper than max_json_depth, holds an integer beyond the 64-bit
// range (which the parser would silently reduce modulo 2^64), or is JSON but not an object.
Poco::JSON::Object::Ptr parse_call(const std::string& body);

// `text` as it goes into a log line: a line feed as "\n", every other control character as
// "\xNN" and a backslash doubled, so that no client text can end a line or pass for one of
// these escapes.
std::string log_text(const std::string& text);

// Decides the reply to one call and makes its change to the state values (taking
// state_mutex itself), writing the "Command: " lines to log. Throws a Poco::Exception,
// before any state value has changed, when "method" or "id" is missing or of the wrong
// type, or a method's "params" lack what it reads.
Reply answer_call(const Poco::JSON::Object& root, Poco::Logger& log);

// One request to "/jsonrpc". Created by the factory per request; the HTTP server owns it
// and runs it on one connection thread.
class SeqHTTPRequestHandler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit SeqHTTPRequestHandler(const std::string& state);

    // Logs through the application's logger, so a Poco::Util::Application must exist.
    // Reads the body whole: bounding it is the server's (Http_Server refuses one over
    // max_body_bytes before any handler runs). Exceptions of malformed calls leave it for the
    // HTTP server to answer (status 500).
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

  private:
    std::string _state;
};

// Hands out a handler for the URI "/jsonrpc" exactly, and null (the server's 501) for any
// other. Called on connection threads; reads only its state string, fixed at construction.
class SeqHTTPRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit SeqHTTPRequestHandlerFactory(const std::string& state);

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override;

  private:
    std::string _state;
};

// The server mode's application. run() with only the program name: the application knows
// none of the program's own options. Its main serves on "SeqPocoServer.port" (default
// 8000) until a termination request (SIGINT, SIGTERM, SIGQUIT), then stops and returns 0
// once the requests in progress are answered (or cut off at their deadline) and every
// connection is closed (see Http_Server).
// A port that cannot be bound (in use included) makes run() return a failure status.
//
// Its request lines go to standard error, one write(2) per line (the library's console
// channel would make every connection thread queue on one lock).
class SeqPocoServerApplication : public Poco::Util::ServerApplication {
  public:
    // The server's waits on its clients; the defaults unless set before run().
    void set_timeouts(const Http_Timeouts& timeouts) { _timeouts = timeouts; }

  protected:
    void initialize(Poco::Util::Application& self) override;
    int main(const std::vector<std::string>& args) override;

  private:
    Http_Timeouts _timeouts;
};

}  // namespace srvpoco
