// The init command: the shipped rule library on disk, a starter
// controller.yaml, and the configuration directory given to the service user.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mw::cmd {

// The starter controller.yaml, as init writes it.
std::string_view StarterText();

// Runs init on the configuration directory with the words after "init"; the
// library goes to config::LibraryDir().
// results go to out, failures and usage to err. Returns 0, 1 on a failure,
// 2 on a flag error or help request.
int cmdInit(const std::string& dir, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err);

// Writes controller.yaml (0640) and an empty agents/ (0755) into dir unless
// something already stands at controller.yaml. Returns whether it wrote.
Result<bool> writeStarter(const std::string& dir);

// Run as root, gives the tree under dir to its owner when that is not root,
// else to the "moatwarden" account when there is one; links are never
// followed. Returns the name given to ("" when nothing was done) and the
// walk's first failure.
std::pair<std::string, Status> giveToServiceUser(const std::string& dir);

}  // namespace mw::cmd
