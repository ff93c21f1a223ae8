// The state values under simultaneous calls: over real HTTP on the server's own connection
// threads, and through the method table directly from many threads (which ThreadSanitizer
// sees whole, Poco's own code being uninstrumented).
#include "srvpoco_fixture.hpp"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string built_claim =
    "{\"error\":\"0\",\"id\":1,\"result\":[{\"end\":\"[0,65532,0,0]\",\"data\":[],\"start\":\"[0,"
    "65532,0,0]\"}]}";
const std::string claim_call = "{\"method\":\"claim_sequence_all_channels\",\"id\":1}";

// Holds every thread until all have arrived, then lets them go at once.
class StartLine {
  public:
    // Each StartLine serves one start only and needs exactly `count` arrivals: with fewer, the
    // threads already waiting never leave, and a further call drops _waiting below zero and waits
    // forever.
    explicit StartLine(int count) : _waiting(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(_mutex);
        // The last thread to arrive wakes the others and returns at once; the predicate below
        // keeps a spurious wakeup from releasing a thread early.
        if (--_waiting == 0) {
            _go.notify_all();
            return;
        }
        _go.wait(lock, [this] { return _waiting == 0; });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _go;
    int _waiting;
};

class SrvPocoConcurrency : public srvpoco_test::ServerFixture {};

TEST_F(SrvPocoConcurrency, SimultaneousFirstClaimsOverHttpBuildTheArrayOnce) {
    // Several client counts, five rounds each, because two claims overlap on the server only in
    // some runs.
    for (const int clients : {2, 4, 16}) {
        for (int round = 0; round < 5; ++round) {
            // Each round starts from fresh state, so the claims that follow are again first
            // claims.
            reset_state();
            StartLine start(clients);
            std::vector<srvpoco_test::HttpReply> replies(static_cast<std::size_t>(clients));
            std::vector<std::thread> threads;
            for (int i = 0; i < clients; ++i) {
                threads.emplace_back([&, i] {
                    // No request is sent until every thread is ready, so the requests reach the
                    // server as close together as possible.
                    start.arrive_and_wait();
                    // Each thread writes only its own slot, and the joins below come before any
                    // read, so the vector needs no lock.
                    replies[static_cast<std::size_t>(i)] = call(claim_call);
                });
            }
            for (auto& t : threads)
                t.join();

            int built = 0;
            for (const auto& reply : replies) {
                ASSERT_EQ(reply.status, 200);
                // The one claim that builds the array is answered with JSON; every other claim
                // gets claim_doc as "text", so exactly one JSON reply per round shows the array
                // was built once.
                if (reply.content_type == "application/json") {
                    EXPECT_EQ(reply.body, built_claim);
                    ++built;
                } else {
                    EXPECT_EQ(reply.content_type, "text");
                    EXPECT_EQ(reply.body, srvpoco_test::claim_doc);
                }
            }
            EXPECT_EQ(built, 1) << clients << " clients, round " << round;
        }
    }
}

TEST_F(SrvPocoConcurrency, SimultaneousStatusCallsOverHttpNeverSeeStop) {
    constexpr int clients = 16;
    StartLine start(clients);
    std::vector<std::string> bodies(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // Threads 0, 4, 8 and 12 start the experiment; the other twelve read the status at the
        // same moment.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const std::string request =
                i % 4 == 0 ? "{\"method\":\"start_experiment\",\"id\":1}"
                           : "{\"method\":\"get_engine_state\",\"id\":1,\"params\":{\"state_id\":"
                             "\"status\"}}";
            bodies[static_cast<std::size_t>(i)] = call(request).body;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < clients; ++i) {
        const std::string& body = bodies[static_cast<std::size_t>(i)];
        if (i % 4 == 0) {
            EXPECT_EQ(body, "{\"error\":\"0\",\"id\":1,\"result\":\"\"}");
        } else {
            // A status read may come before or after a start, so "ready" and "processing" are both
            // right; any other value, such as "stop", fails.
            EXPECT_TRUE(body == "{\"error\":\"0\",\"id\":1,\"result\":\"ready\"}" ||
                        body == "{\"error\":\"0\",\"id\":1,\"result\":\"processing\"}")
                << body;
        }
    }
    EXPECT_EQ(state().status, "processing");
}

// Straight through the method table: every thread mixes the calls that touch the state.
TEST_F(SrvPocoConcurrency, MethodTableKeepsEachStepWhole) {
    Poco::Logger& log = Poco::Logger::get("srvpoco_concurrency_test");
    // Output is discarded through a NullChannel, because each round logs every call answer_call
    // handles.
    log.setChannel(new Poco::NullChannel);
    const std::string status_text =
        "{\"method\":\"get_engine_state\",\"id\":1,\"params\":{\"state_id\":\"status\"}}";
    const std::string start_text = "{\"method\":\"start_experiment\",\"id\":1}";
    const std::string gain_get_text =
        "{\"method\":\"get_engine_state\",\"id\":1,\"params\":{\"state_id\":"
        "\"bias_voltage_gain\"}}";

    constexpr int threads_count = 8;
    constexpr int rounds = 200;
    std::vector<std::string> gain_sets;
    // The set of allowed gain replies starts with "0", the value a gain read can return before any
    // set has landed.
    std::set<std::string> gain_replies_allowed = {"{\"error\":\"0\",\"id\":1,\"result\":\"0\"}"};
    for (int i = 0; i < threads_count; ++i) {
        gain_sets.push_back(
            "{\"method\":\"board_command_ex\",\"id\":1,\"params\":{\"command\":\"set_bias_"
            "voltage_gain\",\"parameters\":\"gain-of-thread-" +
            std::to_string(i) + "-with-a-long-text-that-is-not-inline\"}}");
        // A gain read may follow any thread's set, so each thread's value is allowed, but only
        // whole; a torn or mixed string matches none of them.
        gain_replies_allowed.insert("{\"error\":\"0\",\"id\":1,\"result\":\"gain-of-thread-" +
                                    std::to_string(i) + "-with-a-long-text-that-is-not-inline\"}");
    }

    for (int round = 0; round < rounds; ++round) {
        reset_state();
        StartLine start(threads_count);
        std::atomic<int> built{0};
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < threads_count; ++i) {
            threads.emplace_back([&, i] {
                // Each call object belongs to one thread, as each request does in the server.
                const auto claim = srvpoco::parse_call(claim_call);
                // Odd threads read the status and even threads start the experiment, four of each.
                const auto step = srvpoco::parse_call(i % 2 ? status_text : start_text);
                const auto gain_set = srvpoco::parse_call(gain_sets[static_cast<std::size_t>(i)]);
                const auto gain_get = srvpoco::parse_call(gain_get_text);
                // Parsing is done before the start line, so that only the answer_call steps
                // overlap.
                start.arrive_and_wait();
                // The counter is atomic because all eight threads may increment it at once.
                if (srvpoco::answer_call(*claim, log).kind == srvpoco::Reply::Kind::json)
                    ++built;
                const std::string status = srvpoco::answer_call(*step, log).body;
                // A status reply containing "stop" counts as bad.
                if (status.find("\"stop\"") != std::string::npos)
                    ++bad;
                srvpoco::answer_call(*gain_set, log);
                if (gain_replies_allowed.count(srvpoco::answer_call(*gain_get, log).body) == 0)
                    ++bad;
            });
        }
        for (auto& t : threads)
            t.join();
        // ASSERT stops at the first failing round and names it, instead of repeating the failure
        // in each of the 200 rounds.
        ASSERT_EQ(built.load(), 1) << "round " << round;
        ASSERT_EQ(bad.load(), 0) << "round " << round;
        // Every round has four start calls, so the state must end as "processing".
        ASSERT_EQ(state().status, "processing");
    }
}

}  // namespace
