// Where the controller's shipped rule library lives: a setting, so tests and
// demonstrations can point it at a directory of their own.
#pragma once

#include <string>

namespace mw::config {

// The shipped library directory ("/usr/share/moatwarden-controller" until
// set). Safe to read from any thread.
std::string LibraryDir();
// Sets the shipped library directory; Load passes it on to the rule-language
// loader. Set it before the first load.
void SetLibraryDir(std::string dir);

}  // namespace mw::config
