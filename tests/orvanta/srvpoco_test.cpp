// The JSON-RPC server over real HTTP: each reply's status, content type and exact bytes,
// the state sequences, malformed calls and the limits on what a client may send.
#include "srvpoco_fixture.hpp"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using srvpoco_test::http_request;
using srvpoco_test::HttpReply;

// Content type the server sets on each reply it builds itself; in the rows below, documents read
// from disk come back as "text" instead.
const std::string json = "application/json";

// Expected success reply, byte for byte: error is the string "0", members in the order error, id,
// result, with no spaces. For example, ok(4, "\"abc123\"") gives
// {"error":"0","id":4,"result":"abc123"}. result_json is spliced in unquoted, so callers pass JSON
// that is already encoded.
std::string ok(int id, const std::string& result_json) {
    return "{\"error\":\"0\",\"id\":" + std::to_string(id) + ",\"result\":" + result_json + "}";
}

// state_id is placed between quotes without escaping, so a caller can put JSON escape sequences
// such as \n into it as raw text; the log-line test relies on this.
std::string engine_state(int id, const std::string& state_id) {
    return "{\"method\":\"get_engine_state\",\"id\":" + std::to_string(id) +
           ",\"params\":{\"state_id\":\"" + state_id + "\"}}";
}

// parameters is raw JSON, so one test can send a number, a plain string or an escaped string and
// compare how the server echoes each.
std::string board_command(int id, const std::string& command, const std::string& parameters) {
    return "{\"id\":" + std::to_string(id) +
           ",\"method\":\"board_command_ex\",\"params\":{\"command\":\"" + command +
           "\",\"parameters\":" + parameters + "}}";
}

// Call with no params member. Its member order differs from the other builders, which the replies
// show does not matter.
std::string simple(const std::string& method, int id) {
    return "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"id\":" + std::to_string(id) + "}";
}

// A valid call whose JSON is nested `depth` levels deep, the call object being the first.
std::string call_nested(std::size_t depth) {
    // The call object counts as one level, so depth - 1 empty arrays are nested inside params;
    // depth 3 gives "params":[[]]. depth must be at least 1, because std::size_t subtraction at 0
    // wraps around.
    const std::size_t arrays = depth - 1;
    return "{\"method\":\"set_mux\",\"id\":1,\"params\":" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
}

// Adds assertion helpers on top of ServerFixture, whose call() posts a body to the running server
// and whose state() reads the server's state directly.
class SrvPoco : public srvpoco_test::ServerFixture {
  protected:
    // Checks status, content type and body together, and streams the request into each failure
    // message so a failing row inside a loop can be identified.
    void expect_reply(const std::string& request, int status, const std::string& content_type,
                      const std::string& body) {
        const HttpReply reply = call(request);
        EXPECT_EQ(reply.status, status) << request;
        EXPECT_EQ(reply.content_type, content_type) << request;
        EXPECT_EQ(reply.body, body) << request;
    }
    // Shortcut for the usual case: a 200 with the JSON content type.
    void expect_ok(const std::string& request, const std::string& body) {
        expect_reply(request, 200, json, body);
    }
    // Asks for status through RPC rather than state(), so it returns what a client sees. EXPECT_EQ
    // does not stop the test, so the body is returned even after a non-200.
    std::string status_now(int id = 1) {
        const HttpReply reply = call(engine_state(id, "status"));
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }
};

// --- The calls that do not touch the state: one row each ------------------------------

struct StatelessCase {
    // Label given to SCOPED_TRACE, so a failure names its row.
    const char* name;
    std::string request;
    // json for replies the server builds; "text" for documents it serves unchanged.
    std::string content_type;
    std::string body;
};

TEST_F(SrvPoco, StatelessMethodsAnswerExactly) {
    // Methods that only acknowledge. Each must answer with an empty-string result; they are
    // appended below as extra rows.
    const std::vector<std::string> acknowledged = {"set_mux",
                                                   "reset_channel_states",
                                                   "reset_cumul_statistics",
                                                   "user_message",
                                                   "set_mux_all",
                                                   "set_mux_thresholds",
                                                   "set_bulk_writer_config",
                                                   "set_read_writer_config",
                                                   "set_engine_state",
                                                   "update_analysis_configuration",
                                                   "tweak_analysis_configuration",
                                                   "release_sequence"};
    // Fixed rows. A numeric-string id is echoed as a number ("42" becomes 42). Numbers sent as
    // bias voltage come back as strings (250 becomes "250", 1.5 becomes "1.5"). A state_id not in
    // the table gives a reply with no result member at all. Member order and extra members do not
    // matter. Escaped quotes and backslashes survive the round trip. Ids at both int limits are
    // kept exactly.
    std::vector<StatelessCase> cases = {
        {"static data", simple("get_static_data", 1), "text", srvpoco_test::static_data_doc},
        {"analysis configuration", simple("get_analysis_configuration", 2), "text",
         srvpoco_test::analysis_configuration_doc},
        {"calibrate", simple("calibrate", 3), "text", srvpoco_test::calibration_doc},
        {"sequence reader", simple("create_sequence_reader", 4), json, ok(4, "\"abc123\"")},
        {"read reader", simple("create_read_reader", 5), json,
         ok(5, "\"597b47b5-e69e-46c0-a6ed-d982fe3a4d42\"")},
        {"device id", engine_state(6, "device_id"), json, ok(6, "\"SQ12345\"")},
        {"asic id", engine_state(7, "asic_id"), json, ok(7, "\"123456789\"")},
        {"sample rate", engine_state(8, "real_sample_rate"), json, ok(8, "\"3012\"")},
        {"state id outside the table", engine_state(9, "temperature"), json,
         "{\"error\":\"0\",\"id\":9}"},
        {"bias voltage echoes a number", board_command(10, "set_bias_voltage", "250"), json,
         ok(10, "{\"bias_voltage\":\"250\"}")},
        {"bias voltage echoes a string", board_command(11, "set_bias_voltage", "\"-180\""), json,
         ok(11, "{\"bias_voltage\":\"-180\"}")},
        {"other board command", board_command(12, "reset_asic", "\"x\""), json, ok(12, "\"0\"")},
        {"id as a numeric string", "{\"method\":\"create_sequence_reader\",\"id\":\"42\"}", json,
         ok(42, "\"abc123\"")},
        {"negative id", simple("create_sequence_reader", -7), json, ok(-7, "\"abc123\"")},
        {"members in any order, extra ones ignored",
         "{\"params\":{\"x\":1},\"id\":13,\"extra\":[1,2],\"method\":\"set_mux\"}", json,
         ok(13, "\"\"")},
        {"string escaping in a reply", board_command(14, "set_bias_voltage", "\"a\\\"b\\\\c\""),
         json, ok(14, "{\"bias_voltage\":\"a\\\"b\\\\c\"}")},
        {"bias voltage echoes a negative number", board_command(15, "set_bias_voltage", "-180"),
         json, ok(15, "{\"bias_voltage\":\"-180\"}")},
        {"bias voltage echoes a fraction", board_command(16, "set_bias_voltage", "1.5"), json,
         ok(16, "{\"bias_voltage\":\"1.5\"}")},
        {"largest id", simple("create_sequence_reader", std::numeric_limits<int>::max()), json,
         ok(std::numeric_limits<int>::max(), "\"abc123\"")},
        {"smallest id as a numeric string",
         "{\"method\":\"create_read_reader\",\"id\":\"-2147483648\"}", json,
         ok(std::numeric_limits<int>::min(), "\"597b47b5-e69e-46c0-a6ed-d982fe3a4d42\"")},
    };
    // Ids start at 100 to stay clear of the fixed rows' 1 to 16, so set_mux gets 100 and
    // release_sequence 111.
    int id = 100;
    for (const auto& method : acknowledged) {
        cases.push_back({"acknowledged", simple(method, id), json, ok(id, "\"\"")});
        ++id;
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_reply(c.request, 200, c.content_type, c.body);
    }
    // After every row, set_engine_state included, the state must still equal the starting one;
    // this proves none of these calls changes it.
    EXPECT_EQ(state(), (State{"stop", "0", false}));
}

// --- State sequences -----------------------------------------------------------------

TEST_F(SrvPoco, StatusGoesFromStopToReadyThenProcessingForGood) {
    // While the stored status is "stop", get_engine_state reports "ready", and querying again does
    // not change that.
    expect_ok(engine_state(1, "status"), ok(1, "\"ready\""));
    expect_ok(engine_state(2, "status"), ok(2, "\"ready\""));
    // set_engine_state is acknowledged without touching the status.
    expect_ok(simple("set_engine_state", 3), ok(3, "\"\""));  // acknowledged only
    expect_ok(engine_state(4, "status"), ok(4, "\"ready\""));
    // start_experiment moves the status to processing. A second start leaves it there, and no call
    // in these tests leads back.
    expect_ok(simple("start_experiment", 5), ok(5, "\"\""));
    expect_ok(engine_state(6, "status"), ok(6, "\"processing\""));
    expect_ok(simple("start_experiment", 7), ok(7, "\"\""));
    expect_ok(engine_state(8, "status"), ok(8, "\"processing\""));
}

TEST_F(SrvPoco, StartExperimentMovesStopStraightToProcessing) {
    // No "params": start_experiment reads none.
    expect_ok(simple("start_experiment", 1), ok(1, "\"\""));
    // Checks the stored state as well as the RPC view, so both must agree.
    EXPECT_EQ(state().status, "processing");
    expect_ok(engine_state(2, "status"), ok(2, "\"processing\""));
}

TEST_F(SrvPoco, BiasVoltageGainIsStoredAsText) {
    // The gain starts as "0". A numeric parameter 120 is stored and echoed as the string "120".
    expect_ok(engine_state(1, "bias_voltage_gain"), ok(1, "\"0\""));
    expect_ok(board_command(2, "set_bias_voltage_gain", "120"),
              ok(2, "{\"bias_voltage_gain\":\"120\"}"));
    expect_ok(engine_state(3, "bias_voltage_gain"), ok(3, "\"120\""));
    // set_bias_voltage only echoes.
    expect_ok(board_command(4, "set_bias_voltage", "7"), ok(4, "{\"bias_voltage\":\"7\"}"));
    // Still 120 after set_bias_voltage, so the two commands do not share storage.
    expect_ok(engine_state(5, "bias_voltage_gain"), ok(5, "\"120\""));
    // A string parameter replaces the gain as it stands; nothing requires it to look numeric.
    expect_ok(board_command(6, "set_bias_voltage_gain", "\"high\""),
              ok(6, "{\"bias_voltage_gain\":\"high\"}"));
    expect_ok(engine_state(7, "bias_voltage_gain"), ok(7, "\"high\""));
}

TEST_F(SrvPoco, IntegersUpToTheSixtyFourBitLimitsKeepTheirValue) {
    // Each pair is the raw parameters JSON and the text expected to be stored. The unsigned
    // maximum, the signed minimum and 2^63 (which fits only as unsigned) all keep their exact
    // digits. The same 2^64 + 1 that the malformed table rejects as a bare number is accepted here
    // because it is quoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"18446744073709551615", "18446744073709551615"},  // 2^64 - 1
        {"-9223372036854775808", "-9223372036854775808"},  // -2^63
        {"9223372036854775808", "9223372036854775808"},    // 2^63
        // A text is no number, however long its digits.
        {"\"18446744073709551617\"", "18446744073709551617"},
    };
    int id = 1;
    for (const auto& [parameters, stored] : cases) {
        SCOPED_TRACE(parameters);
        expect_ok(board_command(id, "set_bias_voltage_gain", parameters),
                  ok(id, "{\"bias_voltage_gain\":\"" + stored + "\"}"));
        // Checks the stored gain, not just the echo in the reply.
        EXPECT_EQ(state().gain, stored);
        ++id;
    }
    // Digits inside a string are text wherever they are.
    expect_ok(
        "{\"method\":\"set_mux\",\"id\":5,\"note\":\"18446744073709551617 \\\" "
        "99999999999999999999\"}",
        ok(5, "\"\""));
}

TEST_F(SrvPoco, FirstClaimGetsTheBuiltArrayLaterOnesTheDocument) {
    // The first claim's reply is an array holding one object; its start and end are strings and
    // its data is empty, with members in the order end, data, start.
    const std::string built =
        ok(1, "[{\"end\":\"[0,65532,0,0]\",\"data\":[],\"start\":\"[0,65532,0,0]\"}]");
    expect_ok(simple("claim_sequence_all_channels", 1), built);
    // The first claim sets the claimed flag.
    EXPECT_TRUE(state().claimed);
    // Every later claim serves the claim document as text, identically each time.
    expect_reply(simple("claim_sequence_all_channels", 2), 200, "text", srvpoco_test::claim_doc);
    expect_reply(simple("claim_sequence_all_channels", 3), 200, "text", srvpoco_test::claim_doc);
}

// --- Files that are missing ------------------------------------------------------------

TEST_F(SrvPoco, MissingDocumentIsAServerErrorAndTheClaimStays) {
    // Removes two documents the server would read from disk.
    remove_doc("static_data.json");
    remove_doc("claim_sequence_all_channels.json");
    EXPECT_EQ(call(simple("get_static_data", 1)).status, 500);
    // The first claim still answers 200, because it sends the built array rather than the removed
    // file.
    EXPECT_EQ(call(simple("claim_sequence_all_channels", 2)).status, 200);
    // From the second claim on, the removed file is needed, so the reply is 500; the claimed flag
    // set by the first claim stays true.
    EXPECT_EQ(call(simple("claim_sequence_all_channels", 3)).status, 500);
    EXPECT_TRUE(state().claimed);
    // A failed document read does not stop the server from serving.
    expect_ok(simple("create_sequence_reader", 4), ok(4, "\"abc123\""));
}

// --- Malformed calls: the HTTP library's 500, no state change, service goes on -------

struct MalformedCase {
    const char* name;
    std::string body;
    // The "Command: " line written before the call failed; empty when there is none.
    std::string command_line;
};

TEST_F(SrvPoco, MalformedCallsFailWithoutChangingState) {
    // What the server logs for set_bias_voltage_gain before it reads parameters, spacing and " ,"
    // separator included.
    const std::string gain_logged = "Command: board_command_ex ,board cmd: set_bias_voltage_gain";
    // Every row must get the library's 500, leave the starting state untouched and log only up to
    // the point where it failed. The rows cover: bodies that are not a single object; a missing or
    // mistyped method, id or params; an id outside int as a number or as a numeric string; nesting
    // beyond max_json_depth; and an integer beyond 64 bits anywhere in the body.
    const std::vector<MalformedCase> cases = {
        {"empty body", "", ""},
        {"not JSON", "method=start_experiment", ""},
        {"cut short", "{\"method\":\"start_experiment\",\"id\":", ""},
        {"two objects", "{\"method\":\"start_experiment\",\"id\":1}{}", ""},
        {"an array", "[{\"method\":\"start_experiment\",\"id\":1}]", ""},
        {"a string", "\"start_experiment\"", ""},
        {"a number", "5", ""},
        {"null", "null", ""},
        {"no method", "{\"id\":1}", ""},
        {"null method", "{\"method\":null,\"id\":1}", ""},
        {"no id", "{\"method\":\"start_experiment\"}", ""},
        {"null id", "{\"method\":\"start_experiment\",\"id\":null}", ""},
        {"id not a number", "{\"method\":\"start_experiment\",\"id\":\"one\"}", ""},
        {"id out of range", "{\"method\":\"start_experiment\",\"id\":2147483648}", ""},
        {"id below the range", "{\"method\":\"start_experiment\",\"id\":-2147483649}", ""},
        {"id as a numeric string out of range",
         "{\"method\":\"start_experiment\",\"id\":\"2147483648\"}", ""},
        // The id is read before the method is looked up: no 501 without a valid call.
        {"unknown method without id", "{\"method\":\"no_such_method\"}", ""},
        {"claim with bad id", "{\"method\":\"claim_sequence_all_channels\",\"id\":\"x\"}", ""},
        {"gain set with bad id",
         "{\"method\":\"board_command_ex\",\"id\":\"x\",\"params\":{\"command\":\"set_bias_voltage_"
         "gain\",\"parameters\":5}}",
         ""},
        {"status without params", "{\"method\":\"get_engine_state\",\"id\":1}", ""},
        {"params not an object", "{\"method\":\"get_engine_state\",\"id\":1,\"params\":\"status\"}",
         ""},
        {"params an array",
         "{\"method\":\"get_engine_state\",\"id\":1,\"params\":[{\"state_id\":\"status\"}]}", ""},
        {"no state_id", "{\"method\":\"get_engine_state\",\"id\":1,\"params\":{}}", ""},
        {"board command without params", "{\"method\":\"board_command_ex\",\"id\":1}", ""},
        {"board command with params not an object",
         "{\"method\":\"board_command_ex\",\"id\":1,\"params\":5}", ""},
        {"board command without command",
         "{\"method\":\"board_command_ex\",\"id\":1,\"params\":{\"parameters\":5}}", ""},
        // "parameters" is read for every command, after the command's line is logged.
        {"gain without parameters",
         "{\"method\":\"board_command_ex\",\"id\":1,\"params\":{\"command\":\"set_bias_voltage_"
         "gain\"}}",
         gain_logged},
        {"bias voltage without parameters",
         "{\"method\":\"board_command_ex\",\"id\":1,\"params\":{\"command\":\"set_bias_voltage\"}}",
         "Command: board_command_ex ,board cmd: set_bias_voltage"},
        {"other command without parameters",
         "{\"method\":\"board_command_ex\",\"id\":1,\"params\":{\"command\":\"reset_asic\"}}",
         "Command: board_command_ex ,board cmd: reset_asic"},
        {"nested deeper than the limit",
         std::string(srvpoco::max_json_depth + 1, '[') +
             std::string(srvpoco::max_json_depth + 1, ']'),
         ""},
        {"a call one level deeper than the limit", call_nested(srvpoco::max_json_depth + 1), ""},
        // The JSON parser keeps an integer beyond 64 bits reduced modulo 2^64 (2^64 + 1 read
        // as 1): such a body is malformed.
        {"id 2^64 + 1", "{\"method\":\"start_experiment\",\"id\":18446744073709551617}", ""},
        {"id 2^64", "{\"method\":\"start_experiment\",\"id\":18446744073709551616}", ""},
        {"id far beyond 64 bits",
         "{\"method\":\"start_experiment\",\"id\":100000000000000000000001}", ""},
        {"id below -2^63", "{\"method\":\"start_experiment\",\"id\":-9223372036854775809}", ""},
        {"gain set to 2^64 + 1", board_command(1, "set_bias_voltage_gain", "18446744073709551617"),
         ""},
        {"gain set to 2^64 + 1 with leading zeros",
         board_command(1, "set_bias_voltage_gain", "-000018446744073709551617"), ""},
        {"such an integer in a member nobody reads",
         "{\"method\":\"start_experiment\",\"id\":1,\"extra\":{\"n\":[1,18446744073709551619]}}",
         ""},
        {"deep nesting inside a call",
         "{\"method\":\"set_mux\",\"id\":1,\"params\":" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops captured log lines so each row's count starts from zero.
        _channel->clear();
        const HttpReply reply = call(c.body);
        EXPECT_EQ(reply.status, 500);
        // The claim and gain rows with a bad id must leave the state as it was too, which shows
        // the id is checked before those handlers act.
        EXPECT_EQ(state(), (State{"stop", "0", false}));
        // The three request lines, then the command's line only where it came before the
        // failure.
        const std::vector<std::string> lines = _channel->lines();
        // ASSERT stops this row before lines[3] is read when the count is wrong. Three request
        // lines are always written; a fourth appears only where the command's line was logged
        // before the failure.
        ASSERT_EQ(lines.size(), c.command_line.empty() ? 3u : 4u);
        // Without a body the client sends no length, which the library reports as -1.
        EXPECT_EQ(lines[1],
                  "Request len: " + (c.body.empty() ? "-1" : std::to_string(c.body.size())));
        if (!c.command_line.empty()) {
            EXPECT_EQ(lines[3], c.command_line);
        }
    }
    // After every failing row, the same server still answers a valid call.
    expect_ok(simple("create_sequence_reader", 2), ok(2, "\"abc123\""));
}

TEST_F(SrvPoco, NestingUpToTheLimitIsAccepted) {
    // Exactly max_json_depth levels passes; one level more is rejected in the malformed table.
    // call_nested puts max_json_depth - 1 arrays inside the call object.
    expect_ok(call_nested(srvpoco::max_json_depth), ok(1, "\"\""));
}

// --- Methods outside the table ---------------------------------------------------------

TEST_F(SrvPoco, UnknownMethodIsNotImplementedAndNamed) {
    // Names are compared exactly: a change of letter case is another method.
    EXPECT_EQ(call(simple("Set_mux", 2)).reason, "Not Implemented");
    // A name that matches no method gets 501 with a JSON body. The body echoes the id and the
    // method exactly as sent; this one differs from get_engine_state only in letter case.
    expect_reply(simple("Get_Engine_State", 3), 501, json,
                 "{\"error\":\"Method not found\",\"id\":3,\"method\":\"Get_Engine_State\"}");
    expect_reply(simple("no_such_method", 4), 501, json,
                 "{\"error\":\"Method not found\",\"id\":4,\"method\":\"no_such_method\"}");
    // An unknown method changes no state, and the next valid call still succeeds.
    EXPECT_EQ(state(), (State{"stop", "0", false}));
    expect_ok(simple("create_sequence_reader", 5), ok(5, "\"abc123\""));
}

TEST_F(SrvPoco, KeepAliveSessionCarriesSeveralCalls) {
    // One client session carries every call, so the server must keep the connection open after
    // each reply, including a 501 and a text document.
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(_port));
    session.setKeepAlive(true);
    // A 10-second timeout makes a hung server fail the test instead of blocking it.
    session.setTimeout(Poco::Timespan(10, 0));
    const std::vector<std::pair<std::string, std::string>> calls = {
        {simple("set_mux", 1), ok(1, "\"\"")},
        {simple("nope", 2), "{\"error\":\"Method not found\",\"id\":2,\"method\":\"nope\"}"},
        {simple("get_static_data", 3), srvpoco_test::static_data_doc},
        {engine_state(4, "status"), ok(4, "\"ready\"")},
    };
    for (const auto& [request_body, expected] : calls) {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/jsonrpc",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        // The explicit length tells the server where each body ends on the shared connection.
        request.setContentLength(static_cast<std::streamsize>(request_body.size()));
        session.sendRequest(request) << request_body;
        Poco::Net::HTTPResponse response;
        std::string body;
        // Reads the full body so the connection is ready for the next request.
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        EXPECT_EQ(body, expected);
        // Every reply, the error included, must keep the connection alive.
        EXPECT_TRUE(response.getKeepAlive());
    }
}

// --- Routing ---------------------------------------------------------------------------

TEST_F(SrvPoco, OnlyTheExactPathHasAHandler) {
    // Paths that differ by a trailing slash, a query string, letter case or a suffix. Each must
    // get the library's 501, because no handler serves them.
    for (const char* uri :
         {"/", "/jsonrpc/", "/jsonrpc?x=1", "/jsonrpc?", "/JSONRPC", "/Jsonrpc", "/jsonrpc2"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(http_request(_port, simple("set_mux", 1), uri).status, 501);
    }
    // The request lines are the handler's: a path without one logs nothing.
    EXPECT_TRUE(_channel->lines().empty());

    // Any HTTP method reaches the handler; a GET without a body is a call that fails.
    for (const char* method : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        // The HTTP verb is never checked: each of these sends a body and gets the normal set_mux
        // reply.
        const HttpReply reply = http_request(_port, simple("set_mux", 2), "/jsonrpc", method);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, ok(2, "\"\""));
    }
    // A GET with an empty body is the empty-body case of the malformed table, so it gets 500.
    EXPECT_EQ(http_request(_port, "", "/jsonrpc", "GET").status, 500);
}

// --- Body size limit -------------------------------------------------------------------

TEST_F(SrvPoco, BodiesOverOneMebibyteAreRefused) {
    const std::string call_text = simple("start_experiment", 1);
    // Pads a valid call with trailing spaces, which JSON allows, until it is exactly
    // max_body_bytes long, so the limit itself can be tested. One more space goes over.
    std::string at_limit = call_text + std::string(srvpoco::max_body_bytes - call_text.size(), ' ');
    ASSERT_EQ(at_limit.size(), srvpoco::max_body_bytes);
    const std::string over_limit = at_limit + " ";
    // The refusal quotes the limit: 1048576 = 1024 * 1024 bytes.
    const std::string refusal = "{\"error\":\"Request body larger than 1048576 bytes\"}";

    HttpReply reply = http_request(_port, over_limit);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.reason, "Request Entity Too Large");
    EXPECT_EQ(reply.body, refusal);
    // A chunked body declares no length, so the limit must also hold while the body is read; the
    // refusal is the same.
    reply = http_request(_port, over_limit, "/jsonrpc", "POST", /*chunked=*/true);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, refusal);
    // Neither refused body reached start_experiment.
    EXPECT_EQ(state().status, "stop");

    // A body exactly at the limit is processed even when chunked, and its start_experiment moves
    // the status to processing.
    reply = http_request(_port, at_limit, "/jsonrpc", "POST", /*chunked=*/true);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(state().status, "processing");
}

// --- Log lines -------------------------------------------------------------------------

TEST_F(SrvPoco, RequestsAreLoggedThroughTheApplicationLogger) {
    const std::string body = engine_state(1, "status");
    ASSERT_EQ(call(body).status, 200);
    std::vector<std::string> lines = _channel->lines();
    ASSERT_EQ(lines.size(), 4u);
    // rfind(..., 0) == 0 is a prefix test, because the client's port changes with each connection.
    EXPECT_EQ(lines[0].rfind("Request from 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Request len: " + std::to_string(body.size()));
    EXPECT_EQ(lines[2], "Content type: application/json");
    EXPECT_EQ(lines[3], "Command: get_engine_state ,state_id: status");

    // Pairs of a call and the fourth line it must log. board_command_ex adds its command after "
    // ,board cmd: ".
    std::vector<std::pair<std::string, std::string>> commands = {
        {simple("get_static_data", 1), "Command: get_static_data"},
        {simple("calibrate", 1), "Command: calibrate"},
        {simple("release_sequence", 1), "Command: release_sequence"},
        {board_command(1, "set_bias_voltage", "3"),
         "Command: board_command_ex ,board cmd: set_bias_voltage"},
        // Logged before the missing "parameters" fails the call.
        {"{\"method\":\"board_command_ex\",\"id\":1,\"params\":{\"command\":\"c\"}}",
         "Command: board_command_ex ,board cmd: c"},
    };
    // Each acknowledging method logs its bare name; release_sequence already appears in the list
    // above.
    for (const char* acknowledged :
         {"set_mux", "reset_channel_states", "reset_cumul_statistics", "user_message",
          "set_mux_all", "set_mux_thresholds", "set_bulk_writer_config", "set_read_writer_config",
          "set_engine_state", "update_analysis_configuration", "tweak_analysis_configuration"}) {
        commands.push_back({simple(acknowledged, 1), std::string("Command: ") + acknowledged});
    }
    // Only the log is checked here, not the reply: exactly four lines, the last being the
    // command's.
    for (const auto& [request_body, line] : commands) {
        _channel->clear();
        call(request_body);
        lines = _channel->lines();
        ASSERT_EQ(lines.size(), 4u) << line;
        EXPECT_EQ(lines[3], line);
    }
    // These methods, and an unknown one, log only the three request lines.
    for (const char* quiet :
         {"get_analysis_configuration", "start_experiment", "create_sequence_reader",
          "claim_sequence_all_channels", "create_read_reader", "not_a_method"}) {
        _channel->clear();
        call(simple(quiet, 1));
        EXPECT_EQ(_channel->lines().size(), 3u) << quiet;
    }

    // A request without a length or a content type: the library's -1 and an empty type.
    _channel->clear();
    // The request is built by hand so it carries no body, no content length and no content type.
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(_port));
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest bare(Poco::Net::HTTPRequest::HTTP_GET, "/jsonrpc",
                                Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(bare);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    // A request with no body is a malformed call, so it gets 500.
    EXPECT_EQ(response.getStatus(), 500);
    lines = _channel->lines();
    ASSERT_EQ(lines.size(), 3u);
    // A missing length is logged as -1, and a missing content type as nothing after the colon.
    EXPECT_EQ(lines[1], "Request len: -1");
    EXPECT_EQ(lines[2], "Content type: ");
}

TEST_F(SrvPoco, ClientTextInLogLinesCannotStartALine) {
    struct Case {
        std::string request;
        std::string content_type;
        std::string line;  // the fourth line, the command's
    };
    // In the first case, the JSON \n escapes become line feeds once parsed. The log must show them
    // as backslash-n, so the text that follows stays on the same line. In the second case, CR, tab
    // and ESC become \xHH, and a real backslash followed by n is doubled so it stays distinct from
    // an escaped line feed.
    const std::vector<Case> cases = {
        {engine_state(1, "x\\nRequest from 6.6.6.6:6666\\nCommand: start_experiment"),
         "application/json",
         "Command: get_engine_state ,state_id: x\\nRequest from 6.6.6.6:6666\\nCommand: "
         "start_experiment"},
        {board_command(2, "a\\r\\tb\\\\n\\u001b[31m", "1"), "application/json;\tcharset=utf-8",
         "Command: board_command_ex ,board cmd: a\\x0D\\x09b\\\\n\\x1B[31m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        _channel->clear();
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(_port));
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/jsonrpc",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // The second content type holds a tab, so the content-type line is also expected to pass
        // through log_text.
        request.setContentType(c.content_type);
        request.setContentLength(static_cast<std::streamsize>(c.request.size()));
        session.sendRequest(request) << c.request;
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        EXPECT_EQ(response.getStatus(), 200);
        const std::vector<std::string> lines = _channel->lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[2], "Content type: " + srvpoco::log_text(c.content_type));
        EXPECT_EQ(lines[3], c.line);
    }
}

// The rows show log_text's rule. A line feed becomes \n; every other byte below 0x20, and 0x7F,
// becomes \x with two uppercase hex digits; a backslash is doubled. Space, ~ and bytes from 0x80
// upward pass unchanged, so UTF-8 survives. The embedded NUL needs the explicit length 3, since a
// C string would end there.
TEST(SrvPocoLogText, ControlCharactersAndBackslashesAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"get_engine_state", "get_engine_state"},
        {"a\nb", "a\\nb"},
        {"\r\t", "\\x0D\\x09"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1f\x20\x7e\x7f", "\\x1F ~\\x7F"},
        {"\\n", "\\\\n"},  // a backslash and an n stay two characters apart from a line feed
        {"\xc2\xb5s", "\xc2\xb5s"},  // UTF-8 passes
    };
    for (const auto& [text, logged] : cases)
        EXPECT_EQ(srvpoco::log_text(text), logged) << text;
}

// --- The application ---------------------------------------------------------------------

TEST(SrvPocoApplication, PortInUseFailsInsteadOfSharingThePort) {
    // Held the way Poco's port constructor binds, SO_REUSEPORT included: a server that set
    // it too would share the port and split its connections with this socket.
    const int port = srvpoco_test::free_port();
    // Holds the port for the rest of the test, with a listen backlog of 64.
    Poco::Net::ServerSocket occupied(static_cast<Poco::UInt16>(port), 64);

    // The exit code of run reaches this thread through the promise; the lambda is mutable so it
    // can call set_value on the moved promise.
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread server([port, r = std::move(result)]() mutable {
        // The application runs on its own thread because run blocks for as long as it serves.
        srvpoco_test::TestApplication app(port, new srvpoco_test::CaptureChannel);
        char name[] = "srvpoco_test";
        char* argv[] = {name, nullptr};
        r.set_value(app.run(1, argv));
    });
    // Waits up to 10 s for run to return; a server that had bound the port would still be running
    // then.
    const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended)
        Poco::Util::ServerApplication::terminate();
    server.join();
    ASSERT_TRUE(ended) << "the server bound a port in use";
    // A nonzero exit code means run reported failure.
    EXPECT_NE(done.get(), 0);
}

// A configuration's port beyond 16 bits is used as its low 16 bits; its state string
// changes no reply.
class ConfiguredApplication : public srvpoco_test::TestApplication {
  public:
    using TestApplication::TestApplication;

  protected:
    // The status string is set before the base initialize, so it is in place whenever that
    // initialization reads the configuration.
    void initialize(Poco::Util::Application& self) override {
        config().setString("SeqPocoServer.status", "processing");
        TestApplication::initialize(self);
    }
};

TEST(SrvPocoApplication, ConfiguredPortIsTakenAsItsLowSixteenBits) {
    {
        // Resets the shared status under its mutex, because an earlier test in the same process
        // may have left it at processing.
        std::lock_guard<std::mutex> lock(srvpoco::state_mutex);
        srvpoco::status_global = "stop";
    }
    const int port = srvpoco_test::free_port();
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread server([port, r = std::move(result)]() mutable {
        // port + 65536 has the same low 16 bits as port; for example, 40000 + 65536 = 105536,
        // whose low 16 bits are 40000.
        ConfiguredApplication app(port + 65536, new srvpoco_test::CaptureChannel);
        char name[] = "srvpoco_test";
        char* argv[] = {name, nullptr};
        r.set_value(app.run(1, argv));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 5 ms until the port accepts, run returns, or 10 s pass.
    while (!srvpoco_test::accepts_connections(port) &&
           done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not running means run returned before it could serve.
    const bool running = done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    const bool serving = running && srvpoco_test::accepts_connections(port);
    HttpReply reply;
    if (serving) {
        reply = http_request(port,
                             "{\"method\":\"get_engine_state\",\"id\":1,\"params\":{"
                             "\"state_id\":\"status\"}}");
    }
    // Stops the server before join; the assertions come after join, so a failed ASSERT cannot
    // leave the thread running.
    if (running)
        Poco::Util::ServerApplication::terminate();
    server.join();
    ASSERT_TRUE(serving) << "nothing served on the port's low 16 bits";
    EXPECT_EQ(reply.status, 200);
    // The reply is "ready" even though the configuration says processing, because the shared
    // status was reset to "stop".
    EXPECT_EQ(reply.body, ok(1, "\"ready\""));
    // After terminate, run returns 0.
    EXPECT_EQ(done.get(), 0);
}

}  // namespace
