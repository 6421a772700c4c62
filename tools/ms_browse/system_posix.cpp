// ms-browse's system calls on POSIX systems: the terminal, the keys and
// signals that end --watch, the library's loading, the environment, the
// temporary file and the favourites' folder.
#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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

// Implements the terminal queries, watch input, library loading, environment, temporary file and
// favourites path with POSIX calls. WatchInput installs SIGINT, SIGTERM and SIGWINCH handlers that
// only set the flags below, and puts a terminal stdin in non-canonical, non-echo mode after saving
// its settings. Wait reads single keys in timed slices and reports the flags, and the destructor
// undoes both. The flags are volatile sig_atomic_t because handlers write them while Wait reads
// them, and g_quit is never cleared, so after a quit every later Wait returns kQuit at once.
volatile std::sig_atomic_t g_quit = 0;
volatile std::sig_atomic_t g_resized = 0;
termios g_saved_terminal{};

void OnSignal(int) { g_quit = 1; }
void OnResize(int) { g_resized = 1; }

}  // namespace

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

std::size_t TerminalWidth() {
  winsize size{};
  // Fails when stdout is not a terminal, for example when piped to a file, which gives the 0 that
  // means unknown.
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
  // raw_ stays false when stdin is not a terminal or its settings cannot be changed; Wait then
  // only sleeps and the destructor leaves the terminal alone.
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
  std::signal(SIGWINCH, SIG_DFL);
}

WaitOutcome WatchInput::Wait(int ms) {
  while (!g_quit && ms > 0) {
    if (g_resized) {
      g_resized = 0;
      return WaitOutcome::kResized;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    // ms = 450 polls for 200, 200 and 50 ms; a resize flagged meanwhile is returned at the start
    // of the next slice.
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

bool WatchInput::quit_requested() const { return g_quit != 0; }

const char* DefaultLibraryName() { return "libms_client.so"; }

Library::Library(const std::string& path) {
  // RTLD_NOW resolves all of the library's symbols here, so an unresolved dependency fails the
  // load rather than a later call.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ =
        "cannot load " + path + (why ? std::string(": ") + why : std::string());
    return;
  }
  // Only the first missing export is kept in error_; each lookup still runs, leaving a null
  // pointer for any missing one.
  auto find = [&](const char* name) {
    void* f = ::dlsym(handle_, name);
    if (!f && error_.empty()) error_ = path + " has no export named " + name;
    return f;
  };
  Reset = reinterpret_cast<decltype(Reset)>(find("sms_clientReset"));
  GetServerInfo =
      reinterpret_cast<decltype(GetServerInfo)>(find("GetServerInfo"));
  GetPlayerID = reinterpret_cast<decltype(GetPlayerID)>(find("GetPlayerID"));
  VerifyNolkVersion =
      reinterpret_cast<decltype(VerifyNolkVersion)>(find("VerifyNolkVersion"));
}

Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

void SetVariable(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

std::string NewTemporaryFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/ms-browse-trace-XXXXXX";
  // mkstemp fills in the XXXXXX and creates the file; only its name is returned, so the descriptor
  // is closed.
  const int fd = ::mkstemp(&pattern[0]);
  if (fd < 0) return {};
  ::close(fd);
  return pattern;
}

std::string FavouritesPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base = config ? config : "";
  // An empty XDG_CONFIG_HOME counts as unset; with HOME=/home/u the path is
  // /home/u/.config/ms-browse/favourites.
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    base = std::string(home) + "/.config";
  }
  return base + "/ms-browse/favourites";
}

const char* FavouritesFolderVariables() { return "XDG_CONFIG_HOME or HOME"; }

}  // namespace ms_browse
