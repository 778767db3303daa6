// The configuration loader: rule library, controller.yaml, declarations and
// lists read with every problem collected, then inheritance, validation and
// the trial assembly, into one snapshot or one sorted list of errors.
#include "config/load.h"

#include <algorithm>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "agent/config/load.h"
#include "base/format.h"
#include "config/assemble.h"
#include "files/files.h"
#include "text/match.h"
#include "yaml/parse.h"

namespace mw::config {

namespace ac = agent::config;

namespace {

std::string join(std::string_view dir, std::string_view name) {
  return text::CleanPath(std::string(dir) + "/" + std::string(name));
}

template <class T>
Decoded decodeInto(std::string_view data, T& out) {
  Decoded d;
  yaml::Stream stream(data);
  auto first = stream.Next();
  if (!first) {
    d.err = first.error();
    return d;
  }
  if (*first == nullptr) return d;
  if (const yaml::Node* top = (*first)->Top(); top != nullptr) {
    // A flow mapping starts at its brace; errors point at its first key.
    bool keyed = top->kind == yaml::Kind::kMapping && top->PairCount() > 0;
    d.line = keyed ? top->KeyAt(0)->line : top->line;
  }
  if (Status s = yaml::DecodeStrict(**first, out); !s) {
    d.err = s.error();
    return d;
  }
  auto second = stream.Next();
  if (second && *second == nullptr) return d;
  // A second document that does not even parse is reported at the line
  // where the reader stopped.
  int at = 0;
  if (second) {
    at = (*second)->line;
  } else if (const auto* se = second.error().As<yaml::SyntaxError>()) {
    at = se->line;
  }
  d.err = Error(Sprintf("line %d: one document per file", at));
  return d;
}

bool scopeEmpty(const Scope& s) { return s.Empty(); }

void fold(std::string& state) {
  if (state == "test") state = "detect-only";
}

// Every "test" state of the declarations, their pack uses and their rule
// overrides reads "detect-only". The controller's packs, which inheriting
// declarations share, are folded too when one of them inherited; its
// agent_state keeps "test".
void foldStates(Fleet& f, bool controller_packs_shared) {
  for (auto& a : f.Agents) {
    fold(a->State);
    for (auto& use : a->Packs.Items) fold(use.State);
    for (auto& [name, o] : a->Rules) fold(o.State);
  }
  if (controller_packs_shared) {
    for (auto& use : f.Controller.Packs.Items) fold(use.State);
  }
}

// Assembles every declaration for the development placeholder, which
// knows every feature. Each assembly is a load of its own in a scratch
// directory, so they run on every core; the results keep the
// declarations' order. Only the verdicts are kept (the notes of a bundle
// that holds, the failure of one that does not), not the bundles.
// The cores this process may run on.
size_t cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Trial {
  std::vector<std::string> notes;
  Fleet::Proven proven;
};

std::vector<Result<Trial>> trialAssemble(const Fleet& f) {
  const version::Version dev{.Dev = true};
  const size_t n = f.Agents.size();
  std::vector<Result<Trial>> out(n, Trial{});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      auto b = f.Assemble(*f.Agents[i], dev);
      if (b) {
        out[i] = Trial{std::move(b->Notes), Fleet::Proven{b->Revision, b->Files.size(), std::move(b->Rewritten)}};
      } else {
        out[i] = std::unexpected(std::move(b.error()));
      }
    }
  };
  size_t threads = std::min<size_t>(n, cores());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return out;
}

}  // namespace

Decoded decodeStrict(std::string_view data, Controller& out) { return decodeInto(data, out); }
Decoded decodeStrict(std::string_view data, Agent& out) { return decodeInto(data, out); }

void appendYAMLError(ac::Errors& errs, const std::string& path, const std::optional<Error>& err) {
  if (!err) return;
  if (const auto* te = err->As<yaml::TypeErrors>()) {
    for (const auto& m : te->errors) errs.push_back(ac::Error{path, 0, ac::rewriteYAMLMsg(m)});
    return;
  }
  errs.push_back(ac::Error{path, 0, ac::rewriteYAMLMsg(err->message())});
}

std::vector<std::string> listYAML(const std::string& root, std::string_view folder,
                                  ac::Errors& errs) {
  std::string dir = join(root, folder);
  auto files = text::ListYAML(dir);
  if (!files) {
    errs.push_back(ac::Error{dir, 0, files.error().message()});
    return {};
  }
  return std::move(*files);
}

void stampOverrideLines(std::string_view data, Agent& a) {
  auto doc = yaml::Parse(data);
  if (!doc || !*doc) return;
  const yaml::Node* top = (*doc)->Top();
  if (top == nullptr || top->kind != yaml::Kind::kMapping) return;
  for (size_t i = 0; i < top->PairCount(); ++i) {
    const yaml::Node* value = top->ValueAt(i);
    if (top->KeyAt(i)->value != "rules" || value->kind != yaml::Kind::kMapping) continue;
    for (size_t j = 0; j < value->PairCount(); ++j) {
      const yaml::Node* key = value->KeyAt(j);
      // A rule named with no value stays without a line: its errors go to
      // the declaration's line.
      if (value->ValueAt(j)->IsNull()) continue;
      if (auto it = a.Rules.find(key->value); it != a.Rules.end()) it->second.Line = key->line;
    }
  }
}

Result<std::shared_ptr<const Fleet>> Load(std::string_view dir_view, FeedFileFunc feed_file) {
  const std::string dir(dir_view);
  ac::Errors errs;
  auto add = [&](std::string file, int line, std::string msg) {
    errs.push_back(ac::Error{std::move(file), line, std::move(msg)});
  };

  auto fleet = std::make_shared<Fleet>();
  Fleet& f = *fleet;
  f.Root = dir;

  // The rule library over the shipped one.
  ac::SetLibraryDir(LibraryDir());
  if (auto lib = ac::load(dir); lib) {
    for (auto& n : lib->Notes) {
      // Reporting keys belong to the controller's reporting, not the agent's.
      if (n.Msg.find("a provider key is here but reporting is off") != std::string::npos) continue;
      f.Notes.push_back(n);
    }
    f.Defaults = std::make_shared<const ac::Config>(std::move(*lib));
  } else if (const auto* list = lib.error().As<ac::Errors>()) {
    errs.insert(errs.end(), list->begin(), list->end());
  } else {
    add(dir, 0, lib.error().message());
  }

  // controller.yaml; missing means every default.
  {
    std::string path = join(dir, "controller.yaml");
    f.Controller.File = path;
    Result<std::string> r = files::ReadFile(path);
    if (r) {
      Decoded d = decodeStrict(*r, f.Controller);
      f.Controller.File = path;
      f.Controller.Line = d.line;
      appendYAMLError(errs, path, d.err);
    } else if (files::Errno(r.error()) != ENOENT) {
      add(path, 0, r.error().message());
    }
  }

  // The declarations, kept even when they did not decode.
  bool packs_shared = false;
  for (const auto& path : listYAML(dir, "agents", errs)) {
    auto a = std::make_shared<Agent>();
    a->File = path;
    Result<std::string> r = files::ReadFile(path);
    if (!r) {
      add(path, 0, r.error().message());
      continue;
    }
    Decoded d = decodeStrict(*r, *a);
    a->File = path;
    a->Line = d.line;
    appendYAMLError(errs, path, d.err);
    stampOverrideLines(*r, *a);
    if (!a->Packs.Given) {
      a->inheritPacks(f.Controller);
      packs_shared = true;
    }
    if (a->Fleet.Orders.has_value()) {
      f.Notes.push_back(
          ac::Note{ac::kNotice, path, a->Line,
                   "fleet: orders is retired and does nothing — a ban by hand on the whole fleet "
                   "reaches every machine (an order can except some), and recidivism follows offer "
                   "and enforce; remove the key"});
    }
    f.Agents.push_back(std::move(a));
  }

  // The lists, read leniently; a file that does not decode is skipped.
  for (const auto& path : listYAML(dir, "lists", errs)) {
    Result<std::string> r = files::ReadFile(path);
    if (!r) {
      appendYAMLError(errs, path, r.error());
      continue;
    }
    auto l = ReadList(*r, path);
    if (!l) {
      appendYAMLError(errs, path, l.error());
      continue;
    }
    if (l->Name.empty()) {
      std::string name(text::BaseName(path));
      if (name.ends_with(".yaml")) name.resize(name.size() - 5);
      l->Name = std::move(name);
    }
    // Older list files named the exempt scope allow.
    if (scopeEmpty(l->Allow) && !scopeEmpty(l->AllowLegacy)) {
      l->Allow = std::move(l->AllowLegacy);
      l->AllowLegacy = Scope{};
    }
    f.Lists.push_back(std::make_shared<List>(std::move(*l)));
  }

  f.applyDefaults();
  foldStates(f, packs_shared);
  f.IndexAgents();

  ac::Errors found = f.validate();
  errs.insert(errs.end(), std::make_move_iterator(found.begin()),
              std::make_move_iterator(found.end()));
  for (const auto& l : f.Lists) {
    ac::Errors list_errs = f.validateList(*l);
    errs.insert(errs.end(), std::make_move_iterator(list_errs.begin()),
                std::make_move_iterator(list_errs.end()));
  }

  // The trial assembly proves every machine's bundle, only for a tree that
  // is otherwise sound; the bundles are not kept.
  if (errs.empty()) {
    f.LibraryDigest = DigestLibrary(ac::LibraryDir());
    f.Reads = std::make_shared<FileReads>();
    std::vector<Result<Trial>> verdicts = trialAssemble(f);
    f.Trials.resize(verdicts.size());
    for (size_t i = 0; i < verdicts.size(); ++i) {
      const Agent& a = *f.Agents[i];
      Result<Trial>& b = verdicts[i];
      if (!b) {
        if (const auto* list = b.error().As<ac::Errors>()) {
          errs.insert(errs.end(), list->begin(), list->end());
        } else {
          add(a.File, a.Line, b.error().message());
        }
        continue;
      }
      for (const auto& n : b->notes) f.Notes.push_back(ac::Note{ac::kWarning, a.File, a.Line, n});
      f.Trials[i] = std::move(b->proven);
    }
  }

  if (!errs.empty()) {
    errs.sorted();
    return Fail(errs.ToError());
  }
  f.FeedFile = std::move(feed_file);
  return std::shared_ptr<const Fleet>(std::move(fleet));
}

}  // namespace mw::config
