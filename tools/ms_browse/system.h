// What ms-browse asks of the system besides the console (terminal.h) and
// the library's loading (library.h). One file per system implements all
// three, and the favourites' folder (FavouritesPath in favourites.h):
// system_posix.cpp or system_win32.cpp, chosen by the build.
#pragma once

#include <string>

namespace ms_browse {

// Sets a variable of the process environment, which the library reads.
void SetVariable(const char* name, const std::string& value);

// Creates a new empty file in the system's temporary folder; its path, or
// empty when none could be made.
std::string NewTemporaryFile();

// The environment variables the favourites' folder is found from, as a
// user reads them: "APPDATA".
const char* FavouritesFolderVariables();

}  // namespace ms_browse
