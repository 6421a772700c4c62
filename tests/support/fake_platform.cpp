/*
 * Plays a scripted Platform for tests. Reads, ticks and counter values come from front-popped
 * deques, and each call is recorded as text in calls. Receive and ReceiveFrom share Play, which
 * copies scripted bytes into the caller's buffer and turns a datagram longer than the buffer into
 * too-large. Connection attempts end at scripted times on the fake's own clock (last_tick_). That
 * clock is moved by TickMs and, when waits_take_time is set, by the waits. Socket handles come
 * from one counter shared by TCP and UDP, and Close undoes the per-socket state that opening,
 * connecting and Silence set up.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cstring>

#include "protocol/server_list.h"

namespace ms::testing {

// The result length equals the byte count, and the sender stays 0.
ScriptedRead Bytes(std::string bytes) {
  const std::size_t n = bytes.size();
  return {ReadResult::Data(n), std::move(bytes), 0};
}
ScriptedRead From(Ipv4 sender, std::string bytes) {
  ScriptedRead read = Bytes(std::move(bytes));
  read.sender = sender;
  return read;
}
ScriptedRead From(Ipv4 sender, std::uint16_t port, std::string bytes) {
  ScriptedRead read = From(sender, std::move(bytes));
  read.sender_port = port;
  return read;
}
ScriptedRead WouldBlock() { return {ReadResult::WouldBlock(), {}, 0}; }
// A would-block marked as silence; Receive consumes it specially instead of playing it.
ScriptedRead Silence() {
  ScriptedRead read{ReadResult::WouldBlock(), {}, 0};
  read.silence = true;
  return read;
}
ScriptedRead Closed() { return {ReadResult::Closed(), {}, 0}; }
ScriptedRead TooLarge(Ipv4 sender) {
  return {ReadResult::TooLarge(), {}, sender};
}
ScriptedRead Failed(int code) { return {ReadResult::Failed(code), {}, 0}; }

ScriptedConnect Accepted(std::uint32_t after_ms) {
  return {ConnectState::kConnected, after_ms};
}
ScriptedConnect Refused(std::uint32_t after_ms) {
  return {ConnectState::kRefused, after_ms};
}
ScriptedConnect Unreachable(std::uint32_t after_ms) {
  return {ConnectState::kUnreachable, after_ms};
}
ScriptedConnect ConnectError(std::uint32_t after_ms) {
  return {ConnectState::kFailed, after_ms};
}
ScriptedConnect NoAnswer() { return {ConnectState::kPending, 0}; }

namespace {

// True when tick a comes at or before tick b on the wrapping clock.
bool NotAfter(std::uint32_t a, std::uint32_t b) {
  // Casting the wrapped difference to a signed value orders ticks across the wrap: for a =
  // 0xFFFFFF00 and b = 100, b - a = 356, so this returns true. This holds while the two ticks are
  // less than 2^31 ms apart.
  return static_cast<std::int32_t>(b - a) >= 0;
}

}  // namespace

std::string Dotted(Ipv4 a) {
  char text[kDottedAddressBytes];
  FormatDottedAddress(a, text);
  return text;
}

std::vector<std::string> FakePlatform::CallsNamed(
    const std::string& prefix) const {
  std::vector<std::string> named;
  for (const std::string& call : calls)
    if (call.compare(0, prefix.size(), prefix) == 0) named.push_back(call);
  return named;
}

int FakePlatform::StartUp() {
  Record("StartUp");
  // Only a successful start-up, one that returns 0, is counted.
  if (start_up_result == 0) ++start_ups;
  return start_up_result;
}

void FakePlatform::CleanUp() {
  Record("CleanUp");
  ++clean_ups;
  // Adds the sockets still open at this point.
  open_at_clean_up += OpenSockets();
}

SocketHandle FakePlatform::OpenTcp() {
  if (tcp_open_fails) {
    Record("OpenTcp failed");
    return kInvalidSocket;
  }
  ++sockets_opened;
  Record("OpenTcp " + std::to_string(next_socket_));
  // Handles start at 1 and rise with each open of either kind; a failed open takes no number and
  // counts nothing.
  return next_socket_++;
}

SocketHandle FakePlatform::OpenUdp() {
  if (udp_open_fails) {
    Record("OpenUdp failed");
    return kInvalidSocket;
  }
  ++sockets_opened;
  Record("OpenUdp " + std::to_string(next_socket_));
  // WaitReadable uses this set to tell which read script a socket waits on.
  udp_sockets_.insert(next_socket_);
  return next_socket_++;
}

void FakePlatform::Close(SocketHandle socket) {
  ++sockets_closed;
  // Every close is counted. Closing a silenced socket lifts the silence, so the reads scripted
  // after Silence go to the next socket.
  underway_.erase(socket);
  udp_sockets_.erase(socket);
  if (socket == silent_socket_) silent_socket_ = kInvalidSocket;
  Record("Close " + std::to_string(socket));
}

bool FakePlatform::Resolve(const char* host_name, Ipv4* address) {
  resolved_name = host_name;
  Record(std::string("Resolve ") + host_name);
  // The name is recorded even when resolving fails.
  if (resolve_fails || unresolvable.count(host_name)) return false;
  *address = resolved_address;
  return true;
}

ConnectState FakePlatform::StartConnect(SocketHandle socket, Ipv4 address,
                                        std::uint16_t port) {
  Record("StartConnect " + std::to_string(socket) + " " + Dotted(address) +
         ":" + std::to_string(port));
  // With no scripted attempt left, the attempt is made at once, or refused at once when
  // connect_fails is set.
  ScriptedConnect scripted = connect_fails ? Refused() : Accepted();
  if (!connects.empty()) {
    scripted = connects.front();
    connects.pop_front();
  }
  // Only a final outcome after 0 ms is returned at once. Anything else is stored to end at
  // last_tick_ + after_ms, and NoAnswer stays kPending forever.
  if (scripted.state != ConnectState::kPending && scripted.after_ms == 0)
    return scripted.state;
  underway_[socket] = {scripted.state, last_tick_ + scripted.after_ms};
  return ConnectState::kPending;
}

void FakePlatform::WaitConnections(ConnectAttempt* attempts, std::size_t count,
                                   std::uint32_t timeout_ms) {
  std::string awaited;
  // The wait ends at its timeout, or when the first awaited attempt ends;
  // without a clock of waits, it ends at once.
  std::uint32_t end = waits_take_time ? last_tick_ + timeout_ms : last_tick_;
  for (std::size_t i = 0; i < count; ++i) {
    // Attempts the caller already sees as settled are neither awaited nor listed.
    if (attempts[i].state != ConnectState::kPending) continue;
    awaited +=
        (awaited.empty() ? "" : ",") + std::to_string(attempts[i].socket);
    const auto found = underway_.find(attempts[i].socket);
    // Sockets not under way, such as those settled at once by StartConnect, are ignored.
    if (found == underway_.end()) continue;
    const Underway& u = found->second;
    if (u.ends_as != ConnectState::kPending && waits_take_time &&
        NotAfter(u.at_ms, end))
      end = NotAfter(u.at_ms, last_tick_) ? last_tick_ : u.at_ms;
  }
  Record("WaitConnections " + awaited + " " + std::to_string(timeout_ms));
  // The clock moves to the end of the wait before outcomes are settled, so the settling below
  // compares against the new time.
  last_tick_ = end;
  for (std::size_t i = 0; i < count; ++i) {
    if (attempts[i].state != ConnectState::kPending) continue;
    const auto found = underway_.find(attempts[i].socket);
    if (found == underway_.end()) continue;
    const Underway& u = found->second;
    // An attempt settles only once its end time is at or before the wait's end. Without
    // waits_take_time, an attempt due at 300 while last_tick_ is 100 stays pending until TickMs
    // moves the clock past 300.
    if (u.ends_as != ConnectState::kPending && NotAfter(u.at_ms, end)) {
      attempts[i].state = u.ends_as;
      underway_.erase(found);
    }
  }
}

bool FakePlatform::Send(SocketHandle socket, const void* data,
                        std::size_t length) {
  std::string bytes(static_cast<const char*>(data), length);
  Record("Send " + std::to_string(socket) + " " + bytes);
  // A failing send is still recorded in calls, but its bytes are not added to stream_sent.
  if (send_fails) return false;
  stream_sent += bytes;
  return true;
}

void FakePlatform::SetNonBlocking(SocketHandle socket) {
  Record("SetNonBlocking " + std::to_string(socket));
}

void FakePlatform::SetReceiveBufferSize(SocketHandle socket,
                                        std::size_t bytes) {
  Record("SetReceiveBufferSize " + std::to_string(socket) + " " +
         std::to_string(bytes));
}

ReadResult FakePlatform::Play(std::deque<ScriptedRead>& script, void* buffer,
                              std::size_t capacity, Sender* sender) {
  // The capacity is recorded on every read, even when the script is empty.
  largest_receive_capacity = std::max(largest_receive_capacity, capacity);
  if (script.empty()) return ReadResult::WouldBlock();
  ScriptedRead read = std::move(script.front());
  script.pop_front();
  // Set for every scripted read, as systems tell the sender of an empty or
  // too large datagram too.
  if (sender) *sender = {read.sender, read.sender_port};
  if (read.result.status == ReadStatus::kData) {
    // Like a datagram socket: a longer datagram is lost whole.
    if (read.bytes.size() > capacity) return ReadResult::TooLarge();
    if (!read.bytes.empty())
      std::memcpy(buffer, read.bytes.data(), read.bytes.size());
  }
  return read.result;
}

ReadResult FakePlatform::Receive(SocketHandle socket, void* buffer,
                                 std::size_t capacity) {
  Record("Receive " + std::to_string(socket));
  // A silenced socket answers would-block without using up any script.
  if (socket == silent_socket_) return ReadResult::WouldBlock();
  if (!tcp_reads.empty() && tcp_reads.front().silence) {
    tcp_reads.pop_front();
    // Reads scripted after Silence are left for whichever socket reads next once this one is
    // closed.
    silent_socket_ = socket;
    return ReadResult::WouldBlock();
  }
  // A stream read has no sender.
  return Play(tcp_reads, buffer, capacity, nullptr);
}

ReadResult FakePlatform::ReceiveFrom(SocketHandle socket, void* buffer,
                                     std::size_t capacity, Sender* sender) {
  Record("ReceiveFrom " + std::to_string(socket));
  return Play(udp_reads, buffer, capacity, sender);
}

bool FakePlatform::SendTo(SocketHandle socket, const void* data,
                          std::size_t length, Ipv4 address,
                          std::uint16_t port) {
  std::string bytes(static_cast<const char*>(data), length);
  Record("SendTo " + std::to_string(socket) + " " + Dotted(address) + ":" +
         std::to_string(port));
  // Even a failing send is kept in datagrams, so tests can count the attempts.
  datagrams.push_back({socket, address, port, bytes});
  return !send_to_fails;
}

void FakePlatform::WaitReadable(SocketHandle socket, std::uint32_t timeout_ms) {
  Record("WaitReadable " + std::to_string(socket) + " " +
         std::to_string(timeout_ms));
  // A read could only be answered from the script that matches the socket's kind; an empty script
  // or a silenced socket means nothing will come.
  const bool silent =
      socket == silent_socket_ ||
      (udp_sockets_.count(socket) ? udp_reads : tcp_reads).empty();
  // Otherwise the wait returns at once without moving the clock, since a scripted read is ready.
  if (waits_take_time && silent) last_tick_ += timeout_ms;
}

std::uint32_t FakePlatform::TickMs() {
  if (ticks.empty()) {
    // With no ticks left, each reading is 100 ms after the last, unless waits_take_time is set, in
    // which case the clock stays put. A sweep test with no ticks scripted therefore passes 1200 ms
    // after 12 readings.
    if (!waits_take_time) last_tick_ += 100;
  } else {
    last_tick_ = ticks.front();
    ticks.pop_front();
  }
  Record("TickMs " + std::to_string(last_tick_));
  return last_tick_;
}

std::int64_t FakePlatform::Counter() {
  if (counters.empty()) {
    // With no counter values left, each reading is the previous one plus 1.
    ++last_counter_;
  } else {
    last_counter_ = counters.front();
    counters.pop_front();
  }
  Record("Counter " + std::to_string(last_counter_));
  return last_counter_;
}

std::int64_t FakePlatform::CounterFrequency() {
  Record("CounterFrequency");
  return frequency;
}

bool FakePlatform::VolumeSerial(std::uint32_t* serial) {
  Record("VolumeSerial");
  if (volume_serial_fails) return false;
  *serial = volume_serial;
  return true;
}

// The settings are not recorded in calls: they are read before the socket
// library starts and are checked through their own members.
bool FakePlatform::Environment(const char* name, std::string* value) {
  const auto found = environment.find(name);
  if (found == environment.end()) return false;
  *value = found->second;
  return true;
}

FileStatus FakePlatform::ReadModuleFile(const char* file_name,
                                        std::size_t max_bytes,
                                        std::string* text) {
  ++module_file_reads;
  // A set status overrides the file contents, though the read is still counted.
  if (module_file_status) return *module_file_status;
  // Only the name "ms_client.ini" is found.
  if (!module_file || std::string(file_name) != "ms_client.ini")
    return FileStatus::kAbsent;
  // A file larger than max_bytes is reported as too large, and text is left untouched.
  if (module_file->size() > max_bytes) return FileStatus::kTooLarge;
  *text = *module_file;
  return FileStatus::kRead;
}

bool FakePlatform::AppendFile(const char* path, std::string_view text,
                              std::size_t limit_bytes) {
  // The limit is recorded even when the append fails; the fake itself does not enforce it.
  append_limits.push_back(limit_bytes);
  if (append_fails) return false;
  appended[path].append(text.data(), text.size());
  return true;
}

}  // namespace ms::testing
