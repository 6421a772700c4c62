// The system calls ms-master makes itself rather than through Asio: the
// exchange done at once on accept (accept, read, send, close), the deferred
// accept of a listener, the descriptor limit. Each answers with one of a
// few outcomes, so the callers read like the exchange they carry out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ms_master {

// One connection from a listener's backlog.
enum class AcceptOutcome {
  kClient,    // *client (non-blocking, close-on-exec) and *remote are set
  kVanished,  // that connection went before it was taken; the next may not
  kDrained,   // the backlog is empty
  kFailed,    // out of descriptors or memory: *error (errno) says which
};
AcceptOutcome AcceptClient(int listener, int* client, sockaddr_storage* remote,
                           int* error);

// What the client has sent so far, at most `capacity` bytes (*got may be
// 0: nothing yet); what is not read stays in the kernel. False when the
// client closed or the connection failed.
bool ReadSome(int client, char* into, std::size_t capacity, std::size_t* got);

enum class SendOutcome {
  kAll,     // every byte went
  kPart,    // *sent bytes went (maybe none); the socket takes no more now
  kFailed,  // the connection is gone
};
// A send meant to be followed by the close: its last segment is held back
// for the close to add the FIN to, so the client gets the end of the data
// and of the connection in one packet.
SendOutcome SendBeforeClose(int client, const char* data, std::size_t size,
                            std::size_t* sent);

void CloseClient(int client);
// Bytes the kernel still holds for the client: not sent, or sent and not
// acknowledged (0 when that cannot be read).
std::size_t Unsent(int client);
// Sends the end of the data (after what is queued); the socket stays the
// caller's, so the kernel does not keep it alone.
void EndSending(int client);
// Closes with a reset: whatever the kernel holds for the client is dropped
// at once, and no closed socket lingers.
void AbortClient(int client);

// A listening TCP socket (non-blocking, close-on-exec) on host (numeric
// IPv4 or IPv6) and port, for this process alone: the address may be
// reused after a restart, but no other socket may share the port, so a
// second master started with the same port fails here. -1 with *error.
int ListenExclusive(const std::string& host, unsigned short port,
                    std::string* error);

// The kernel hands a connection over once its first bytes have arrived (or
// after `seconds`).
void DeferAccept(int listener, int seconds);

// What the per-address limit counts by: an IPv4 address (also when it
// comes mapped into IPv6), or an IPv6 /64, the block one subscriber
// usually holds whole, with the top bit set to keep it apart from IPv4.
std::uint64_t ClientKey(const sockaddr_storage& remote);
bool IsIpv6(const sockaddr_storage& remote);
std::string AddressText(const sockaddr_storage& remote);

// As many descriptors as the system allows this process: each client
// connection holds one.
void RaiseDescriptorLimit();
// A client that goes while it is written to must not end the master.
void IgnoreBrokenPipes();

}  // namespace ms_master
