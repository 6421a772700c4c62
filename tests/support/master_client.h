// A master's client side for tests and benchmarks on loopback: connections
// from a chosen source address, the list a master serves, its status page.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ms::testing {

// "a.b.c.d" for a host-order address (with the scripted platform, in
// fake_platform.cpp).
std::string Dotted(std::uint32_t address);

// A TCP connection from a given loopback address to 127.0.0.1:port, so
// that abusive clients do not share the library's address (and its
// per-address allowance); -1 when it cannot connect. before_connect, when
// given, sets the socket's options first.
int ConnectFrom(std::uint32_t source, std::uint16_t port,
                const std::function<void(int)>& before_connect = {});

// Everything fd yields until the other side closes; fd is closed.
std::string ReadToClose(int fd);

// The "address:port" lines the master at 127.0.0.1:port lists (asked with
// "001"), or one line in parentheses saying why there are none.
std::set<std::string> MasterListAt(std::uint16_t port);
// Asks the master at 127.0.0.1:port until it lists `want` (true), for up
// to `seconds`.
bool ListBecomesAt(std::uint16_t port, const std::set<std::string>& want,
                   double seconds);

// GET path from the HTTP server at 127.0.0.1:port, the body only.
std::string HttpGetAt(std::uint16_t port, const std::string& path);
// One counter or gauge of the /metrics served at 127.0.0.1:port, -1 when
// it is not there.
long long MetricAt(std::uint16_t port, const std::string& name);

// A UDP socket bound to address:port (port 0: any), -1 when it cannot be.
int BoundUdp(std::uint32_t address, std::uint16_t port);
// The port a bound socket has (the one the system chose for port 0).
std::uint16_t LocalPort(int fd);
// Sends datagram from fd to 127.0.0.1:port.
void SendTo(int fd, const std::string& datagram, std::uint16_t port);

// Appends to a test master's command line its probe ports: drawn from
// the kernel's ephemeral range, clear of the fixed ports the suite's
// fixtures bind (all below 32768), so test programs run side by side never
// find one of those held by another program's probe socket. Not when the
// command gives its own range, nor for an older master named by
// MS_MASTER_UNDER_TEST, which may not know the option.
void AddTestProbePorts(std::vector<std::string>& argv);

}  // namespace ms::testing
