// The main of ms-master's end-to-end test programs (master_e2e_main.cpp).
// As root it moves the program into a network namespace of its own and sets
// MS_TESTS_IN_NAMESPACE=1; then, where a file of the program asked for
// them, into mounts of its own and a hosts file with names only the tests
// resolve. All of it before any thread starts, as the system asks.
//
// A file asks at namespace scope, so that the asking is done by static
// initialisation, before main:
//   [[maybe_unused]] const bool kMounts = ms::testing::AskForPrivateMounts();
#pragma once

#include <string>

namespace ms::testing {

// Mounts of the program's own (a tmpfs to fill). Always true.
bool AskForPrivateMounts();
// The lines ("239.1.2.3 multicast.ms-test") added to the system's hosts in
// a hosts file of the program's own (which needs mounts of its own too).
// Always true.
bool AskForTestHosts(const std::string& lines);

// What main made of them: true when the program has mounts of its own,
// else why not (as a skipped test says it).
bool HavePrivateMounts();
std::string WhyNoPrivateMounts();
// True when the lines asked for resolve, else why not.
bool HaveTestHosts();
std::string WhyNoTestHosts();

}  // namespace ms::testing
