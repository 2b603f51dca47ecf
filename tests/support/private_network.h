// A network of the test's own: the test process moves into a fresh network namespace in which only the
// loopback interface exists, with documentation-range prefixes routed to it. Servers listening on such
// addresses look like hosts on the internet to the program (whose address rules refuse loopback proxies),
// while no packet can leave the machine.
#pragma once

#include <string>
#include <vector>

namespace qrl::testing {

// Moves this process into a private network namespace (the first call; later calls stay in it) and makes
// every address of `prefixes` ("203.0.113.0/24") local. Call before starting any thread: threads started
// earlier stay outside. Needs root; aborts the test program with a message otherwise, since the tests
// that ask for it cannot run without it.
void enterPrivateNetwork(const std::vector<std::string>& prefixes = {"203.0.113.0/24"});

}  // namespace qrl::testing
