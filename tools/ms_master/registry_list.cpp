#include "registry_list.h"

#include <algorithm>
#include <map>

#include "discovery/server_list.h"
#include "registry_server.h"

namespace ms_master {
namespace {

bool ListedBefore(const ServerState* a, const ServerState* b) {
  const bool a_players = a->list.has_record && a->list.record.numplayers > 0;
  const bool b_players = b->list.has_record && b->list.record.numplayers > 0;
  if (a_players != b_players) return a_players;
  if (a->answers.ping_ms != b->answers.ping_ms)
    return a->answers.ping_ms < b->answers.ping_ms;
  return a->endpoint < b->endpoint;
}

// Orders servers by their turn within their group (what group_of says),
// keeping the order they had within a turn.
template <typename GroupOf>
void ByTurn(std::vector<const ServerState*>& servers, GroupOf group_of) {
  std::map<std::uint32_t, std::size_t> seen;
  std::vector<std::pair<std::size_t, const ServerState*>> turns;
  turns.reserve(servers.size());
  for (const ServerState* s : servers)
    turns.push_back({seen[group_of(s->endpoint.address)]++, s});
  std::stable_sort(
      turns.begin(), turns.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < turns.size(); ++i) servers[i] = turns[i].second;
}

}  // namespace

void ShareOut(std::vector<const ServerState*>& listed) {
  std::sort(listed.begin(), listed.end(), ListedBefore);
  // Each server's turn within its address, then within its network.
  ByTurn(listed, [](std::uint32_t address) { return address; });
  ByTurn(listed, [](std::uint32_t address) { return address >> 8; });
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
