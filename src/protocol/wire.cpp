/*
 * Builds the master's list message from endpoints, and judges the first bytes a client sent
 * against the three-byte list request.
 */
#include "protocol/wire.h"

namespace ms {

std::string EncodeListMessage(const std::vector<Endpoint>& servers,
                              std::string_view head) {
  std::string message;
  // "a.b.c.d:65535\n" is at most 22 bytes.
  message.reserve(kListPrefixBytes + head.size() + 2 + servers.size() * 22);
  message.append(kListTag);
  message += kListTagPad;
  message.append(head);
  message += kHeadEnd;
  for (const Endpoint& server : servers) {
    char dotted[kDottedAddressBytes];
    FormatDottedAddress(server.address, dotted);
    message += dotted;
    message += ':';
    message += std::to_string(server.port);
    message += '\n';
  }
  message += kMessageEnd;
  return message;
}

RequestVerdict ReadListRequest(std::string_view received) {
  // A read shorter than "001" is judged as a possible start: "00" gives kNeedMore, "01" gives
  // kRefuse, and an empty read compares zero bytes and gives kNeedMore.
  if (received.size() < kListRequest.size())
    return kListRequest.compare(0, received.size(), received) == 0
               ? RequestVerdict::kNeedMore
               : RequestVerdict::kRefuse;
  // Only the first three bytes are compared, so "001xyz" gives kAnswer.
  return received.compare(0, kListRequest.size(), kListRequest) == 0
             ? RequestVerdict::kAnswer
             : RequestVerdict::kRefuse;
}

}  // namespace ms
