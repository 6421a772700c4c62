/*
 * Puts listed servers in the order clients receive them and caches the encoded list message.
 * ListOrder sorts indices by Before, then spreads them with ByTurn so that first one address, then
 * one network, cannot fill the head of the list. ShareOut applies that order to ServerState
 * pointers through PlaceOf, and ServedList::For encodes the result.
 */
#include "registry_list.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "discovery/server_list.h"
#include "registry_server.h"

namespace ms_master {
namespace {

// Servers with players come first, then lower ping; the endpoint breaks ties, so the order is
// total and does not depend on the input order.
bool Before(const ListPlace& a, const ListPlace& b) {
  if (a.has_players != b.has_players) return a.has_players;
  if (a.ping_ms != b.ping_ms) return a.ping_ms < b.ping_ms;
  return a.endpoint < b.endpoint;
}

// Orders servers by their turn within their group (what group_of says),
// keeping the order they had within a turn.
template <typename GroupOf>
void ByTurn(std::vector<std::size_t>& order,
            const std::vector<ListPlace>& places, GroupOf group_of) {
  // A server's turn is how many servers of its group came before it in the current order. A stable
  // sort by turn puts each group's first server ahead of any group's second: A1, A2, B1 get turns
  // 0, 1, 0 and become A1, B1, A2.
  std::unordered_map<std::uint32_t, std::uint32_t> seen;
  seen.reserve(order.size());
  std::vector<std::pair<std::uint32_t, std::size_t>> turns;
  turns.reserve(order.size());
  for (const std::size_t i : order)
    turns.push_back({seen[group_of(places[i].endpoint.address)]++, i});
  std::stable_sort(
      turns.begin(), turns.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < turns.size(); ++k) order[k] = turns[k].second;
}

}  // namespace

std::vector<std::size_t> ListOrder(const std::vector<ListPlace>& places) {
  std::vector<std::size_t> order(places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return Before(places[a], places[b]);
  });
  // Each server's turn within its address, then within its network.
  ByTurn(order, places, [](std::uint32_t address) { return address; });
  // The second pass groups by the address without its low octet. Because the sort is stable, it
  // keeps the per-address spreading within each network turn.
  ByTurn(order, places, [](std::uint32_t address) { return address >> 8; });
  return order;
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
  // Only endpoints go into the message, so an unchanged order returns the same shared message
  // without encoding again.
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
