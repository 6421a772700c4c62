// ms-sim's command line.
#pragma once

#include "common/command_line.h"

#include <string>

#include "faults.h"
#include "population.h"

namespace ms_sim {

struct Options {
  PopulationOptions population;
  int duration_s = 0;  // 0: until interrupted
  const MasterFault* master = &kNoMasterFault;
  const ReplyFault* reply = &kNoReplyFault;
  std::string manifest;
  bool no_master = false;
  std::string servers_file;  // "address:port" lines, for a real master
  std::string heartbeat;     // HOST:PORT of a master taking heartbeats
  int heartbeat_interval_s = 60;
};

using ms_tools::ParseOutcome;

// Fills options from the arguments. kDone after --help or --version (printed
// to stdout); kUsage with a message on stderr.
ParseOutcome ParseOptions(int argc, char** argv, Options* options);

}  // namespace ms_sim
