// ms-browse's system calls on Windows: the console, the keys and Ctrl-C
// that end --watch, the library's loading, the environment, the temporary
// file and the favourites' folder.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <conio.h>
#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "favourites.h"
#include "library.h"
#include "system.h"
#include "terminal.h"

namespace ms_browse {
namespace {

// Implements the same system calls with the Win32 console and loader APIs. WatchInput registers a
// console control handler that sets g_quit and records the console's size. Wait then checks keys
// and the size every 50 ms, since a window change raises no event here, and the destructor removes
// the handler. g_quit is never cleared, so after a quit every later Wait returns kQuit at once.
volatile std::sig_atomic_t g_quit = 0;
// The console's size last seen: it signals no change of size.
std::size_t g_width = 0;
std::size_t g_height = 0;

// Called for any console control event, Ctrl-C among them; returning TRUE stops the default
// handler, which would end the process.
BOOL WINAPI OnConsoleEvent(DWORD) {
  g_quit = 1;
  return TRUE;
}

}  // namespace

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

std::size_t TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return 0;
  // The visible window, not the whole buffer; its edges are inclusive, so Left 0 and Right 119
  // give 120 columns.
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
  // raw_ here only tells that stdin is a console, so _kbhit and _getch can be used; _getch already
  // reads without echo, so no mode is changed.
  raw_ = _isatty(_fileno(stdin)) != 0;
  g_width = TerminalWidth();
  g_height = TerminalHeight();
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
    if (width != g_width || height != g_height) {
      g_width = width;
      g_height = height;
      return WaitOutcome::kResized;
    }
    // Checked after the keys and size, so an ms of 0 still makes one pass; ms = 120 sleeps at
    // waited 0, 50 and 100 and stops at 150.
    if (g_quit || waited >= ms) break;
    ::Sleep(50);
  }
  return g_quit ? WaitOutcome::kQuit : WaitOutcome::kTimeUp;
}

bool WatchInput::quit_requested() const { return g_quit != 0; }

const char* DefaultLibraryName() { return "ms_client.dll"; }

Library::Library(const std::string& path) {
  HMODULE module = ::LoadLibraryA(path.c_str());
  if (!module) {
    error_ = "cannot load " + path + " (error " +
             std::to_string(::GetLastError()) + ")";
    return;
  }
  handle_ = module;
  auto find = [&](const char* name) {
    FARPROC f = ::GetProcAddress(module, name);
    if (!f && error_.empty()) error_ = path + " has no export named " + name;
    return f;
  };
  Reset = reinterpret_cast<decltype(Reset)>(
      reinterpret_cast<void*>(find("sms_clientReset")));
  GetServerInfo = reinterpret_cast<decltype(GetServerInfo)>(
      reinterpret_cast<void*>(find("GetServerInfo")));
  GetPlayerID = reinterpret_cast<decltype(GetPlayerID)>(
      reinterpret_cast<void*>(find("GetPlayerID")));
  VerifyNolkVersion = reinterpret_cast<decltype(VerifyNolkVersion)>(
      reinterpret_cast<void*>(find("VerifyNolkVersion")));
}

Library::~Library() {
  if (handle_) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void SetVariable(const char* name, const std::string& value) {
  // The library reads the process environment itself.
  ::SetEnvironmentVariableA(name, value.c_str());
}

std::string NewTemporaryFile() {
  char folder[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  // GetTempPathA returns the length without the terminator, or the size needed when the buffer is
  // too small, so n >= sizeof folder means it did not fit.
  const DWORD n = ::GetTempPathA(sizeof folder, folder);
  if (n == 0 || n >= sizeof folder ||
      ::GetTempFileNameA(folder, "msb", 0, name) == 0)
    return {};
  return name;
}

std::string FavouritesPath() {
  const char* base = std::getenv("APPDATA");
  if (!base || !*base) return {};
  return std::string(base) + "\\ms-browse\\favourites";
}

const char* FavouritesFolderVariables() { return "APPDATA"; }

}  // namespace ms_browse
