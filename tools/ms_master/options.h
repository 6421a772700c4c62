// ms-master's command line, read into its settings (settings.h).
#pragma once

#include "settings.h"

namespace ms_master {

// Reads the command line into *settings. -1 when the master is to start;
// otherwise the exit status (0 after --help, 2 for bad usage, said).
int ParseCommandLine(int argc, char** argv, Settings* settings);

}  // namespace ms_master
