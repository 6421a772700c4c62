// The checks of ms-master's command line that CLI11 cannot make itself:
// the ADDRESS:PORT options, --probe-ports and the peers, each wrong one
// said as bad usage.
#pragma once

#include <string>

#include "settings.h"

namespace ms_master {

// --probe-ports' default, LOW-HIGH.
std::string DefaultProbePorts();

// What CLI11 cannot check itself. -1 when all is well, else 2 (said).
int CheckSettings(const std::string& heartbeat_listen,
                  const std::string& probe_ports, Settings* settings);

}  // namespace ms_master
