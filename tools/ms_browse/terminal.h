// The terminal ms-browse draws on: whether output goes to one, how wide it
// is, the keys and Ctrl-C that end --watch, and its changes of size.
#pragma once

#include <cstddef>

namespace ms_browse {

bool StdoutIsTerminal();
bool StderrIsTerminal();
// Columns and rows of the terminal on stdout; 0 when unknown.
std::size_t TerminalWidth();
std::size_t TerminalHeight();

enum class WaitOutcome { kTimeUp, kQuit, kResized };

// While alive: Ctrl-C (and SIGTERM) ask the watch to end instead of killing
// the program, and on a terminal keys are read one at a time without echo.
// The terminal is restored when it goes.
class WatchInput {
 public:
  WatchInput();
  ~WatchInput();
  WatchInput(const WatchInput&) = delete;
  WatchInput& operator=(const WatchInput&) = delete;

  // Waits up to ms, or less when q, Q or Ctrl-C asked to leave or the
  // terminal changed its size.
  WaitOutcome Wait(int ms);
  bool quit_requested() const;

 private:
  bool raw_ = false;
};

}  // namespace ms_browse
