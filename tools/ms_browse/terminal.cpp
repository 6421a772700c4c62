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

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_quit = 1;
  return TRUE;
}
#else
void OnSignal(int) { g_quit = 1; }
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

WatchInput::WatchInput() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  raw_ = _isatty(_fileno(stdin)) != 0;
}

WatchInput::~WatchInput() { ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

bool WatchInput::WaitForQuit(int ms) {
  for (int waited = 0; !g_quit; waited += 50) {
    while (raw_ && _kbhit()) {
      const int key = _getch();
      if (key == 'q' || key == 'Q') g_quit = 1;
    }
    if (g_quit || waited >= ms) break;
    ::Sleep(50);
  }
  return g_quit != 0;
}

#else

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

std::size_t TerminalWidth() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

WatchInput::WatchInput() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (::isatty(STDIN_FILENO) &&
      ::tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0) {
    termios raw = g_saved_terminal;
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
}

bool WatchInput::WaitForQuit(int ms) {
  while (!g_quit && ms > 0) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int step = ms < 200 ? ms : 200;
    const int ready = raw_ ? ::poll(&pfd, 1, step) : ::poll(nullptr, 0, step);
    ms -= step;
    if (ready > 0 && (pfd.revents & POLLIN)) {
      char key = 0;
      if (::read(STDIN_FILENO, &key, 1) == 1 && (key == 'q' || key == 'Q'))
        g_quit = 1;
    }
  }
  return g_quit != 0;
}

#endif

bool WatchInput::quit_requested() const { return g_quit != 0; }

}  // namespace ms_browse
