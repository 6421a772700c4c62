/*
 * Builds ms-sim's CLI11 command line and fills an Options with the result. Option and flag
 * callbacks write straight into the Options fields. Fault flags also count how many of each kind
 * were given. After the shared ms_tools parser has run, Disagreement checks the rules that involve
 * more than one option. A clash there turns a successful parse into kUsage, with one message on
 * stderr.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "protocol/heartbeat_wire.h"
#include "protocol/host_port.h"

#ifndef MS_SIM_VERSION
// Used when the build does not define a version, so --version still prints something.
#define MS_SIM_VERSION "unknown"
#endif

namespace ms_sim {
namespace {

// Shown after the --help text; the numbers are process exit statuses, and no code in this file
// returns them.
const char kFooter[] =
    "Exit status:\n"
    "  0  stopped by Ctrl-C or at the end of --duration\n"
    "  1  a socket could not be made or used, or a file could not be written\n"
    "  2  bad usage\n"
    "  3  an address and port it needs is already in use (another master or\n"
    "     ms-sim)\n"
    "  4  a loopback address could not be used";

// The game servers: how many, how they answer, how long, what is written.
void AddPopulationOptions(CLI::App& app, Options* o) {
  const std::string population = "Population";
  PopulationOptions& p = o->population;
  // Capped at 4000: MakePopulation gives server i port 27001 + i, so the last port is 31000, well
  // inside 16 bits.
  app.add_option("--servers", p.servers,
                 "game servers to list (more than 128 is fine)")
      ->check(CLI::Range(0, 4000))
      ->capture_default_str()
      ->type_name("N")
      ->group(population);
  // Upper bound is the largest int, although the field is 64-bit.
  app.add_option("--seed", p.seed, "seed for names, maps, players and delays")
      ->check(CLI::Range(0, 2147483647))
      ->capture_default_str()
      ->type_name("K")
      ->group(population);
  app.add_option("--delay-min", p.delay_min_ms, "shortest reply delay in ms")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str()
      ->type_name("MS")
      ->group(population);
  app.add_option("--delay-max", p.delay_max_ms,
                 "longest reply delay in ms; delays are spread log-uniformly "
                 "between the two")
      ->check(CLI::Range(0, 60000))
      ->capture_default_str()
      ->type_name("MS")
      ->group(population);
  app.add_option("--silent-percent", p.silent_percent,
                 "share of servers that never answer")
      ->check(CLI::Range(0, 100))
      ->capture_default_str()
      ->type_name("P")
      ->group(population);
  // No default is captured: 0 means "run until Ctrl-C", and the range starts at 1, so 0 cannot be
  // given explicitly.
  app.add_option("--duration", o->duration_s,
                 "stop after this many seconds (default: run until Ctrl-C)")
      ->check(CLI::Range(1, 86400))
      ->type_name("SECONDS")
      ->group(population);
  app.add_option("--manifest", o->manifest,
                 "write one JSON line per listed server: what it serves")
      ->type_name("FILE")
      ->group(population);
  app.add_flag("--no-master", o->no_master,
               "run the game servers only, for another master such as "
               "ms-master")
      ->group(population);
  app.add_option("--servers-file", o->servers_file,
                 "write the game servers as address:port lines: a servers "
                 "file for ms-master")
      ->type_name("FILE")
      ->group(population);
}

// Each game server registering itself with a master.
void AddHeartbeatOptions(CLI::App& app, Options* o) {
  const std::string population = "Population";
  // The help text is assembled from the protocol constants, so it names the real heartbeat port
  // and going-down state.
  app.add_option("--heartbeat", o->heartbeat,
                 "every game server registers itself with the master at "
                 "HOST:PORT (such as ms-master's 127.0.0.1:" +
                     std::to_string(ms::kHeartbeatPort) +
                     ") by heartbeat from its own address: at start, every "
                     "--heartbeat-interval, and statechanged " +
                     std::to_string(ms::kStateGoingDown) + " when it stops")
      ->type_name("HOST:PORT")
      ->group(population);
  app.add_option("--heartbeat-interval", o->heartbeat_interval_s,
                 "seconds between two heartbeats of a game server")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str()
      ->type_name("SECONDS")
      ->group(population);
}

// Faults given on the command line, counted by table.
struct FaultsGiven {
  int master = 0;
  int reply = 0;
};

// The fault rows are the flags; CLI11's option groups would say the limit
// in their own words, so at most one of each is checked after parsing.
void AddFaultFlags(CLI::App& app, Options* o, FaultsGiven* given) {
  // Each callback stores the address of the table row itself, not a copy. If the same kind is
  // given twice, the later flag wins in Options and the count records the clash for Disagreement.
  // given points at a local of ParseOptions; that is sound because the callbacks only run while
  // ParseOptions is still on the stack.
  for (const MasterFault& fault : kMasterFaults)
    app.add_flag_callback(
           fault.flag,
           [o, &fault, given] {
             o->master = &fault;
             ++given->master;
           },
           fault.help)
        ->group("Master faults (at most one)");
  for (const ReplyFault& fault : kReplyFaults)
    app.add_flag_callback(
           fault.flag,
           [o, &fault, given] {
             o->reply = &fault;
             ++given->reply;
           },
           fault.reply_bytes <= 0
               ? std::string(fault.help)
               : std::string(fault.help) + " (" +
                     std::to_string(fault.reply_bytes) + " bytes)")
        ->group(
            "Reply faults, each on every fourth server (the first, fifth, "
            "...)");
}

// What the options mean together that no one of them says; nullptr when
// they agree (the last problem found when several do not).
const char* Disagreement(const Options& o, const FaultsGiven& given) {
  // Every check overwrites problem, so when several fail, the one tested last is reported.
  const char* problem = nullptr;
  if (given.master > 1) problem = "choose at most one master fault";
  if (given.reply > 1) problem = "choose at most one reply fault";
  if (o.no_master && given.master > 0)
    problem = "a master fault needs the master: drop --no-master";
  // Parsed even when --heartbeat is empty; the result only matters when the text is non-empty. It
  // must then split into host and port, and the host must also parse on its own.
  const auto heartbeat = ms::ParseHostPort(o.heartbeat, ms::kPortRequired);
  if (!o.heartbeat.empty() && !(heartbeat && ms::ParseHost(heartbeat->host)))
    problem = "--heartbeat wants HOST:PORT";
  if (o.population.delay_max_ms < o.population.delay_min_ms)
    problem = "--delay-max must not be below --delay-min";
  return problem;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, Options* o) {
  const std::string master =
      "127.0.0.1:" + std::to_string(ms::kMasterPort) + " (TCP)";
  CLI::App app("Serves the master protocol on " + master +
                   " and N game servers over UDP, each on its own loopback "
                   "address from 127.0.0.2 upwards. Prints one line when "
                   "ready; stops on Ctrl-C or after --duration.",
               "ms-sim");
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("ms-sim ") + MS_SIM_VERSION);
  AddPopulationOptions(app, o);
  AddHeartbeatOptions(app, o);
  FaultsGiven given;
  AddFaultFlags(app, o, &given);

  const ParseOutcome parsed =
      ms_tools::ParseCommandLine(app, argc, argv, "ms-sim", MS_SIM_VERSION);
  // kDone after --help or --version, and kUsage from the parser, are passed through untouched.
  if (parsed != ParseOutcome::kRun) return parsed;
  // Reached only after a clean parse, so every field in Options already holds its final value
  // here.
  if (const char* problem = Disagreement(*o, given)) {
    std::fprintf(stderr, "ms-sim: %s\n", problem);
    return ParseOutcome::kUsage;
  }
  return ParseOutcome::kRun;
}

}  // namespace ms_sim
