/*
 * Provides the terminal functions and WatchInput in one file, choosing the Win32 console code or
 * the POSIX code by _WIN32. On POSIX, signal handlers set g_quit and g_resized, and Wait turns
 * them into outcomes. On Windows the control handler sets g_quit, and Wait compares the console
 * size with width_ and height_, the size last seen. quit_requested, shared by both, reads g_quit,
 * which nothing clears.
 */
#include "terminal.h"

#include <csignal>
#include <cstdio>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <conio.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace ms_browse {
namespace {

volatile std::sig_atomic_t g_quit = 0;
// Only the POSIX branch sets or reads this; Windows finds a new size by comparing.
volatile std::sig_atomic_t g_resized = 0;

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_quit = 1;
  return TRUE;
}
#else
void OnSignal(int) { g_quit = 1; }
void OnResize(int) { g_resized = 1; }
// Kept from the constructor so the destructor can put stdin back as it was.
termios g_saved_terminal{};
#endif

}  // namespace

#if defined(_WIN32)

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

std::size_t TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::size_t TerminalHeight() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return 0;
  return static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
}

WatchInput::WatchInput() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  raw_ = _isatty(_fileno(stdin)) != 0;
  // The starting size, so the first Wait reports a change only if the window changed since
  // construction.
  width_ = TerminalWidth();
  height_ = TerminalHeight();
}

WatchInput::~WatchInput() { ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

WaitOutcome WatchInput::Wait(int ms) {
  // The console sends no signal when its window changes: it is looked at.
  for (int waited = 0; !g_quit; waited += 50) {
    while (raw_ && _kbhit()) {
      const int key = _getch();
      if (key == 'q' || key == 'Q') g_quit = 1;
    }
    const std::size_t width = TerminalWidth();
    const std::size_t height = TerminalHeight();
    // A change in either dimension ends the wait and becomes the new last-seen size.
    if (width != width_ || height != height_) {
      width_ = width;
      height_ = height;
      return WaitOutcome::kResized;
    }
    if (g_quit || waited >= ms) break;
    ::Sleep(50);
  }
  return g_quit ? WaitOutcome::kQuit : WaitOutcome::kTimeUp;
}

#else

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::size_t TerminalHeight() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

WatchInput::WatchInput() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction resize {};
  resize.sa_handler = OnResize;
  sigemptyset(&resize.sa_mask);
  ::sigaction(SIGWINCH, &resize, nullptr);
  if (::isatty(STDIN_FILENO) &&
      ::tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0) {
    termios raw = g_saved_terminal;
    // Without ICANON a key is available without Enter; without ECHO it is not printed over the
    // screen.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
}

WatchInput::~WatchInput() {
  if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGWINCH, SIG_DFL);
}

WaitOutcome WatchInput::Wait(int ms) {
  while (!g_quit && ms > 0) {
    if (g_resized) {
      g_resized = 0;
      return WaitOutcome::kResized;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    // Slices of 200 ms or less: ms = 450 polls for 200, 200 and 50; with no terminal stdin, poll
    // has no descriptors and only sleeps.
    const int step = ms < 200 ? ms : 200;
    const int ready = raw_ ? ::poll(&pfd, 1, step) : ::poll(nullptr, 0, step);
    ms -= step;
    if (ready > 0 && (pfd.revents & POLLIN)) {
      char key = 0;
      if (::read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q'))
        g_quit = 1;
    }
  }
  return g_quit ? WaitOutcome::kQuit : WaitOutcome::kTimeUp;
}

#endif

bool WatchInput::quit_requested() const { return g_quit != 0; }

}  // namespace ms_browse
