// The system calls ms-master makes itself rather than through Asio: the
// exchange done at once on accept (accept, read, send, close), the deferred
// accept of a listener, the descriptor limit, the servers file's stamp.
// Each answers with one of a few outcomes, so the callers read like the
// exchange they carry out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "defaults.h"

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

// Datagrams taken from a non-blocking IPv4 UDP socket, up to a batch in one
// system call, each into a slot of its own. A datagram longer than a slot
// is cut to the slot: give slots a byte more than the longest datagram
// wanted, and one that fills its slot was too long.
class DatagramBatch {
 public:
  struct Datagram {
    const char* data;
    std::size_t size;
    std::uint32_t address;  // host order
    std::uint16_t port;
  };

  DatagramBatch(std::size_t count, std::size_t slot_bytes);
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // How many were taken: 0 when none wait; -1 when the socket had an error
  // to report (it is taken; datagrams may still wait).
  int Receive(int socket);
  Datagram operator[](std::size_t i) const;

 private:
  std::vector<char> bytes_;
  std::vector<sockaddr_in> from_;
  std::vector<struct iovec> slots_;
  std::vector<struct mmsghdr> headers_;
};

// Ports from low to high, both included.
struct PortRange {
  std::uint16_t low = kDefaultProbePortLow;
  std::uint16_t high = kDefaultProbePortHigh;
};
// "LOW-HIGH", digits only, low <= high <= 65535; false for anything else.
bool ParsePortRange(std::string_view text, PortRange* range);

// A port of `range`, from the system's random source (each draw its own: a
// forger who sees the ports of his own server's probes learns nothing of
// the next), never one the operator reserved
// (net.ipv4.ip_local_reserved_ports, read once): game servers run on the
// master's host keep their ports free that way. 0 (the kernel's choice)
// when the draws found only reserved ports.
std::uint16_t DrawPort(const PortRange& range);

// Inclusive port ranges, as ip_local_reserved_ports writes them:
// "27000-27999,28900". Malformed pieces are skipped.
using PortRanges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
PortRanges ParsePortRanges(std::string_view text);
bool InRanges(const PortRanges& ranges, std::uint16_t port);
// Binds an IPv4 UDP socket not yet bound to `address` (host order) and a
// port from `draw`, drawing again while the port drawn is taken, up to
// `tries` draws; when every one was taken, to a port of the kernel's
// choice. The port bound, or 0 with *error (errno) when none could be.
std::uint16_t BindDrawnPort(int socket, std::uint32_t address,
                            const std::function<std::uint16_t()>& draw,
                            int tries, int* error);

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

// A file's modification time and size: a change of either is a change of
// the file. False when the file cannot be looked at.
struct FileStamp {
  long long modified_ns = 0;
  long long size_bytes = 0;
  bool operator==(const FileStamp& o) const {
    return modified_ns == o.modified_ns && size_bytes == o.size_bytes;
  }
};
bool ReadFileStamp(const std::string& path, FileStamp* stamp);

// The whole of a regular file of at most max_bytes; false with *error (the
// system's reason, "not a regular file", "larger than N bytes").
bool ReadRegularFile(const std::string& path, std::size_t max_bytes,
                     std::string* text, std::string* error);

// A file's identity: which file a path names now, and how long it is.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size_bytes = 0;
};
// False (errno set) when the path cannot be looked at.
bool ReadFileIdentity(const std::string& path, FileIdentity* identity);

// Who the master serves as: started as root, `user` (looked up; *error
// when unknown); otherwise the process's own user.
struct Account {
  std::string name;
  unsigned uid = 0;
  unsigned gid = 0;
  bool root_now = false;  // started as root: the files are opened as root
};
bool ServingAccount(const std::string& user, Account* account,
                    std::string* error);
// Why `account` cannot keep its state file at path, as a sentence naming
// the file and what to do; empty when it can (as far as the file's folder,
// owner and modes tell): the folder is missing or not a folder; the file
// (or its -wal, -shm) belongs to another user or cannot be written; the
// folder cannot be written to make them.
std::string StateFileProblem(const std::string& path, const Account& account);
// Started as root: the state file and its -wal and -shm, where root owns
// them, become the account's. False with *error when that fails.
bool HandStateFiles(const std::string& path, const Account& account,
                    std::string* error);

// Started as root: after binding, the process becomes `user` (its group,
// and no other groups). False with *error when that user is unknown, is
// root itself, or the change fails. Not root: nothing to do.
bool DropPrivileges(const std::string& user, std::string* error);
bool RunningAsRoot();

}  // namespace ms_master
