// The fleets the configuration benchmarks load: the shipped library, a
// controller.yaml, a few lists and many machine declarations.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/format.h"
#include "config/library.h"
#include "shipped/shipped.h"
#include "tree_fixture.h"

namespace bench {

namespace fleet_fixture {
namespace fs = std::filesystem;

// controller.yaml and two lists, the same in every tree.
inline void WriteShared(const fs::path& tree) {
  WriteFile(tree / "controller.yaml",
            "level: standard\n"
            "agent_state: test\n"
            "packs: [openssh]\n"
            "sync_every: 30s\n"
            "owner_reports: {enabled: off, every: 30s, delay: 15m}\n");
  WriteFile(tree / "lists/bad-net.yaml",
            "list: bad-net\nprefixes: [192.0.2.0/24, 198.51.100.0/24]\nblock: fleet\n");
  // The group named here is the one that odd-numbered machines declare in both kinds of tree.
  WriteFile(tree / "lists/partners.yaml",
            "list: partners\nprefixes: [203.0.113.0/24]\nexempt: [group:front]\n");
}

// The tree of a fleet of `machines` declarations over the shipped library.
inline fs::path Setup(int machines) {
  // Runs once per process, on the first call: the library is written and set as the library
  // directory before a tree is handed out, and later calls reuse the same root.
  static const fs::path root = [] {
    fs::path r = bench::ScratchRoot("fleet-load-bench");
    mw::shipped::Write((r / "lib").string());
    mw::config::SetLibraryDir((r / "lib").string());
    return r;
  }();
  fs::path tree = root / ("fleet-" + std::to_string(machines));
  // A tree is built once per size and then shared, so a benchmark that edits a declaration has to
  // put it back for the next one.
  if (fs::exists(tree)) return tree;
  WriteShared(tree);
  const char* packs[] = {"[openssh, web-essentials]", "[openssh, postfix-dovecot]",
                         "[openssh, mariadb]", "[openssh, bind]", ""};
  // The remainders by 2, 3, 4 and 5 make the mix repeat every 60 machines. Machine 12 is in group
  // back with the mariadb packs, state on and the rule overrides.
  for (int i = 0; i < machines; ++i) {
    std::string name = mw::Sprintf("m%03d", i);
    std::string text = "agent: " + name + "\n" + "group: " + (i % 2 ? "front" : "back") + "\n";
    // The empty entry stands for a machine without a packs line.
    if (const char* p = packs[i % 5]; *p != '\0') text += std::string("packs: ") + p + "\n";
    if (i % 3 == 0) text += "state: on\n";
    if (i % 4 == 0)
      text += "rules:\n  ssh:\n    threshold: 4/10m\n  ssh-root:\n    state: detect-only\n";
    WriteFile(tree / "agents" / (name + ".yaml"), text);
  }
  return tree;
}

// A large fleet drawn from 20 profiles (packs, level, state, rule
// overrides); every machine has its own name, log inputs and exemptions.
inline fs::path SetupProfiles(int machines) {
  // Called for its side effect of installing the library; the tree it returns is not used.
  Setup(1);  // the library
  static const fs::path root =
      fs::temp_directory_path() / ("fleet-profiles-bench-" + std::to_string(::getpid()));
  // Registered after root is constructed, so the handler runs before root is destroyed. The
  // error_code overload keeps a failed removal from throwing during exit.
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return true;
  }();
  (void)cleanup;
  fs::path tree = root / ("fleet-" + std::to_string(machines));
  if (fs::exists(tree)) return tree;
  WriteShared(tree);
  const char* packs[] = {"[openssh, web-essentials]", "[openssh, postfix-dovecot]",
                         "[openssh, mariadb]", "[openssh, bind]", ""};
  const char* levels[] = {"standard", "strict", "lenient", "standard"};
  for (int i = 0; i < machines; ++i) {
    // Everything but the name, log path and exemptions follows from this number. Machine 27 has
    // profile 7: group front, the mariadb packs, level strict, no state line and no rules.
    int profile = i % 20;
    std::string name = mw::Sprintf("host-%05d", i);
    std::string text =
        "agent: " + name + "\n" + "group: " + (profile % 2 ? "front" : "back") + "\n";
    if (const char* p = packs[profile % 5]; *p != '\0') text += std::string("packs: ") + p + "\n";
    // Profiles 0 to 19 divide into indexes 0 to 3, the bounds of levels.
    text += std::string("level: ") + levels[profile / 5] + "\n";
    if (profile % 3 == 0) text += "state: on\n";
    if (profile % 4 == 0)
      text += "rules:\n  ssh:\n    threshold: 4/10m\n  ssh-root:\n    state: detect-only\n";
    text += "logs:\n  - path: /var/log/sites/" + name + ".log\n    log: http\n";
    text += mw::Sprintf(
        "exemptions:\n  - ip: 192.0.2.%d\n    note: monitoring of %s\n  - range: 10.%d.0.0/16\n",
        i % 250 + 1, name, i % 250);
    WriteFile(tree / "agents" / (name + ".yaml"), text);
  }
  return tree;
}

}  // namespace fleet_fixture

using fleet_fixture::Setup;
using fleet_fixture::SetupProfiles;

}  // namespace bench
