// A network of the test's own, for end-to-end tests of a program that can only listen on a
// fixed port, and a way to say who holds that port when the test has to share the machine's.
//
// Test code only. enter() changes the whole process: call it first thing in main(), before
// any thread exists (a process with several threads cannot enter a new user namespace).
#pragma once

#include <string>

namespace private_net {

// Moves this process into a new network namespace whose loopback is up, so that whatever it
// and its children bind is theirs alone. Tried as it is (root, or CAP_SYS_ADMIN), then inside
// a new user namespace that maps the user to itself (ordinary users, where the system allows
// it). Returns true when it worked; false with the reason in `*why_not` (when given) when it
// did not, and the process then stays in the network it had.
bool enter(std::string* why_not = nullptr);

// True when a TCP server could listen on `port` of every IPv4 address here now (address
// reuse allowed, as servers set it, so connections in TIME_WAIT do not count).
bool port_free(int port);

// Names the programs listening on TCP `port` in this process's network, e.g.
// "python3 -m http.server 8000 (pid 1234)"; several are joined with ", ". A listener whose
// process cannot be seen (another user's, without the rights to look) is named by its user;
// "no program" when nothing listens there.
std::string port_holder(int port);

}  // namespace private_net
