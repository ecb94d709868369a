/*
 * Finds hosts on the local IPv4 networks that accept TCP connections on the sweep ports and turns
 * them into discovery results. hosts_in_network expands one interface's network into host
 * addresses, and sweep_host_lists probes every host-and-port attempt with a fixed pool of
 * coroutine workers. The workers share one SweepState on a strand, so the round-robin cursor and
 * the per-attempt flags need no lock. Once every worker has finished, the flags are folded into
 * one SweepHit per responsive host, which device_service_url and merge_sweep_hits turn into
 * DiscoveredDevice entries.
 */
#include "discovery/sweep.hpp"

#include <algorithm>
#include <bit>
#include <exception>
#include <iterator>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/interfaces.hpp"

namespace ombrix::discovery {

namespace {

constexpr const char* kSweepTarget = "ombrix::discovery::sweep";
constexpr const char* kWsdTarget = "ombrix::discovery::wsdiscovery";

bool is_loopback_net(std::uint32_t address) { return (address >> 24) == 127; }

constexpr std::size_t kPortsPerHost = std::size(kSweepPorts);

// One host list of a sweep.
struct SweepList {
  std::vector<address_v4> hosts;
  std::size_t next = 0;    // next attempt index (host-major)
  std::vector<char> open;  // per attempt
};

// Shared by the workers of one sweep, all on one strand.
struct SweepState {
  std::vector<SweepList> lists;
  std::size_t turn = 0;  // the list whose turn is next
  std::chrono::steady_clock::time_point deadline;

  // The next list with an attempt left, in turn; null when none has.
  SweepList* next_list() {
    for (std::size_t k = 0; k < lists.size(); ++k) {
      SweepList& l = lists[(turn + k) % lists.size()];
      if (l.next < l.open.size()) {
        // Moving turn past the chosen list makes the next call start at its neighbour. With 3
        // lists and turn 1, if list 1 is done and list 2 is not, list 2 is returned and turn
        // becomes 0.
        turn = (turn + k + 1) % lists.size();
        return &l;
      }
    }
    return nullptr;
  }
};

// Takes attempts from the lists in turn, so every list is reached and one
// that is done leaves its share to the others.
boost::asio::awaitable<void> sweep_worker(std::shared_ptr<SweepState> state) {
  // The deadline is checked only before an attempt is taken, so a probe already under way still
  // runs to its own kSweepConnectTimeout.
  while (std::chrono::steady_clock::now() < state->deadline) {
    SweepList* list = state->next_list();
    if (!list) break;
    // The index is claimed before the co_await, and the strand runs one worker at a time between
    // suspensions, so no two workers take the same attempt. With 4 ports, i = 6 is host 1 on
    // kSweepPorts[2].
    const std::size_t i = list->next++;
    PortProbeResult r =
        co_await probe_tcp_port(list->hosts[i / kPortsPerHost], kSweepPorts[i % kPortsPerHost], kSweepConnectTimeout);
    list->open[i] = r.open ? 1 : 0;
  }
}

}  // namespace

std::vector<address_v4> local_ipv4_interfaces() {
  std::vector<address_v4> out;
  try {
    for (const auto& entry : platform::ipv4_interface_addresses()) {
      // All of 127/8 is skipped, and the linear find keeps only the first entry for an address
      // that is reported more than once.
      if (is_loopback_net(entry.address)) continue;
      address_v4 a(entry.address);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  } catch (const std::exception& e) {
    log::warn(kWsdTarget, "could not enumerate local interfaces; discovery will find nothing", {{"error", e.what()}});
    return {};
  }
  return out;
}

std::vector<std::pair<address_v4, address_v4>> local_ipv4_networks() {
  std::vector<std::pair<address_v4, address_v4>> out;
  try {
    for (const auto& entry : platform::ipv4_interface_addresses()) {
      if (is_loopback_net(entry.address) || !entry.has_netmask) continue;
      out.emplace_back(address_v4(entry.address), address_v4(entry.netmask));
    }
  } catch (const std::exception& e) {
    log::info(kSweepTarget, "could not enumerate interfaces; skipping sweep", {{"error", e.what()}});
    return {};
  }
  return out;
}

std::variant<std::vector<address_v4>, std::string> hosts_in_network(address_v4 local, address_v4 netmask) {
  const std::uint32_t mask = netmask.to_uint();
  const int ones = std::countl_one(mask);
  if (ones + std::countr_zero(mask) != 32) {
    return fmt::format("netmask {} is not contiguous", netmask.to_string());
  }
  if (ones >= 31) return std::vector<address_v4>{};
  // Network and broadcast are excluded: /24 gives 256 - 2 = 254 and /22 gives 1022, within the
  // limit, while /21 gives 2046 and is refused. The 64-bit width keeps /0 from overflowing.
  const std::uint64_t count = (std::uint64_t{1} << (32 - ones)) - 2;
  if (count > kSweepHostLimit) {
    return fmt::format("network /{} has {} host addresses, over the {} limit \u2014 refusing to sweep it", ones, count,
                       kSweepHostLimit);
  }
  const std::uint32_t network = local.to_uint() & mask;
  std::vector<address_v4> hosts;
  hosts.reserve(count);
  for (std::uint32_t h = network + 1; h < network + 1 + count; ++h) {
    if (h != local.to_uint()) hosts.emplace_back(h);
  }
  return hosts;
}

std::optional<std::string> device_service_url(const SweepHit& hit) {
  // The first preferred port the hit has decides the URL, so a host open on both 8000 and 80 gets
  // the port-80 form. A host open only on 554 gets nullopt.
  for (std::uint16_t port : kDeviceServicePorts) {
    if (std::find(hit.ports.begin(), hit.ports.end(), port) == hit.ports.end()) continue;
    if (port == 80) return fmt::format("http://{}{}", hit.address.to_string(), kDeviceServicePath);
    return fmt::format("http://{}:{}{}", hit.address.to_string(), port, kDeviceServicePath);
  }
  return std::nullopt;
}

boost::asio::awaitable<PortProbeResult> probe_tcp_port(address_v4 address, std::uint16_t port,
                                                       std::chrono::milliseconds timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  // Races the connect against the timer, and whichever finishes first cancels the other. as_tuple
  // turns errors into values, so a refused or cancelled connect does not throw.
  auto which = co_await (socket.async_connect(asio::ip::tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Open only when the connect won the race with an empty error_code; a timer win means the
  // time-out came first.
  bool open = which.index() == 0 && !std::get<0>(std::get<0>(which));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return PortProbeResult{address, port, open};
}

boost::asio::awaitable<std::vector<SweepOutcome>> sweep_host_lists(std::vector<std::vector<address_v4>> lists,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   std::size_t in_flight) {
  namespace asio = boost::asio;
  auto state = std::make_shared<SweepState>();
  state->deadline = deadline;
  std::size_t attempts = 0;
  for (auto& hosts : lists) {
    SweepList l;
    l.open.assign(hosts.size() * kPortsPerHost, 0);
    l.hosts = std::move(hosts);
    attempts += l.open.size();
    state->lists.push_back(std::move(l));
  }

  // A fixed pool of workers for all the lists keeps at most `in_flight`
  // sockets open in all.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  using Op = decltype(asio::co_spawn(strand, sweep_worker(state), asio::deferred));
  std::vector<Op> workers;
  // There is always at least one worker, even for in_flight 0, and never more workers than
  // attempts. For example, 3 hosts × 4 ports with in_flight 128 start 12 workers.
  for (std::size_t i = 0; i < std::min(std::max<std::size_t>(in_flight, 1), attempts); ++i) {
    workers.push_back(asio::co_spawn(strand, sweep_worker(state), asio::deferred));
  }
  if (!workers.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(workers));
    // wait_for_all lets every worker stop before the flags are read. A worker that threw leaves
    // its exception in errors, and the loop below rethrows the first one, so no outcomes are
    // returned.
    auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (const auto& e : errors) {
      if (e) std::rethrow_exception(e);
    }
  }

  std::vector<SweepOutcome> outcomes;
  for (const SweepList& l : state->lists) {
    SweepOutcome out;
    // Attempts go host by host: a host was tried once its last port was taken.
    out.hosts_left = l.hosts.size() - l.next / kPortsPerHost;
    for (std::size_t h = 0; h < l.hosts.size(); ++h) {
      SweepHit hit{{}, l.hosts[h]};
      for (std::size_t k = 0; k < kPortsPerHost; ++k) {
        // Flags arrive in kSweepPorts order, so 554 lands before 80; the sort and unique that
        // follow give the ascending order that SweepHit holds.
        if (l.open[h * kPortsPerHost + k]) hit.ports.push_back(kSweepPorts[k]);
      }
      if (hit.ports.empty()) continue;
      std::sort(hit.ports.begin(), hit.ports.end());
      hit.ports.erase(std::unique(hit.ports.begin(), hit.ports.end()), hit.ports.end());
      out.hits.push_back(std::move(hit));
    }
    log::info(kSweepTarget, "subnet sweep complete",
              {{"hosts", l.hosts.size()}, {"ports", kPortsPerHost}, {"hits", out.hits.size()}});
    outcomes.push_back(std::move(out));
  }
  co_return outcomes;
}

boost::asio::awaitable<SweepOutcome> sweep_hosts(std::vector<address_v4> hosts,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::size_t in_flight) {
  std::vector<std::vector<address_v4>> one;
  one.push_back(std::move(hosts));
  auto op = sweep_host_lists(std::move(one), deadline, in_flight);
  std::vector<SweepOutcome> outcomes = co_await std::move(op);
  co_return std::move(outcomes.front());
}

void merge_sweep_hits(std::vector<DiscoveredDevice>& results,
                      const std::vector<std::pair<address_v4, std::vector<SweepHit>>>& hits) {
  for (const auto& [iface, iface_hits] : hits) {
    for (const auto& hit : iface_hits) {
      std::string host = hit.address.to_string();
      // Exact text: a probe result under a host name does not hide the hit.
      bool known = std::any_of(results.begin(), results.end(), [&](const auto& d) { return d.host == host; });
      // results grows inside this loop, so an address found on two interfaces is added only once,
      // under the first interface listed.
      if (known) continue;
      DiscoveredDevice d;
      d.xaddr = device_service_url(hit);
      d.host = std::move(host);
      d.interface = iface.to_string();
      d.source = DiscoverySource::Sweep;
      d.outcome = DiscoveryOutcome::Found;
      results.push_back(std::move(d));
    }
  }
}

}  // namespace ombrix::discovery
