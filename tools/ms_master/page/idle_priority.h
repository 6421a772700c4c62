// The status page's threads run only on what the rest of the master leaves
// of the core: a page visitor then never takes the game clients' turn.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstdio>

#include "net/log.h"

namespace ms_master {

// Puts the calling thread behind every ordinary one (SCHED_IDLE, which is
// Linux's); elsewhere, or when refused, it keeps its priority.
inline void RunAfterEverythingElse() {
#ifdef SCHED_IDLE
  sched_param param{};
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) != 0)
    std::fprintf(stderr,
                 "%sms-master: a status page thread keeps its priority "
                 "(SCHED_IDLE refused)\n",
                 LogStamp().c_str());
#endif
}

}  // namespace ms_master
