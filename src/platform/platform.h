// The one seam between the module's logic and the outside world: sockets,
// readiness, time and the volume serial number. The logic never touches the
// operating system except through this interface, so tests script every
// effect through a fake, and each system fills it in its own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ms {

// Opaque socket handle. Large enough for a Winsock SOCKET and a POSIX fd.
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// IPv4 address in host order: 127.0.0.1 is 0x7F000001.
using Ipv4 = std::uint32_t;

// Where a datagram came from: address and port, in host order.
struct Sender {
  Ipv4 address = 0;
  std::uint16_t port = 0;
};

// How one read ended. Each system's answers are brought to these, so the
// logic never sees a negative count or an error number it must know.
enum class ReadStatus {
  // bytes were read. A datagram may be empty (0 bytes); a stream read of 0
  // bytes is the close, and is never reported as data.
  kData,
  kWouldBlock,  // nothing waiting to be read
  kClosed,      // the peer closed the stream (streams only)
  kTooLarge,    // a datagram longer than the buffer, consumed and lost
  kFailed,      // any other error; error holds the system's own code
};

struct ReadResult {
  ReadStatus status = ReadStatus::kWouldBlock;
  std::size_t bytes = 0;  // kData only
  int error = 0;          // kFailed only, for the trace

  static ReadResult Data(std::size_t n) { return {ReadStatus::kData, n, 0}; }
  static ReadResult WouldBlock() { return {ReadStatus::kWouldBlock, 0, 0}; }
  static ReadResult Closed() { return {ReadStatus::kClosed, 0, 0}; }
  static ReadResult TooLarge() { return {ReadStatus::kTooLarge, 0, 0}; }
  static ReadResult Failed(int code) { return {ReadStatus::kFailed, 0, code}; }
};

// What looking for a file found. Only regular files are ever opened for
// their contents: a FIFO would hold the caller until someone opened its
// other end, a device could give anything.
enum class FileStatus {
  kAbsent,      // no such file, or nowhere to look
  kRead,        // the whole file is in the text
  kNotRegular,  // a folder, a FIFO, a device: left alone
  kTooLarge,    // longer than asked for: none of it is used
  kUnreadable,  // there, but it could not be opened or read
};

// Where a connection attempt stands. Each system's error numbers for a
// failed attempt are brought to the last three.
enum class ConnectState {
  kPending,      // under way: neither made nor failed yet
  kConnected,    // made
  kRefused,      // the host answered that nothing listens on the port
  kUnreachable,  // no route to the host or its network, or either is down
  kFailed,       // any other error
};

// The most attempts one WaitConnections call looks at.
inline constexpr std::size_t kMaxWaitedConnections = 8;

// One attempt of a wait over several (WaitConnections).
struct ConnectAttempt {
  SocketHandle socket = kInvalidSocket;
  ConnectState state = ConnectState::kPending;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Socket library lifetime. StartUp answers 0 on success; CleanUp is called
  // once for every successful StartUp, after every socket has been closed.
  virtual int StartUp() = 0;
  virtual void CleanUp() = 0;

  // Create an IPv4 stream or datagram socket; kInvalidSocket on failure.
  virtual SocketHandle OpenTcp() = 0;
  virtual SocketHandle OpenUdp() = 0;
  virtual void Close(SocketHandle socket) = 0;

  // First IPv4 address of a host name; false when it does not resolve.
  virtual bool Resolve(const char* host_name, Ipv4* address) = 0;
  // Starts connecting without waiting: kConnected when the connection was
  // made at once; kRefused, kUnreachable or kFailed when it failed at once
  // (a route the system knows to be unreachable fails here) or could not be
  // started (kFailed); otherwise kPending (WaitConnections tells how it
  // ends). The socket stays non-blocking from here on.
  virtual ConnectState StartConnect(SocketHandle socket, Ipv4 address,
                                    std::uint16_t port) = 0;
  // Sleeps until one of the attempts still kPending (of the first
  // kMaxWaitedConnections) is made or fails, or
  // timeout_ms have passed, whichever comes first, and sets the state of
  // each that is no longer pending (kConnected, or how it failed). It may
  // return early with none changed; attempts that are not kPending are left
  // alone. No attempt is ever given up here: the caller keeps each one's time.
  virtual void WaitConnections(ConnectAttempt* attempts, std::size_t count,
                               std::uint32_t timeout_ms) = 0;
  // Sends the whole buffer, waiting for room as a blocking send would, on a
  // blocking socket or a non-blocking one; false on error. Never raises a
  // signal in the host when the peer has gone.
  virtual bool Send(SocketHandle socket, const void* data,
                    std::size_t length) = 0;
  // After this, reads on the socket return at once (kWouldBlock).
  virtual void SetNonBlocking(SocketHandle socket) = 0;
  // Best effort: ask the system for a receive buffer of this many bytes.
  virtual void SetReceiveBufferSize(SocketHandle socket, std::size_t bytes) = 0;

  // One stream read of at most capacity bytes: kData with 1 or more bytes,
  // kWouldBlock, kClosed or kFailed.
  virtual ReadResult Receive(SocketHandle socket, void* buffer,
                             std::size_t capacity) = 0;
  // One datagram of at most capacity bytes with its sender: kData (0 bytes
  // for an empty datagram), kWouldBlock, kTooLarge or kFailed. A longer
  // datagram is consumed whole and reported as kTooLarge, never delivered
  // in part; sender is set for kData, and for kTooLarge where the system
  // tells it.
  virtual ReadResult ReceiveFrom(SocketHandle socket, void* buffer,
                                 std::size_t capacity, Sender* sender) = 0;
  // One datagram to address:port; false when the system refused it.
  virtual bool SendTo(SocketHandle socket, const void* data, std::size_t length,
                      Ipv4 address, std::uint16_t port) = 0;

  // Sleep until the socket has something to read (data, close or error) or
  // timeout_ms have passed, whichever comes first. Loops call it instead of
  // spinning; it may return early, never changes what a read returns.
  virtual void WaitReadable(SocketHandle socket, std::uint32_t timeout_ms) = 0;

  // Milliseconds since some fixed point, 32-bit, wrapping.
  virtual std::uint32_t TickMs() = 0;
  // High-resolution counter and its counts per second (0 when there is none).
  virtual std::int64_t Counter() = 0;
  virtual std::int64_t CounterFrequency() = 0;

  // Serial number of the volume that holds the current directory.
  virtual bool VolumeSerial(std::uint32_t* serial) = 0;

  // The optional settings. The value of an environment variable; false
  // when it is not set (an empty value is set).
  virtual bool Environment(const char* name, std::string* value) = 0;
  // The whole of the regular file file_name in the folder the library was
  // loaded from, when it holds at most max_bytes; text is set only with
  // kRead. When that folder cannot be told the answer is kAbsent: the
  // file is never looked for anywhere else (the current directory least).
  virtual FileStatus ReadModuleFile(const char* file_name,
                                    std::size_t max_bytes,
                                    std::string* text) = 0;
  // Appends text to the regular file at path, creating it, and first
  // emptying it when it would grow past limit_bytes. Opens and closes the
  // file once and never waits for anyone (a FIFO is refused). False when
  // it could not be written.
  virtual bool AppendFile(const char* path, std::string_view text,
                          std::size_t limit_bytes) = 0;
};

// The implementation for the system the library was built for.
Platform& SystemPlatform();

// Milliseconds from start to now on a wrapping 32-bit tick.
inline std::uint32_t ElapsedMs(std::uint32_t start, std::uint32_t now) {
  return now - start;
}

}  // namespace ms
