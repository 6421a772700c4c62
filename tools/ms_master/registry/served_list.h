// The list ms-master serves: the order of its listed servers, and the list
// message clients get, encoded again only when that order changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/host_port.h"

namespace ms_master {

struct ServerState;

// What a listed server's place in the list depends on.
struct ListPlace {
  bool has_players = false;
  std::int32_t ping_ms = -1;
  ms::Endpoint endpoint;
};

// The list order of these servers, as indexes into places. Clients query
// only the first ms::kMaxServers servers, so the list shares its head among
// networks: the best server of each network (a /24) first, then the second
// best of each, and so on; within a network, among its addresses the same
// way. Best is with players, then the lower ping: what a server says of
// itself orders it among the servers of its turn, never ahead of another
// network's turn, so a few addresses claiming busy servers fill no more
// than their share.
std::vector<std::size_t> ListOrder(const std::vector<ListPlace>& places);

// What decides where a listed server stands.
ListPlace PlaceOf(const ServerState& server);

// Puts listed servers in list order (ListOrder).
void ShareOut(std::vector<const ServerState*>& listed);

// The list message with an empty head, one server per line, kept between
// requests: a request costs nothing while nothing changed.
class ServedList {
 public:
  // A server came or left, or its players changed.
  void Changed() { message_.reset(); }
  // A reply may have changed the order (its ping).
  void MayReorder() { order_dirty_ = true; }
  // The message as last encoded, or null when it may be out of date.
  std::shared_ptr<const std::string> Current() const {
    return order_dirty_ ? nullptr : message_;
  }
  // The message for these servers, in list order; encoded again only when
  // the order differs from the last.
  std::shared_ptr<const std::string> For(
      const std::vector<const ServerState*>& in_order);

 private:
  std::shared_ptr<const std::string> message_;
  std::vector<ms::Endpoint> order_;
  bool order_dirty_ = true;
};

}  // namespace ms_master
