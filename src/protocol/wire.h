// The bytes of both protocols, in one place: what a client sends the master,
// how the master's list message is framed, and the game servers' status
// query. The library, the tools and the test fixtures all take them from
// here, so the protocol is written down once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/host_port.h"

namespace ms {

// The master, over TCP.
inline constexpr std::uint16_t kMasterPort = 28900;
// A client asks for the list with these three bytes and nothing else.
inline constexpr std::string_view kListRequest{"001", 3};
// The master ends every message with 0x02.
inline constexpr char kMessageEnd = '\x02';
// The list message begins with "101", one byte that carries nothing, and a
// head that runs to the first 0x01; the "a.b.c.d:port\n" lines follow.
inline constexpr std::string_view kListTag{"101", 3};
inline constexpr char kListTagPad = ' ';
inline constexpr std::size_t kListPrefixBytes = kListTag.size() + 1;
inline constexpr char kHeadEnd = '\x01';
// One read of the master's stream takes at most this many bytes.
inline constexpr std::size_t kMasterReadBytes = 2048;
// A client queries at most this many servers of the list, the first ones,
// and keeps at most this many records; a master puts its best first.
inline constexpr int kMaxServers = 128;

// The game servers, over UDP: one query datagram, one reply datagram of
// backslash-delimited keys and values, at most kMaxDatagramBytes long.
inline constexpr std::string_view kStatusQuery{"\\status\\", 8};
inline constexpr std::size_t kMaxDatagramBytes = 2048;

// The complete list message naming servers in their order: "101", a pad
// byte, head, 0x01, one "a.b.c.d:port\n" per server, 0x02.
std::string EncodeListMessage(const std::vector<Endpoint>& servers,
                              std::string_view head = {});

// What a master does with the bytes a client has sent so far.
enum class RequestVerdict {
  kNeedMore,  // a beginning of "001": wait for the rest
  kAnswer,    // begins with "001": send the list
  kRefuse,    // anything else: close
};

// Judges the first bytes a client sent. Whatever follows a whole "001" in
// the same read does not change the verdict.
RequestVerdict ReadListRequest(std::string_view received);

}  // namespace ms
