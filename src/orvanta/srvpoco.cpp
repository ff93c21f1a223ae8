/*
 * Answers the JSON-RPC calls and runs the server application that receives them. parse_call turns
 * a request body into a call object, after a check of its integers on the raw text. answer_call
 * looks the method name up in a fixed table and builds a Reply: JSON text, a document path, or a
 * method-not-found body. handleRequest reads the body, runs both steps and writes the Reply with
 * status 200 or 501. The three state values are read and changed only inside answer_call's helpers
 * and at startup, each time under state_mutex.
 */
#include "srvpoco.hpp"

#include <Poco/Channel.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>

#include <errno.h>
#include <unistd.h>

#include <sstream>
#include <unordered_map>

namespace srvpoco {

// Moves "stop" to "ready" on the first "status" query and "stop" or "ready" to "processing" on
// start_experiment; nothing here moves it back. main also copies it as the default for
// "SeqPocoServer.status".
std::string status_global = "stop";
std::string bias_voltage_gain = "0";
// False until the first claim_sequence_all_channels call; from then on every such call gets the
// file reply.
bool claim_sequence_all_channels_flag = false;
std::mutex state_mutex;

// Relative paths, so the documents are found only when the process runs from a directory three
// levels below the one holding "data/json".
const char* const static_data_path = "../../../data/json/static_data.json";
const char* const analysis_configuration_path = "../../../data/json/analysis_configuration.json";
const char* const calibration_path = "../../../data/json/calibration.json";
const char* const claim_sequence_all_channels_path =
    "../../../data/json/claim_sequence_all_channels.json";

namespace {

// Several method names share Method::acknowledged: they change nothing and all get the same empty
// result.
enum class Method {
    get_static_data,
    acknowledged,
    get_engine_state,
    board_command_ex,
    get_analysis_configuration,
    calibrate,
    start_experiment,
    create_sequence_reader,
    claim_sequence_all_channels,
    release_sequence,
    create_read_reader,
};

// A function-local static, built once on the first call; C++11 makes that first build safe when
// several connection threads call at once. Names match exactly and case-sensitively.
const std::unordered_map<std::string, Method>& method_table() {
    static const std::unordered_map<std::string, Method> table = {
        {"get_static_data", Method::get_static_data},
        {"set_mux", Method::acknowledged},
        {"reset_channel_states", Method::acknowledged},
        {"reset_cumul_statistics", Method::acknowledged},
        {"user_message", Method::acknowledged},
        {"set_mux_all", Method::acknowledged},
        {"set_mux_thresholds", Method::acknowledged},
        {"set_bulk_writer_config", Method::acknowledged},
        {"set_read_writer_config", Method::acknowledged},
        {"set_engine_state", Method::acknowledged},
        {"update_analysis_configuration", Method::acknowledged},
        {"tweak_analysis_configuration", Method::acknowledged},
        {"get_engine_state", Method::get_engine_state},
        {"board_command_ex", Method::board_command_ex},
        {"get_analysis_configuration", Method::get_analysis_configuration},
        {"calibrate", Method::calibrate},
        {"start_experiment", Method::start_experiment},
        {"create_sequence_reader", Method::create_sequence_reader},
        {"claim_sequence_all_channels", Method::claim_sequence_all_channels},
        {"release_sequence", Method::release_sequence},
        {"create_read_reader", Method::create_read_reader},
    };
    return table;
}

// Every object of a reply keeps its members in the order they are set.
Poco::JSON::Object::Ptr new_object() {
    // With key order kept, reply_object(7) followed by set("result", "") stringifies as
    // {"error":"0","id":7,"result":""}.
    return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
}

// "error" is the string "0", not a number; whatever the caller sets later follows "id".
Poco::JSON::Object::Ptr reply_object(int id) {
    Poco::JSON::Object::Ptr reply = new_object();
    reply->set("error", std::string("0"));
    reply->set("id", id);
    return reply;
}

Reply json_reply(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    // Indent 0 gives the compact one-line form.
    object->stringify(out, 0);
    return Reply{Reply::Kind::json, out.str(), {}};
}

Reply json_reply(int id, const std::string& result) {
    Poco::JSON::Object::Ptr reply = reply_object(id);
    reply->set("result", result);
    return json_reply(reply);
}

// Nothing is opened here: handleRequest's sendFile reads the file, and a missing one throws there.
Reply file_reply(const char* path) {
    return Reply{Reply::Kind::file, {}, path};
}

// Throws when "params" is missing or is not an object.
Poco::JSON::Object::Ptr params_of(const Poco::JSON::Object& root) {
    return root.get("params").extract<Poco::JSON::Object::Ptr>();
}

Reply get_engine_state(const Poco::JSON::Object& root, const std::string& method, int id,
                       Poco::Logger& log) {
    // convert<std::string> also accepts a number: state_id 5 becomes "5" and matches no branch.
    const std::string state_id = params_of(root)->get("state_id").convert<std::string>();
    log.information("Command: " + log_text(method) + " ,state_id: " + log_text(state_id));

    Poco::JSON::Object::Ptr reply = reply_object(id);
    // An unknown state_id leaves the reply without a "result" member: {"error":"0","id":N}.
    if (state_id == "device_id") {
        reply->set("result", std::string("SQ12345"));
    } else if (state_id == "asic_id") {
        reply->set("result", std::string("123456789"));
    } else if (state_id == "status") {
        // Test and change under one lock, so that two threads asking for the first time both see
        // "ready".
        std::lock_guard<std::mutex> lock(state_mutex);
        if (status_global == "stop")
            status_global = "ready";
        reply->set("result", status_global);
    } else if (state_id == "bias_voltage_gain") {
        std::lock_guard<std::mutex> lock(state_mutex);
        reply->set("result", bias_voltage_gain);
    } else if (state_id == "real_sample_rate") {
        reply->set("result", std::string("3012"));
    }
    return json_reply(reply);
}

Reply board_command_ex(const Poco::JSON::Object& root, const std::string& method, int id,
                       Poco::Logger& log) {
    const Poco::JSON::Object::Ptr params = params_of(root);
    const std::string command = params->get("command").convert<std::string>();
    log.information("Command: " + log_text(method) + " ,board cmd: " + log_text(command));
    // Read before any branch, so every board_command_ex must carry "parameters", even a command
    // that ignores it, and a missing one throws before bias_voltage_gain changes.
    const std::string parameters = params->get("parameters").convert<std::string>();

    Poco::JSON::Object::Ptr reply = reply_object(id);
    if (command == "set_bias_voltage_gain") {
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            // Stored as text, exactly as given; get_engine_state's "bias_voltage_gain" returns it
            // unchanged.
            bias_voltage_gain = parameters;
        }
        Poco::JSON::Object::Ptr result = new_object();
        result->set("bias_voltage_gain", parameters);
        reply->set("result", result);
    } else if (command == "set_bias_voltage") {
        Poco::JSON::Object::Ptr result = new_object();
        result->set("bias_voltage", parameters);
        reply->set("result", result);
    } else {
        reply->set("result", std::string("0"));
    }
    return json_reply(reply);
}

Reply claim_sequence_all_channels(int id) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        // Reading and setting the flag in one locked step lets exactly one call, whichever thread
        // wins, get the inline reply.
        first = !claim_sequence_all_channels_flag;
        claim_sequence_all_channels_flag = true;
    }
    if (!first)
        return file_reply(claim_sequence_all_channels_path);

    Poco::JSON::Object::Ptr channels = new_object();
    // "end" and "start" are strings holding bracketed text, not JSON arrays; the result is a
    // one-element array of this object.
    channels->set("end", std::string("[0,65532,0,0]"));
    channels->set("data", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
    channels->set("start", std::string("[0,65532,0,0]"));
    Poco::JSON::Array::Ptr result = new Poco::JSON::Array;
    result->add(channels);
    Poco::JSON::Object::Ptr reply = reply_object(id);
    reply->set("result", result);
    return json_reply(reply);
}

Reply unknown_method(const std::string& method, int id) {
    Poco::JSON::Object::Ptr reply = new_object();
    reply->set("error", std::string("Method not found"));
    reply->set("id", id);
    reply->set("method", method);
    Reply r = json_reply(reply);
    // Same body shape, but the kind makes handleRequest send 501 instead of 200.
    r.kind = Reply::Kind::unknown_method;
    return r;
}

// The application logger's channel: each message's text and a newline to standard error in
// one write, as the library's console channel writes them but without its lock and its
// second write per line, on which all connection threads would queue (four lines a call).
// A line of up to PIPE_BUF bytes reaches a pipe whole; a shorter write is completed.
class StderrLineChannel : public Poco::Channel {
  public:
    void log(const Poco::Message& msg) override {
        std::string line;
        line.reserve(msg.getText().size() + 1);
        line += msg.getText();
        line += '\n';
        const char* p = line.data();
        std::size_t left = line.size();
        // write may take part of the line; the loop resumes at p until all of it is written.
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, p, left);
            // An interrupted write is repeated.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // nowhere to log to: the call is served all the same
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
};

void send_json(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& body) {
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    response.sendBuffer(body.data(), body.size());
}

// Throws when `body` holds an integer that neither a signed nor an unsigned 64-bit integer
// holds. Strings are skipped; what is not valid JSON is left to the parser.
void check_integer_range(const std::string& body) {
    static const std::string largest = "18446744073709551615";       // 2^64 - 1
    static const std::string most_negative = "9223372036854775808";  // -2^63 without its sign
    const std::size_t n = body.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = body[i];
        if (c == '"') {
            // Skips a string: a backslash also skips the character after it, so an escaped quote
            // does not end the string.
            for (++i; i < n && body[i] != '"'; ++i) {
                if (body[i] == '\\')
                    ++i;
            }
            continue;
        }
        if (c != '-' && !Poco::Ascii::isDigit(c))
            continue;
        const bool negative = c == '-';
        std::size_t j = negative ? i + 1 : i;
        while (j < n && body[j] == '0')
            ++j;
        // Leading zeros are dropped first, so "0007" counts as one digit.
        const std::size_t digits = j;
        while (j < n && Poco::Ascii::isDigit(body[j]))
            ++j;
        // A number followed by '.', 'e' or 'E' is not an integer and is left to the parser: "1e30"
        // passes.
        const bool integer = j == n || (body[j] != '.' && body[j] != 'e' && body[j] != 'E');
        const std::string& limit = negative ? most_negative : largest;
        const std::size_t length = j - digits;
        // Too many digits, or as many with a larger value: 18446744073709551616 has 20 digits like
        // the limit and compares greater, so it throws.
        if (integer && (length > limit.size() ||
                        (length == limit.size() && body.compare(digits, length, limit) > 0)))
            throw Poco::JSON::JSONException("Integer out of range: " + body.substr(i, j - i));
        while (j < n && (Poco::Ascii::isDigit(body[j]) || body[j] == '.' || body[j] == 'e' ||
                         body[j] == 'E' || body[j] == '+' || body[j] == '-'))
            ++j;
        // Steps past the exponent and sign too, so the '-' of "1e-5" is not taken for the start of
        // another number; the loop's ++i lands on j.
        i = j - 1;
    }
}

}  // namespace

std::string log_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7f) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

Poco::JSON::Object::Ptr parse_call(const std::string& body) {
    // Runs on the raw text before parsing, so a body that is not JSON can still throw here first.
    check_integer_range(body);
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    parser.setDepth(max_json_depth);
    return parser.parse(body).extract<Poco::JSON::Object::Ptr>();
}

Reply answer_call(const Poco::JSON::Object& root, Poco::Logger& log) {
    const std::string method = root.get("method").convert<std::string>();
    // Both members are read before the method lookup, so even an unknown method needs a numeric
    // "id"; without one the call throws and gets 500, not 501.
    const int id = root.get("id").convert<int>();

    const auto& table = method_table();
    const auto found = table.find(method);
    if (found == table.end())
        return unknown_method(method, id);

    switch (found->second) {
        case Method::get_static_data:
            log.information("Command: " + method);
            return file_reply(static_data_path);
        case Method::acknowledged:
            log.information("Command: " + method);
            return json_reply(id, "");
        case Method::get_engine_state:
            return get_engine_state(root, method, id, log);
        case Method::board_command_ex:
            return board_command_ex(root, method, id, log);
        case Method::get_analysis_configuration:
            return file_reply(analysis_configuration_path);
        case Method::calibrate:
            log.information("Command: " + method);
            return file_reply(calibration_path);
        case Method::start_experiment: {
            std::lock_guard<std::mutex> lock(state_mutex);
            // Only "stop" and "ready" move on; from "processing" the call changes nothing and is
            // still acknowledged.
            if (status_global == "stop" || status_global == "ready")
                status_global = "processing";
            return json_reply(id, "");
        }
        case Method::create_sequence_reader:
            return json_reply(id, "abc123");
        case Method::claim_sequence_all_channels:
            return claim_sequence_all_channels(id);
        case Method::release_sequence:
            log.information("Command: " + method);
            return json_reply(id, "");
        case Method::create_read_reader:
            // A fixed result: every call gets the same text.
            return json_reply(id, "597b47b5-e69e-46c0-a6ed-d982fe3a4d42");
    }
    return unknown_method(method, id);
}

SeqHTTPRequestHandler::SeqHTTPRequestHandler(const std::string& state) : _state(state) {}

void SeqHTTPRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response) {
    // instance() needs a running Poco::Util::Application.
    Poco::Logger& log = Poco::Util::Application::instance().logger();
    log.information("Request from " + request.clientAddress().toString());
    log.information("Request len: " + std::to_string(request.getContentLength()));
    log.information("Content type: " + log_text(request.getContentType()));

    // Whole and in memory: the server has refused a body over max_body_bytes (413) before it
    // runs a handler.
    std::string body;
    // Reads the stream to its end; under Http_Server that stream is the body already held in
    // memory.
    Poco::StreamCopier::copyToString(request.stream(), body);

    // A throw from parsing or answering leaves the response unsent, and the server then answers
    // 500.
    const Poco::JSON::Object::Ptr root = parse_call(body);
    const Reply reply = answer_call(*root, log);
    switch (reply.kind) {
        case Reply::Kind::json:
            send_json(response, Poco::Net::HTTPResponse::HTTP_OK, reply.body);
            break;
        case Reply::Kind::file:
            response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
            // sendFile throws on a missing or unreadable file, which also ends in 500.
            response.sendFile(reply.path, "text");
            break;
        case Reply::Kind::unknown_method:
            send_json(response, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED, reply.body);
            break;
    }
}

SeqHTTPRequestHandlerFactory::SeqHTTPRequestHandlerFactory(const std::string& state)
    : _state(state) {}

Poco::Net::HTTPRequestHandler* SeqHTTPRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    // An exact comparison: "/jsonrpc/" or "/jsonrpc?x=1" gets no handler, and the server answers
    // 501.
    if (request.getURI() == "/jsonrpc")
        return new SeqHTTPRequestHandler(_state);
    return nullptr;
}

void SeqPocoServerApplication::initialize(Poco::Util::Application& self) {
    Poco::Util::ServerApplication::initialize(self);
    // Runs before main, so every line main and the handlers log goes through this channel.
    logger().setChannel(new StderrLineChannel);
}

int SeqPocoServerApplication::main(const std::vector<std::string>&) {
    const auto port = static_cast<Poco::UInt16>(config().getInt("SeqPocoServer.port", 8000));
    std::string default_state;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        default_state = status_global;
    }
    // The config value wins; otherwise the status as it stands at startup ("stop" unless already
    // changed).
    const std::string state = config().getString("SeqPocoServer.status", default_state);

    // Bound without SO_REUSEPORT (which Poco's port constructor sets): a second server on
    // a port in use must fail, not silently share the port's connections.
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(port), true, false);
    // A backlog of 64 connection requests waiting for accept.
    socket.listen(64);

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // Beyond 100 queued connections or with all 16 threads taken, Http_Server refuses newcomers
    // with 503.
    params->setMaxQueued(100);
    params->setMaxThreads(16);
    // Its destructor at the end of main calls stop again, which then returns at once.
    Http_Server server(new SeqHTTPRequestHandlerFactory(state), socket, params, _timeouts);
    server.start();
    // Blocks the main thread; the server's threads block the termination signals, so they are
    // delivered here.
    waitForTerminationRequest();
    // Returns once no handler runs and every connection is closed, before the application and
    // the state the handlers use are destroyed.
    server.stop();
    return Poco::Util::Application::EXIT_OK;
}

}  // namespace srvpoco
