/*
 * Builds the ONVIF WS-Discovery Probe, turns reply datagrams into ProbeMatch records and runs the
 * timed probe of each local IPv4 interface. spawn_interface_probes starts probe_interface on its
 * own strand per interface and passes the outcome through a one-slot queue that ProbeTask::join
 * reads. probe_interface binds a socket, sends the Probe at once and on a re-send schedule, and
 * waits for readability or its timer. Each datagram goes through read_probe_datagram and
 * ReplyWalk, and every match found is offered to a per-call MatchCaps. MatchCaps drops repeats and
 * enforces the sender, host and interface limits before the list is returned.
 */
#include "discovery/wsdiscovery.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "discovery/match.hpp"
#include "discovery/util.hpp"
#include "discovery/xml.hpp"
#include "runtime/runtime.hpp"

namespace ombrix::discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "ombrix::discovery::wsdiscovery";

// The message identifier goes between kProbeHead, which ends in the "uuid:" prefix, and
// kProbeTail; probe_message joins the three.
constexpr std::string_view kProbeHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope")"
    R"( xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
    R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">)"
    R"(<SOAP-ENV:Header><wsa:MessageID>uuid:)";
constexpr std::string_view kProbeTail =
    R"(</wsa:MessageID>)"
    R"(<wsa:To SOAP-ENV:mustUnderstand="true">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>)"
    R"(<wsa:Action SOAP-ENV:mustUnderstand="true">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>)"
    R"(</SOAP-ENV:Header><SOAP-ENV:Body><d:Probe>)"
    R"(<d:Types xmlns:dn="http://www.onvif.org/ver10/network/wsdl">dn:NetworkVideoTransmitter</d:Types>)"
    R"(</d:Probe></SOAP-ENV:Body></SOAP-ENV:Envelope>)";

// The explicit length is needed: a string_view built from "\0" alone stops at the NUL and is
// empty, an empty pad always matches starts_with, and the stripping loop in read_probe_datagram
// would never end.
constexpr std::string_view kNul{"\0", 1};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string endpoint_text(const udp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// The walk's state for one reply text.
class ReplyWalk {
 public:
  // Pulls events in Plain mode, so a mismatched or unclosed element ends the walk with an Error
  // event. Element names are compared by local name, so any namespace prefix matches. Error and
  // Eof both return through finish, which keeps the matches already closed.
  std::vector<ProbeMatch> run(std::string_view text) {
    xml::XmlPull reader(text, xml::Mode::Plain);
    for (;;) {
      xml::Event e = reader.next();
      switch (e.kind) {
        case xml::EventKind::Start: start(xml_local_name(e.name)); break;
        case xml::EventKind::End: end(xml_local_name(e.name)); break;
        case xml::EventKind::Text:
        case xml::EventKind::CData:
          if (field_ != ProbeField::None) field_text_.append(e.text);
          break;
        case xml::EventKind::Ref: reference(e.name); break;
        case xml::EventKind::Error:
          log::debug(kTarget, "wsdiscovery reply is not well-formed XML", {{"error", e.text}});
          return finish();
        case xml::EventKind::Eof: return finish();
        default: break;  // empty tags, comments, declarations, PIs, DOCTYPE
      }
    }
  }

 private:
  // Fields are taken at any depth, inside a ProbeMatch or not; a field opened inside another field
  // replaces it and discards the text gathered so far.
  void start(std::string_view local) {
    if (local == "ProbeMatch") {
      // Resetting current_ loses the fields seen before this start, including those of an earlier
      // unclosed ProbeMatch.
      current_ = {};
      inside_ = opened_ = true;
      return;
    }
    ProbeField f = probe_match_field(local);
    if (f != ProbeField::None) {
      field_text_.clear();
      field_ = f;
    }
  }

  void end(std::string_view local) {
    if (local == "ProbeMatch") {
      // inside_ lets each current_ be pushed once: with nested ProbeMatch elements the inner end
      // pushes and the outer end adds nothing.
      if (inside_) {
        matches_.push_back(std::move(current_));
        current_ = {};
      }
      inside_ = false;
      return;
    }
    // Only an end tag of the same field kind closes it: with XAddrs open, </d:XAddrs> closes it,
    // while </Types> does not.
    if (field_ != ProbeField::None && probe_match_field(local) == field_) {
      close_field();
      field_ = ProbeField::None;
    }
  }

  void reference(std::string_view name) {
    if (field_ == ProbeField::None) return;
    // An unknown entity is left out, so the field keeps only the text around it.
    if (auto c = xml::resolve_reference(name)) {
      field_text_.append(*c);
    } else {
      log::debug(kTarget, "dropping an unresolvable XML entity", {{"entity", name}});
    }
  }

  void close_field() {
    switch (field_) {
      case ProbeField::Address: {
        // An Address of only white space leaves any earlier Address of the match in place; a later
        // non-empty one overwrites it.
        std::string_view trimmed = trim_unicode_ws(field_text_);
        if (!trimmed.empty()) current_.address = std::string(trimmed);
        break;
      }
      // XAddrs and Scopes append, so several such elements in one match merge into one list.
      case ProbeField::XAddrs: split_whitespace_list(field_text_, current_.xaddrs); break;
      case ProbeField::Scopes: split_whitespace_list(field_text_, current_.scopes); break;
      case ProbeField::None: break;
    }
  }

  std::vector<ProbeMatch> finish() {
    // Only a reply with no ProbeMatch element at all forms a match of its
    // loose fields; an unclosed ProbeMatch is lost.
    if (!opened_ && !current_.xaddrs.empty()) matches_.push_back(std::move(current_));
    return std::move(matches_);
  }

  ProbeField field_ = ProbeField::None;
  std::string field_text_;
  ProbeMatch current_;
  // inside_ holds between a ProbeMatch start and its end; opened_ stays set once any ProbeMatch
  // start was seen, which turns off the loose-field match in finish.
  bool inside_ = false;
  bool opened_ = false;
  std::vector<ProbeMatch> matches_;
};

// Rethrows the captured exception to read its message; anything not derived from std::exception
// gets a fixed text.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Splits at the last colon: "SOAP-ENV:Body" gives "Body", and "Body" stays as it is.
std::string_view xml_local_name(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

ProbeField probe_match_field(std::string_view local_name) {
  if (local_name == "Address") return ProbeField::Address;
  if (local_name == "XAddrs") return ProbeField::XAddrs;
  if (local_name == "Scopes") return ProbeField::Scopes;
  return ProbeField::None;
}

// Each pass skips separators, then takes the run up to the next separator or the end: " a\tb  "
// yields "a" and "b", and an all-separator text yields nothing. `out` is appended to, never
// cleared.
void split_whitespace_list(std::string_view text, std::vector<std::string>& out) {
  constexpr std::string_view kSeparators = " \t\n\f\r";
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find_first_not_of(kSeparators, pos);
    if (pos == std::string_view::npos) break;
    std::size_t end = text.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
}

std::vector<ProbeMatch> walk_probe_reply(std::string_view text) { return ReplyWalk().run(text); }

std::vector<ProbeMatch> read_probe_datagram(std::string_view bytes) {
  // Decoding comes first, so ill-formed bytes are already replaced when the pads are looked for.
  std::string decoded = text::utf8_lossy(bytes);
  std::string_view text = decoded;
  // Repeats until a whole pass removes nothing, since stripping one pad can expose the other: for
  // BOM, NUL, text, the first pass removes the BOM and the second removes the NUL.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view pad : {kNul, kBom}) {
      while (text.starts_with(pad)) text.remove_prefix(pad.size()), changed = true;
      while (text.ends_with(pad)) text.remove_suffix(pad.size()), changed = true;
    }
  }
  return walk_probe_reply(text);
}

std::string probe_message(std::string_view uuid) {
  std::string out;
  out.reserve(kProbeHead.size() + uuid.size() + kProbeTail.size());
  out.append(kProbeHead).append(uuid).append(kProbeTail);
  return out;
}

// g++ 12 pairs Asio's aligned frame allocation with the sized delete once
// these coroutines are inlined and warns falsely (-Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> send_probe(udp::socket& socket, udp::endpoint target) {
  // uuid_v4 throws when no random bytes can be drawn; the throw is caught and logged here, so only
  // this Probe is skipped and the caller's loop goes on.
  std::string message;
  try {
    message = probe_message(uuid_v4().text());
  } catch (const std::exception& e) {
    log::debug(kTarget, "discovery probe send failed", {{"target", endpoint_text(target)}, {"error", e.what()}});
    co_return;
  }
  // as_tuple turns a send failure into an error code to log instead of an exception; the byte
  // count is not checked.
  auto [ec, sent] = co_await socket.async_send_to(asio::buffer(message), target, asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (ec) {
    log::debug(kTarget, "discovery probe send failed",
               {{"target", endpoint_text(target)}, {"error", ec.message()}});
  }
}

asio::awaitable<InterfaceProbe> probe_interface(asio::ip::address_v4 interface, udp::endpoint target,
                                                std::chrono::milliseconds listen) {
  using clock = std::chrono::steady_clock;
  // When the coroutine is started by spawn_interface_probes, this executor is its strand, so the
  // socket and the timer complete on that strand.
  auto ex = co_await asio::this_coro::executor;
  InterfaceProbe result{interface, {}};

  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Port 0 lets the system pick a free port, and the replies come back to that port.
  if (!ec) socket.bind(udp::endpoint(interface, 0), ec);
  // Non-blocking, so the receive_from after a readiness wait reports would_block instead of
  // stalling when no datagram is there.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    log::warn(kTarget, "could not open a discovery socket on this interface",
              {{"interface", interface.to_string()}, {"error", ec.message()}});
    // A setup failure gives the empty result, not an exception.
    co_return result;
  }

  const clock::time_point start = clock::now();
  // A listen time past the clock's range waits "forever" instead of wrapping.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - start);
  // For example, listen = milliseconds::max() is at least room, so the deadline becomes
  // time_point::max() instead of an overflowed start + listen.
  const clock::time_point deadline = listen >= room ? clock::time_point::max() : start + listen;

  co_await send_probe(socket, target);
  // Re-sends are timed from start. With a 400 ms listen time, the first wait ends at the deadline,
  // and the loop stops before either re-send goes out.
  std::deque<clock::time_point> resend{start + std::chrono::milliseconds(500), start + std::chrono::milliseconds(1000)};
  // 65536 bytes hold any IPv4 UDP payload, so no datagram is cut short.
  std::vector<char> buffer(kProbeReceiveBuffer);
  // One MatchCaps per call: caps, repeats and warnings count only within this interface's listen
  // time.
  MatchCaps caps;
  asio::steady_timer timer(ex);

  for (;;) {
    const clock::time_point now = clock::now();
    // The deadline is checked before the re-sends, so no Probe goes out once the listen time is
    // over.
    if (now >= deadline) break;
    // Overdue re-sends go out back to back, without reading the clock again.
    while (!resend.empty() && resend.front() <= now) {
      resend.pop_front();
      co_await send_probe(socket, target);
    }
    // For example, with a 3000 ms listen time the first wait ends at start + 500 ms; after the
    // second re-send, only the deadline is left.
    const clock::time_point wake = resend.empty() ? deadline : std::min(deadline, resend.front());
    timer.expires_at(wake);
    // Wait for readability rather than racing a receive against the timer:
    // a receive that completes together with the timer would lose its datagram.
    auto which = co_await (socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer fired first: the loop reads the clock again, then sends any due
    // re-sends or stops.
    if (which.index() == 1) continue;
    auto [wait_ec] = std::get<0>(which);
    udp::endpoint from;
    std::size_t n = 0;
    // Readability is only a hint: the non-blocking receive reads one datagram, and would_block
    // (nothing there after all) just waits again.
    if (!wait_ec) n = socket.receive_from(asio::buffer(buffer), from, 0, wait_ec);
    if (wait_ec == asio::error::would_block) continue;
    if (wait_ec) {
      log::debug(kTarget, "discovery socket read failed", {{"error", wait_ec.message()}});
      // A pending socket error must not spin the loop until the deadline.
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }

    std::vector<ProbeMatch> matches = read_probe_datagram(std::string_view(buffer.data(), n));
    if (matches.empty()) {
      log::debug(kTarget, "ignoring a discovery reply with no usable match",
                 {{"from", endpoint_text(from)}, {"bytes", n}});
      continue;
    }
    const asio::ip::address_v4 sender = from.address().to_v4();
    // admit's result is not needed: refusals are counted inside MatchCaps and read back as
    // ignored.
    for (auto& m : matches) caps.admit(std::move(m), sender, interface);
  }
  result.matches = caps.take();
  result.ignored = caps.ignored();
  co_return result;
}

// Classifies the match as an own answer or a claim and settles repeats of its key through keys_
// and answered_. It then applies the sender cap, and for claims the host cap and the reserve. Last
// comes the full-list rule, before the counts are raised and an entry is appended.
bool MatchCaps::admit(ProbeMatch match, asio::ip::address_v4 sender, asio::ip::address_v4 interface) {
  // host comes from xaddr_host and own from names_host with the sender's address text; repeats are
  // judged by probe_match_key.
  const std::optional<std::string> host = xaddr_host(match.xaddrs);
  const std::string from = sender.to_string();
  const bool own = names_host(match.xaddrs, from);
  std::string key = probe_match_key(match);
  // A host's answer again (it answers every Probe).
  if (own && answered_.contains({key, sender.to_uint()})) return false;
  if (auto seen = keys_.find(key); seen != keys_.end()) {
    // A repeat; but a host's own answer takes its key back from a claim, and
    // a second host answering for the key is listed beside the first.
    if (!own) return false;
    // The key's earlier entry was pushed out. Forgetting the mark lets this own answer be admitted
    // as new, through every cap. The recursion goes only one level, since the key is then unknown.
    if (seen->second == Seen::Dropped) {
      keys_.erase(seen);
      return admit(std::move(match), sender, interface);
    }
    // A key marked Claim has exactly one entry, the claim, because later claims of the key return
    // above. The own answer takes that entry's place and position without passing the caps, and
    // the claimant's counts stay spent.
    if (seen->second == Seen::Claim) {
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
      it->received = {std::move(match), sender};
      it->own = true;
      seen->second = Seen::Own;
      answered_.emplace(std::move(key), sender.to_uint());
      ++own_per_host_[from];
      ++per_sender_[sender.to_uint()];
      return true;
    }
  }
  // Logs only the first refusal under the given flag, counts the match as ignored and returns
  // false.
  auto refuse = [this](bool& warned, const char* message, log::Fields fields) {
    if (!warned) log::warn(kTarget, message, std::move(fields));
    warned = true;
    ++ignored_;
    return false;
  };
  // own_per_host_ is never lowered, so first_own means this host never had an own match admitted,
  // even one that has since been pushed out.
  const bool first_own = own && !own_per_host_.contains(from);
  // Entries only for senders and hosts with a taken match: bounded by the cap.
  auto sent = per_sender_.find(sender.to_uint());
  // For example, a sender already holding 16 claims still gets its first own answer past this cap.
  if (!first_own && sent != per_sender_.end() && sent->second >= kMaxMatchesPerSender) {
    // Once kMaxSenderWarnings senders have been warned, further senders are refused without a log
    // line.
    bool warned = warned_senders_.contains(sender.to_uint()) || warned_senders_.size() >= kMaxSenderWarnings;
    if (!warned) warned_senders_.insert(sender.to_uint());
    return refuse(warned, "too many discovery replies from one sender; ignoring the rest",
                  {{"from", sender.to_string()}, {"limit", kMaxMatchesPerSender}});
  }
  if (!own) {
    // A claim whose XAddrs give no host is not held to the host cap.
    auto named = host ? claims_per_host_.find(*host) : claims_per_host_.end();
    if (named != claims_per_host_.end() && named->second >= kMaxMatchesPerHost) {
      return refuse(warned_host_, "too many discovery replies naming one host; ignoring the rest",
                    {{"host", *host}, {"limit", kMaxMatchesPerHost}});
    }
    // With 1024 and 256, claims are refused once 768 entries are listed, which leaves the rest for
    // own answers.
    if (entries_.size() >= kMaxMatchesPerInterface - kMatchesReservedForNewHosts) {
      return refuse(warned_reserve_,
                    "discovery reply list nearly full; taking only devices that name their own address",
                    {{"interface", interface.to_string()}, {"limit", kMaxMatchesPerInterface}});
    }
  }
  // A full list takes an own match only by pushing out another entry; when the match is not its
  // host's first own answer, only a claim can go.
  if (entries_.size() >= kMaxMatchesPerInterface && !push_out_for(first_own)) {
    return refuse(warned_full_, "too many discovery replies on this interface; ignoring the rest",
                  {{"interface", interface.to_string()}, {"limit", kMaxMatchesPerInterface}});
  }
  ++per_sender_[sender.to_uint()];
  if (own) {
    ++own_per_host_[from];
  } else if (host) {
    ++claims_per_host_[*host];
  }
  if (own) answered_.emplace(key, sender.to_uint());
  // emplace keeps an existing mark, so a second host's own answer for an Own key leaves it Own.
  keys_.emplace(key, own ? Seen::Own : Seen::Claim);
  entries_.push_back({{std::move(match), sender}, std::move(key), own});
  return true;
}

// Frees one place: the latest claim, else (for a host's first own match) the
// latest own match of a host that has several. The counts stay spent.
bool MatchCaps::push_out_for(bool first_own) {
  // Searching from the back picks the most recently admitted claim.
  auto victim = std::find_if(entries_.rbegin(), entries_.rend(), [](const Entry& e) { return !e.own; });
  if (victim == entries_.rend() && first_own) {
    // Counts the own entries of each sender, so a host's only own entry is never pushed out.
    std::unordered_map<std::string, std::size_t> listed;
    for (const auto& e : entries_) {
      if (e.own) ++listed[e.received.from.to_string()];
    }
    victim = std::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) {
      return e.own && listed[e.received.from.to_string()] > 1;
    });
  }
  if (victim == entries_.rend()) return false;
  std::string key = std::move(victim->key);
  // Forgetting the pair lets the same sender's repeat of this match be taken again instead of
  // being dropped as already answered.
  if (victim->own) answered_.erase({key, victim->received.from.to_uint()});
  // next(victim).base() is the forward iterator to the element the reverse iterator points at.
  entries_.erase(std::next(victim).base());
  // Another host's answer for the key may stay listed.
  if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; })) {
    // Dropped keeps later claims of the key out as repeats, while an own answer can bring the key
    // back.
    keys_[key] = Seen::Dropped;
  }
  ++ignored_;
  return true;
}

// Moves each kept match out in acceptance order and empties the list.
std::vector<ReceivedMatch> MatchCaps::take() {
  std::vector<ReceivedMatch> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.push_back(std::move(e.received));
  entries_.clear();
  return out;
}

asio::awaitable<InterfaceProbe> ProbeTask::join() {
  // An empty optional from recv becomes an Error, as does a failed outcome with the task's error
  // text.
  std::optional<Outcome> outcome = co_await rx_.recv();
  if (!outcome) throw Error("the discovery interface task ended without a result");
  if (!outcome->ok) throw Error(outcome->error);
  co_return std::move(outcome->result);
}

std::vector<ProbeTask> spawn_interface_probes(const asio::any_io_executor& ex,
                                              const std::vector<asio::ip::address_v4>& interfaces,
                                              udp::endpoint target, std::chrono::milliseconds listen) {
  std::vector<ProbeTask> tasks;
  tasks.reserve(interfaces.size());
  for (const auto& iface : interfaces) {
    // Capacity 1 is enough: the completion handler sends one outcome into a fresh queue, so
    // try_send finds room.
    auto [tx, rx] = runtime::make_queue<ProbeTask::Outcome>(ex, 1);
    // Each task gets a new strand of ex, so the interfaces are probed at once while each socket
    // and timer stays on its own strand.
    asio::co_spawn(asio::make_strand(ex), probe_interface(iface, target, listen),
                   [tx = std::move(tx)](std::exception_ptr e, InterfaceProbe r) mutable {
                     ProbeTask::Outcome o;
                     // On an exception, r is not used; the error text comes from describe.
                     if (e) {
                       o.error = describe(e);
                     } else {
                       o.ok = true;
                       o.result = std::move(r);
                     }
                     tx.try_send(std::move(o));
                   });
    // Each result waits in its own queue, so the handles can be joined in any order.
    tasks.emplace_back(std::move(rx));
  }
  return tasks;
}

std::vector<ProbeTask> spawn_interface_probes(const std::vector<asio::ip::address_v4>& interfaces,
                                              udp::endpoint target, std::chrono::milliseconds listen) {
  return spawn_interface_probes(runtime::Runtime::current()->workers().get_executor(), interfaces, target, listen);
}

#pragma GCC diagnostic pop

}  // namespace ombrix::discovery
