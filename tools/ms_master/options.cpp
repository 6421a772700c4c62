/*
 * Builds ms-master's command line with CLI11 and fills Settings from it. Each option group binds
 * its options straight to Settings fields, and the help texts are put together from the same
 * constants the master runs on, so the two cannot drift apart. --heartbeat-listen and
 * --probe-ports are parsed into local strings, which CheckSettings later validates and converts.
 * The result is 0 when the run ends after parsing, 2 on bad usage, and -1 when the master should
 * start.
 */
#include "options.h"

#include "common/command_line.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "option_checks.h"
#include "protocol/wire.h"
#include "registry/registry.h"

namespace ms_master {
namespace {

// A duration as whole seconds, for the help text.
template <typename Duration>
std::string Seconds(Duration duration) {
  // duration_cast truncates toward zero: 1500 ms is shown as "1" and 999 ms as "0".
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

std::string SecondsOfMs(std::int64_t ms) {
  return Seconds(std::chrono::milliseconds(ms));
}

// The servers file, where clients are served, and how servers are probed.
void AddListOptions(CLI::App& app, Settings* settings) {
  // add_option writes into the bound field only when the option is given, so a field's prior value
  // is what an absent option leaves.
  app.add_option("--servers", settings->servers_path,
                 "the servers file: one host:port per line, # comments; read "
                 "again once a change has settled (1 s) and on SIGHUP "
                 "(optional). A name that does not resolve is skipped; a file "
                 "that lost more than half of the servers in use is kept "
                 "aside until SIGHUP");
  // expected(1) makes each --listen take one value, and take_all keeps every occurrence, so two
  // --listen give two entries; CheckSettings refuses a third and supplies the default when there
  // are none.
  app.add_option("--listen", settings->listen,
                 "ADDRESS:PORT ([ADDRESS]:PORT for IPv6) to listen on, may be "
                 "given twice (default " +
                     DefaultListen() + ")")
      ->expected(1)
      ->take_all();
  // The retry texts are built from kRetryMs and its double, so the help always states the gaps the
  // registry uses; a value outside 1 to 86400 is a CLI11 usage error.
  app.add_option("--probe-interval", settings->probe_interval_s,
                 "seconds between two status probes of a server (default " +
                     SecondsOfMs(kDefaultProbeIntervalMs) +
                     "); probes are spread over the interval. After a missed "
                     "probe a listed server is probed again " +
                     SecondsOfMs(kRetryMs) + " s later, then " +
                     SecondsOfMs(2 * kRetryMs) +
                     " s after that; one that does not answer for long is "
                     "probed at doubling gaps, up to " +
                     SecondsOfMs(kMaxProbeGapMs) + " s apart")
      ->check(CLI::Range(1, 86400));
  // --expire is bounded to 1 to 32 here, while the help also names kMaxMissesToLeave as the
  // measured ceiling.
  app.add_option("--expire", settings->expire,
                 "a server is listed while it answered one of its last N "
                 "probes (default " +
                     std::to_string(kDefaultExpire) +
                     "; more on a link that loses many of its probes or "
                     "replies, as measured, up to " +
                     std::to_string(kMaxMissesToLeave) +
                     "); a new one once it first answers. When more than half "
                     "of the listed servers (at least " +
                     std::to_string(kPanicMinServers) +
                     ") miss at once and the master hears nothing else, it "
                     "takes the fault to be its own link and keeps them all "
                     "listed until replies come back")
      ->check(CLI::Range(1, 32));
}

void AddProbePortsOption(CLI::App& app, std::string* probe_ports) {
  // The value stays text until CheckProbePorts converts it after parsing; the default string goes
  // through the same check.
  app.add_option("--probe-ports", *probe_ports,
                 "LOW-HIGH: the UDP ports probe sockets are bound to, each "
                 "round's drawn at random (default " +
                     DefaultProbePorts() + ", at least " +
                     std::to_string(kMinProbePorts) +
                     " ports); a forger who cannot see the probes must "
                     "spray his replies over them. Ports reserved with "
                     "net.ipv4.ip_local_reserved_ports are never drawn");
}

// What one client address, and all clients, may take; the status page.
void AddClientOptions(CLI::App& app, Settings* settings) {
  // clients is a reference, so each option below writes straight into settings->clients.
  ClientLimits& clients = settings->clients;
  app.add_option("--per-address", clients.per_address,
                 "simultaneous connections allowed per client address, an "
                 "IPv6 client's per /64 (default " +
                     std::to_string(kClientsPerAddress) +
                     "); more are closed at once")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--max-connections", clients.max_connections,
                 "simultaneous connections in all (default " +
                     std::to_string(kMaxConnections) +
                     "); once reached, a new client is still taken, and the "
                     "oldest connection without a whole request closed for "
                     "it, else the oldest one whose list is not taken yet")
      ->check(CLI::Range(1, 1000000));
  // The range starts at 0 because 0 turns the byte limit off, whereas --list-bytes-burst starts at
  // 1.
  app.add_option("--list-bytes-rate", clients.list_bytes_rate,
                 "bytes of lists served per second to one client address, "
                 "an IPv6 client's /64 (default " +
                     std::to_string(kListBytesRate) +
                     ", in bursts of --list-bytes-burst); each list costs "
                     "its bytes and " +
                     std::to_string(kListExchangeCostBytes) +
                     " for the exchange, so players behind one shared "
                     "address are served while one address cannot pull "
                     "lists without end. A request over it is closed "
                     "unanswered and counted. 0: no limit")
      ->check(CLI::Range(0, 1 << 30));
  app.add_option("--list-bytes-burst", clients.list_bytes_burst,
                 "bytes of lists one client address may take at once "
                 "before --list-bytes-rate applies (default " +
                     std::to_string(kListBytesBurst) + ")")
      ->check(CLI::Range(1, 1 << 30));
  // As with the byte rate, 0 is allowed here and means lists are not counted; --list-burst still
  // needs at least 1.
  app.add_option("--list-rate", clients.list_rate,
                 "lists served per second to one client address, counted "
                 "(default " +
                     std::to_string(kListRate) +
                     ": not counted; in bursts of --list-burst); a request "
                     "over it is closed unanswered and counted")
      ->check(CLI::Range(0, 1000000));
  app.add_option("--list-burst", clients.list_burst,
                 "lists one client address may take at once before "
                 "--list-rate applies (default " +
                     std::to_string(kListBurst) + ")")
      ->check(CLI::Range(1, 1000000));
  // No check is set here: CheckEndpoint tests --http after parsing, and only when it is not empty.
  app.add_option("--http", settings->http,
                 "ADDRESS:PORT of the status page (/, /servers.json, "
                 "/metrics); off by default");
}

// Servers that register themselves, and the candidates' caps.
void AddUnattendedOptions(CLI::App& app, Settings* settings,
                          std::string* heartbeat_listen) {
  // The string starts out as DefaultHeartbeatListen() in ParseCommandLine, so an absent option is
  // still checked as an address, and "off" is recognised only in CheckSettings.
  app.add_option("--heartbeat-listen", *heartbeat_listen,
                 "ADDRESS:PORT (IPv4) where game servers send heartbeats "
                 "(default " +
                     DefaultHeartbeatListen() +
                     "), or off; a heartbeat only makes a candidate, listed "
                     "once it answers the master's own probe");
  app.add_option("--forget-after", settings->forget_after_s,
                 "seconds after which a server known by heartbeat that "
                 "neither heartbeats nor answers, or one a peer named that no "
                 "peer names any more and that does not answer, is forgotten "
                 "(default " +
                     SecondsOfMs(kDefaultForgetAfterMs) + ")")
      ->check(CLI::Range(1, 30 * 86400));
  app.add_option("--servers-per-address", settings->servers_per_address,
                 "candidates heartbeats and peers may add per IPv4 address "
                 "(default " +
                     std::to_string(kDefaultServersPerAddress) + ")")
      ->check(CLI::Range(1, 65535));
  app.add_option("--max-servers", settings->max_servers,
                 "candidates heartbeats and peers may add in all (default " +
                     std::to_string(kDefaultMaxServers) +
                     "); the servers file is never refused")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--unverified-probes", settings->unverified_probes,
                 "unanswered probes after which a candidate from a heartbeat "
                 "or a peer that never answered is forgotten (default " +
                     std::to_string(kDefaultUnverifiedProbes) +
                     "); its first heartbeat or peer's naming earns it one "
                     "probe, each later one two, "
                     "and once it missed one it gives way to newcomers at "
                     "the caps")
      ->check(CLI::Range(1, 32));
  // CLI::Range takes both bounds in one type, hence the int cast of kProbeTimeoutMs beside 1.
  app.add_option("--reply-window", settings->reply_window_ms,
                 "milliseconds: the least time a reply may take to count, "
                 "for a server whose reply time was measured (it gets " +
                     std::to_string(kReplyWindowFactor) +
                     " times that time when longer; default " +
                     std::to_string(kDefaultReplyWindowMs) +
                     "); a forger spraying replies must hit the probe's "
                     "port within it; replies late alike to two probes in a "
                     "row widen it to their time")
      ->check(CLI::Range(1, static_cast<int>(kProbeTimeoutMs)));
  // The range is 1 to 8; 1 lists a server on its first answer, as the help says.
  app.add_option("--confirm-answers", settings->confirm_answers,
                 "answers, to probes from different sockets, a server "
                 "must give before it is listed (default " +
                     std::to_string(kDefaultConfirmAnswers) +
                     "; 1 lists on the first)")
      ->check(CLI::Range(1, 8));
  // This upper bound is kProbeTimeoutMs as well, cast to int for the same reason as
  // --reply-window's.
  app.add_option("--confirm-band", settings->confirm_band_ms,
                 "milliseconds: a confirming answer counts only when its "
                 "reply time is within this of the first answer's, or within "
                 "an eighth of that time when more (default " +
                     std::to_string(kDefaultConfirmBandMs) +
                     "); a first answer unconfirmed three probes after it "
                     "is undone")
      ->check(CLI::Range(1, static_cast<int>(kProbeTimeoutMs)));
  app.add_option("--peer-adds", settings->peer_adds,
                 "new candidates one peer's list may add per fetch "
                 "(default " +
                     std::to_string(kDefaultPeerAdds) + ")")
      ->check(CLI::Range(1, 1000000));
}

// Heartbeats' rate and game, peers, the state file and the user served as.
void AddSourceOptions(CLI::App& app, Settings* settings) {
  app.add_option("--heartbeat-rate", settings->heartbeat_rate,
                 "heartbeats taken per second from one source address "
                 "(default " +
                     std::to_string(kDefaultHeartbeatRate) + ", bursts of " +
                     std::to_string(kHeartbeatBurstPerServer) +
                     " times --servers-per-address); more are dropped and "
                     "counted")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--gamename", settings->game_name,
                 "take only heartbeats naming this game; others are dropped "
                 "and counted (default: any)");
  app.add_option("--peer", settings->peers,
                 "HOST[:PORT] of another master whose list this one "
                 "fetches; may be repeated. Its servers are listed once "
                 "they answer this master's own probe, and kept while they "
                 "do");
  app.add_option("--peer-interval", settings->peer_interval_s,
                 "seconds between two fetches of each peer's list (default " +
                     SecondsOfMs(kDefaultPeerIntervalMs) +
                     "); a server no peer named for two of these is "
                     "forgotten once it has not answered for --forget-after")
      ->check(CLI::Range(1, 86400));
  app.add_option("--state", settings->state_path,
                 "SQLite file (WAL) where the candidates and their history "
                 "are kept: a restart lists at once the servers listed when "
                 "the earlier run stopped, probes every one within a second "
                 "and delists those that do not answer. Without it, nothing "
                 "outlives a restart");
  // add_flag binds a bool that is set when the flag appears and otherwise keeps its prior value.
  app.add_flag("--state-follow-link", settings->state_follow_link,
               "use a --state that is a symbolic link (refused otherwise: "
               "the link may lead to another program's file)");
  app.add_option("--history-days", settings->history_days,
                 "days of players and ping history kept in --state (default " +
                     std::to_string(kDefaultHistoryDays) + ")")
      ->check(CLI::Range(1, 3650));
  app.add_option("--user", settings->user,
                 std::string("started as root, the user to become once the "
                             "ports are bound (default ") +
                     kDefaultUser +
                     "); ms-master does not serve as root. Ignored when not "
                     "started as root");
}

// The status page's limits.
void AddPageOptions(CLI::App& app, HttpLimits* page) {
  // Both bounds are size_t to match the field: from 256 bytes to 1 MiB (1 << 20).
  app.add_option("--http-max-head", page->max_head_bytes,
                 "bytes of a status page request's line and headers together "
                 "(default " +
                     std::to_string(kHttpMaxHeadBytes) +
                     "); longer ones are answered 431")
      ->check(CLI::Range(std::size_t{256}, std::size_t{1} << 20));
  app.add_option("--http-head-timeout", page->head_timeout_ms,
                 "milliseconds a status page visitor has to send its whole "
                 "request head (default " +
                     std::to_string(kHttpHeadTimeoutMs) + ")")
      ->check(CLI::Range(100, 60000));
  app.add_option("--http-write-timeout", page->write_timeout_ms,
                 "milliseconds a status page visitor has to take the whole "
                 "response (default " +
                     std::to_string(kHttpWriteTimeoutMs) + ")")
      ->check(CLI::Range(100, 600000));
  app.add_option("--http-threads", page->threads,
                 "threads answering complete status page requests (default " +
                     std::to_string(kHttpThreads) + ")")
      ->check(CLI::Range(1, 64));
  app.add_option("--http-max-connections", page->max_connections,
                 "status page connections open at once (default " +
                     std::to_string(kHttpMaxConnections) +
                     "); beyond it the oldest that has not sent its whole "
                     "request is closed")
      ->check(CLI::Range(1, 100000));
}

// Every figure in the footer comes from a constant, and the exit statuses it states match what
// ParseCommandLine and CheckSettings return.
std::string Footer() {
  return "Clients query at most " + std::to_string(ms::kMaxServers) +
         " servers: when more are live, networks (each /24) take turns at "
         "the head of the list, and within a turn servers with players come "
         "first, then the ones that answered the master fastest.\n"
         "A client has " +
         Seconds(kClientDeadline) +
         " s from its connection to send its request and take the "
         "list. SIGTERM stops listening and lets open "
         "exchanges finish within " +
         Seconds(kDrainTime) +
         " s.\n"
         "The status page answers GET and HEAD only, one request per "
         "connection; a request with a body is refused (413).\n"
         "Exit status: 0 stopped by a signal, 1 could not start (servers "
         "file, address, state file, user), 2 bad usage.";
}

}  // namespace

int ParseCommandLine(int argc, char** argv, Settings* settings) {
  // The request is held as a std::string so that + can join it into the description text.
  const std::string request(ms::kListRequest);
  CLI::App app(
      "The master server of a game community: lists the game servers of the "
      "servers file, of heartbeats and of peer masters that answer status "
      "probes, and answers each client's request (\"" +
          request + "\") with that list.",
      "ms-master");
  app.set_version_flag("--version",
                       std::string("ms-master ") + MS_MASTER_VERSION);
  // Both strings start at their defaults before parsing, so CheckSettings always has a value to
  // check, even when the option is absent.
  std::string heartbeat_listen = DefaultHeartbeatListen();
  std::string probe_ports = DefaultProbePorts();
  // CLI11 lists options in the order they are added, so this call order is the order of the help
  // text.
  AddListOptions(app, settings);
  AddProbePortsOption(app, &probe_ports);
  AddClientOptions(app, settings);
  AddUnattendedOptions(app, settings, &heartbeat_listen);
  AddSourceOptions(app, settings);
  AddPageOptions(app, &settings->http_limits);
  app.footer(Footer());
  // kDone ends the run with status 0 and kUsage ends it with 2; only kRun goes on to the checks
  // CLI11 cannot make.
  switch (ms_tools::ParseCommandLine(app, argc, argv, "ms-master",
                                     MS_MASTER_VERSION)) {
    case ms_tools::ParseOutcome::kDone:
      return 0;
    case ms_tools::ParseOutcome::kUsage:
      return 2;
    case ms_tools::ParseOutcome::kRun:
      break;
  }
  // CheckSettings returns -1 for a start or 2 for bad usage, and fills the converted probe ports
  // and heartbeat address into settings.
  return CheckSettings(heartbeat_listen, probe_ports, settings);
}

}  // namespace ms_master
