// A scripted platform: every read, tick and counter value is played from a
// script, and every call is recorded, so loop rules can be proven exactly.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace ms::testing {

// One scripted read: data (with its sender, for datagrams), would-block,
// close, a datagram too large for the buffer, or a failure.
struct ScriptedRead {
  ReadResult result;
  std::string bytes;
  Ipv4 sender = 0;
  std::uint16_t sender_port = 0;
  bool silence = false;  // Silence()
};

// Data, as it is read: Bytes("") is an empty datagram, never the close.
// Bytes longer than the reader's buffer are read as too large.
ScriptedRead Bytes(std::string bytes);
ScriptedRead From(Ipv4 sender, std::string bytes);
ScriptedRead From(Ipv4 sender, std::uint16_t port, std::string bytes);
ScriptedRead WouldBlock();
// The TCP socket that reads this says nothing more: its reads would block
// and each wait on it takes its whole timeout, until it is closed; the
// reads scripted after it are the next socket's.
ScriptedRead Silence();
ScriptedRead Closed();
ScriptedRead TooLarge(Ipv4 sender = 0);
// code: the system's error number (10054, a reset, say).
ScriptedRead Failed(int code);

// How one connection attempt goes, by the fake's clock from its start: made,
// refused, found unreachable or failed otherwise after after_ms (after 0 ms
// StartConnect tells at once), or never answered (state kPending).
struct ScriptedConnect {
  ConnectState state = ConnectState::kConnected;
  std::uint32_t after_ms = 0;
};
ScriptedConnect Accepted(std::uint32_t after_ms = 0);
ScriptedConnect Refused(std::uint32_t after_ms = 0);
ScriptedConnect Unreachable(std::uint32_t after_ms = 0);
ScriptedConnect ConnectError(std::uint32_t after_ms = 0);
ScriptedConnect NoAnswer();

struct SentDatagram {
  SocketHandle socket;
  Ipv4 address;
  std::uint16_t port;
  std::string bytes;
};

class FakePlatform final : public Platform {
 public:
  // Played in order; an empty read script answers would-block.
  std::deque<ScriptedRead> tcp_reads;
  std::deque<ScriptedRead> udp_reads;
  // Played in order. Once empty, each tick comes 100 ms after the last one
  // (so no loop can wait forever) and each counter reading adds 1.
  std::deque<std::uint32_t> ticks;
  // When set, an empty tick script answers the time unchanged and only
  // waits move it: a wait for connections to the moment the first awaited
  // one ends (or its timeout), a wait for a read by its whole timeout when
  // that socket's read script is empty (nothing will ever come), else not
  // at all. Timings then read as they would on a real clock.
  bool waits_take_time = false;
  std::deque<std::int64_t> counters;
  std::int64_t frequency = 1000;

  int start_up_result = 0;
  bool tcp_open_fails = false;
  bool udp_open_fails = false;
  bool resolve_fails = false;
  std::set<std::string> unresolvable;  // names that do not resolve
  // Played in order, one per connection attempt; once empty, each attempt
  // is made at once, or refused at once when connect_fails is set.
  std::deque<ScriptedConnect> connects;
  bool connect_fails = false;
  bool send_fails = false;
  bool send_to_fails = false;
  bool volume_serial_fails = false;
  std::uint32_t volume_serial = 0;
  Ipv4 resolved_address = 0x7F000001;

  // The settings: variables, the file beside the library, and what was
  // appended to files (by path).
  std::map<std::string, std::string> environment;
  std::optional<std::string> module_file;
  // When set, what looking for the file answers instead (a FIFO, a file
  // that cannot be read).
  std::optional<FileStatus> module_file_status;
  bool append_fails = false;
  std::map<std::string, std::string> appended;
  std::vector<std::size_t> append_limits;
  int module_file_reads = 0;

  // Every call, in order, e.g. "OpenTcp 1", "Receive 1", "Close 1".
  std::vector<std::string> calls;
  std::vector<SentDatagram> datagrams;
  std::string stream_sent;
  std::string resolved_name;
  int start_ups = 0;
  int clean_ups = 0;
  int sockets_opened = 0;
  int sockets_closed = 0;
  // Sockets still open when CleanUp ran; must stay 0.
  int open_at_clean_up = 0;
  std::size_t largest_receive_capacity = 0;

  // The calls whose text starts with prefix.
  std::vector<std::string> CallsNamed(const std::string& prefix) const;
  int OpenSockets() const { return sockets_opened - sockets_closed; }

  int StartUp() override;
  void CleanUp() override;
  SocketHandle OpenTcp() override;
  SocketHandle OpenUdp() override;
  void Close(SocketHandle socket) override;
  bool Resolve(const char* host_name, Ipv4* address) override;
  ConnectState StartConnect(SocketHandle socket, Ipv4 address,
                            std::uint16_t port) override;
  void WaitConnections(ConnectAttempt* attempts, std::size_t count,
                       std::uint32_t timeout_ms) override;
  bool Send(SocketHandle socket, const void* data, std::size_t length) override;
  void SetNonBlocking(SocketHandle socket) override;
  void SetReceiveBufferSize(SocketHandle socket, std::size_t bytes) override;
  ReadResult Receive(SocketHandle socket, void* buffer,
                     std::size_t capacity) override;
  ReadResult ReceiveFrom(SocketHandle socket, void* buffer,
                         std::size_t capacity, Sender* sender) override;
  bool SendTo(SocketHandle socket, const void* data, std::size_t length,
              Ipv4 address, std::uint16_t port) override;
  void WaitReadable(SocketHandle socket, std::uint32_t timeout_ms) override;
  std::uint32_t TickMs() override;
  std::int64_t Counter() override;
  std::int64_t CounterFrequency() override;
  bool VolumeSerial(std::uint32_t* serial) override;
  bool Environment(const char* name, std::string* value) override;
  FileStatus ReadModuleFile(const char* file_name, std::size_t max_bytes,
                            std::string* text) override;
  bool AppendFile(const char* path, std::string_view text,
                  std::size_t limit_bytes) override;

 private:
  ReadResult Play(std::deque<ScriptedRead>& script, void* buffer,
                  std::size_t capacity, Sender* sender);
  void Record(std::string call) { calls.push_back(std::move(call)); }

  // Attempts under way: how each ends and when, by the fake's clock.
  struct Underway {
    ConnectState ends_as;  // kPending: never
    std::uint32_t at_ms;
  };
  std::map<SocketHandle, Underway> underway_;
  std::set<SocketHandle> udp_sockets_;

  SocketHandle next_socket_ = 1;
  std::uint32_t last_tick_ = 0;
  SocketHandle silent_socket_ = kInvalidSocket;  // Silence()
  std::int64_t last_counter_ = 0;
};

std::string Dotted(Ipv4 address);

}  // namespace ms::testing
