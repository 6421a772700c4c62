#include "registry/served_list.h"

#include <algorithm>

#include "protocol/server_list.h"
#include "registry/server_state.h"

namespace ms_master {
namespace {

// How many of each group were seen so far: a small open-addressing table
// (no allocation per group).
class GroupCounts {
 public:
  explicit GroupCounts(std::size_t groups) {
    while ((std::size_t{1} << bits_) < 2 * groups) ++bits_;
    keys_.resize(std::size_t{1} << bits_);
    counts_.resize(keys_.size());
    used_.resize(keys_.size());
  }
  // The count for group before this one, then one more.
  std::uint32_t Next(std::uint32_t group) {
    const std::size_t mask = keys_.size() - 1;
    std::size_t at = (group * 0x9E3779B1u) >> (32 - bits_);
    while (used_[at] && keys_[at] != group) at = (at + 1) & mask;
    used_[at] = 1;
    keys_[at] = group;
    return counts_[at]++;
  }

 private:
  unsigned bits_ = 1;
  std::vector<std::uint32_t> keys_, counts_;
  std::vector<std::uint8_t> used_;
};

// Orders servers (indexes into the groups) by their turn within their
// group, keeping the order they had within a turn (a counting sort: turns
// are below the number of servers).
void ByTurn(std::vector<std::uint32_t>& order,
            const std::vector<std::uint32_t>& group) {
  const std::size_t n = order.size();
  GroupCounts seen(n);
  std::vector<std::uint32_t> turn(n), first(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    turn[k] = seen.Next(group[order[k]]);
    ++first[turn[k] + 1];
  }
  for (std::size_t t = 0; t < n; ++t) first[t + 1] += first[t];
  std::vector<std::uint32_t> in_turns(n);
  for (std::size_t k = 0; k < n; ++k) in_turns[first[turn[k]]++] = order[k];
  order.swap(in_turns);
}

}  // namespace

std::vector<std::size_t> ListOrder(const std::vector<ListPlace>& places) {
  // Best first: with players, then the lower ping, then the lower endpoint,
  // each server's rank in two integers.
  struct Ranked {
    std::uint64_t rank;
    std::uint64_t endpoint;
    std::uint32_t index;
  };
  const auto n = static_cast<std::uint32_t>(places.size());
  std::vector<Ranked> ranked(n);
  std::vector<std::uint32_t> address(n), network(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const ListPlace& p = places[i];
    // The sign bit flipped: signed order as unsigned.
    const std::uint32_t ping =
        static_cast<std::uint32_t>(p.ping_ms) ^ 0x80000000u;
    ranked[i] = {(std::uint64_t{p.has_players ? 0u : 1u} << 32) | ping,
                 (std::uint64_t{p.endpoint.address} << 16) | p.endpoint.port,
                 i};
    address[i] = p.endpoint.address;
    network[i] = p.endpoint.address >> 8;
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.endpoint < b.endpoint;
  });
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t k = 0; k < n; ++k) order[k] = ranked[k].index;
  // Each server's turn within its address, then within its network.
  ByTurn(order, address);
  ByTurn(order, network);
  return std::vector<std::size_t>(order.begin(), order.end());
}

ListPlace PlaceOf(const ServerState& server) {
  return {server.list.Players() > 0, server.answers.ping_ms, server.endpoint};
}

void ShareOut(std::vector<const ServerState*>& listed) {
  std::vector<ListPlace> places;
  places.reserve(listed.size());
  for (const ServerState* s : listed) places.push_back(PlaceOf(*s));
  std::vector<const ServerState*> in_order;
  in_order.reserve(listed.size());
  for (const std::size_t i : ListOrder(places)) in_order.push_back(listed[i]);
  listed.swap(in_order);
}

std::shared_ptr<const std::string> ServedList::For(
    const std::vector<const ServerState*>& in_order) {
  order_dirty_ = false;
  std::vector<ms::Endpoint> order;
  order.reserve(in_order.size());
  for (const ServerState* s : in_order) order.push_back(s->endpoint);
  if (message_ && order == order_) return message_;
  std::vector<ms::ListedServer> servers;
  servers.reserve(order.size());
  for (const ms::Endpoint& e : order) servers.push_back({e.address, e.port});
  message_ =
      std::make_shared<const std::string>(ms::EncodeListMessage(servers));
  order_ = std::move(order);
  return message_;
}

}  // namespace ms_master
