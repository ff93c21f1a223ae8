#include "srvpoco_fixture.hpp"

#include <gtest/gtest.h>

// Poco closes and deletes a socket on whichever thread drops its last reference, counted with
// atomics in Poco's own (uninstrumented) code. ThreadSanitizer cannot see that ordering, and
// would report a socket that a connection thread used and the accepting thread (the acceptor's
// dispatch, which drops its copy after queueing the connection) or the connection's end then
// released. The server's own code keeps its own descriptors (dup).
extern "C" const char* __tsan_default_suppressions() {
    return "race:Poco::Net::SocketImpl::close\n"
           "race:srvpoco::Http_Server::Acceptor::dispatch\n";
}

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask.
    srvpoco_test::block_termination_signals();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
