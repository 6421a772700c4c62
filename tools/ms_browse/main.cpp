// ms-browse: the command-line host. Loads the ms_client library by name,
// refreshes the server list and shows it, once or every few seconds.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "favourites.h"
#include "library.h"
#include "listing.h"
#include "module/settings.h"
#include "options.h"
#include "output.h"
#include "refresh.h"
#include "system.h"
#include "terminal.h"
#include "watch.h"

namespace ms_browse {
namespace {

enum Exit {
  kExitOk = 0,
  kExitUsage = 2,
  kExitLibrary = 3,
  kExitPlayerId = 4,
  kExitOutput = 5,
  kExitFavourites = 6,
  // The refresh ran, but no master gave a list: silent, closed before one,
  // or sent something else. The library calls that done; the player asked
  // for a list and got none.
  kExitNoList = 7,
  kExitRefreshBase = 10,  // + the refresh's MS_CLIENT_RESULT_* code
};

// --add-favourite and --remove-favourite: the file is changed, nothing is
// refreshed.
int EditFavourites(const Options& o) {
  const bool adding = !o.add_favourite.empty();
  const std::string given = adding ? o.add_favourite : o.remove_favourite;
  std::string why;
  const std::string endpoint = NormalFavourite(given, &why);
  if (endpoint.empty()) {
    std::fprintf(stderr, "ms-browse: %s\n", why.c_str());
    return kExitUsage;
  }
  const std::string path = FavouritesPath();
  if (path.empty()) {
    std::fprintf(stderr, "ms-browse: no folder for the favourites: set %s\n",
                 FavouritesFolderVariables());
    return kExitFavourites;
  }
  bool ok = false;
  const std::string sentence = adding ? AddFavourite(path, endpoint, &ok)
                                      : RemoveFavourite(path, endpoint, &ok);
  std::fprintf(ok ? stdout : stderr, "ms-browse: %s\n", sentence.c_str());
  return ok ? kExitOk : kExitFavourites;
}

int Run(const Options& o) {
  if (!o.add_favourite.empty() || !o.remove_favourite.empty())
    return EditFavourites(o);
  // The settings the library reads on every refresh: set before loading it.
  if (!o.masters.empty()) SetVariable(ms::kMasterVariable, o.masters);
  TemporaryTrace temporary;
  std::string trace = o.trace;
  const TemporaryTrace* own_trace = nullptr;
  if (trace.empty()) {
    const char* users = std::getenv(ms::kTraceVariable);
    if (users && *users) {
      trace = users;
    } else {
      trace = temporary.path();
      own_trace = &temporary;
    }
  }
  if (!trace.empty()) SetVariable(ms::kTraceVariable, trace);

  Library library(o.library);
  if (!library.ok()) {
    std::fprintf(stderr, "ms-browse: %s\n", library.error().c_str());
    return kExitLibrary;
  }
  if (o.id) {
    char id[MS_CLIENT_PLAYER_ID_BYTES] = {};
    if (library.GetPlayerID(id) != 0) {
      std::fprintf(stderr,
                   "ms-browse: the volume serial number cannot be read\n");
      return kExitPlayerId;
    }
    Write(std::string(id) + "\n");
    return kExitOk;
  }

  const std::string favourites_path = FavouritesPath();
  const std::vector<std::string> favourites =
      favourites_path.empty() ? std::vector<std::string>()
                              : ReadFavourites(favourites_path);
  const Output output = Resolve(o.output);
  if (o.watch_seconds > 0)
    return Watch(o, output, library, own_trace, trace, favourites)
               ? kExitOk
               : kExitOutput;

  const Refreshed r = RefreshOnce(
      library, trace, StdoutIsTerminal() && StderrIsTerminal(), o, favourites);
  const Listing listing =
      BuildListing(r.replies, o.filter, r.favourites.endpoints, r.direct);
  for (const std::string& failure : r.favourites.failures)
    std::fprintf(stderr, "ms-browse: favourite %s\n", failure.c_str());
  if (r.result != MS_CLIENT_RESULT_DONE) {
    // The favourites that answered on their own are still worth showing.
    if (!listing.servers.empty()) Show(o, output, r, listing);
    std::fprintf(stderr, "ms-browse: %s\n",
                 RefreshFailure(r.result, r.report).c_str());
    return kExitRefreshBase + r.result;
  }
  const std::string fallback = FallbackSentence(r);
  if (!fallback.empty())
    std::fprintf(stderr, "ms-browse: %s\n", fallback.c_str());
  Show(o, output, r, listing);
  // An empty list is a list (exit 0); no list at all is a failure.
  return r.report.traced && !r.report.have_list ? kExitNoList : kExitOk;
}

}  // namespace
}  // namespace ms_browse

int main(int argc, char** argv) {
  ms_browse::Options options;
  switch (ms_browse::ParseOptions(argc, argv, &options)) {
    case ms_browse::ParseOutcome::kDone:
      break;
    case ms_browse::ParseOutcome::kUsage:
      return ms_browse::kExitUsage;
    case ms_browse::ParseOutcome::kRun: {
      const int status = ms_browse::Run(options);
      // A full disk or a closed pipe is an error, not a listing.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "ms-browse: cannot write the output: %s\n",
                     std::strerror(errno));
        return status != 0 ? status : ms_browse::kExitOutput;
      }
      return status;
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ms-browse: cannot write the output: %s\n",
                 std::strerror(errno));
    return ms_browse::kExitOutput;
  }
  return ms_browse::kExitOk;
}
