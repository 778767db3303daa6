// The converter from the 0.0.x tree format. Each file is edited through its
// YAML node tree, so a converted file differs from its source only where an
// old key was changed; files that need no change are copied byte for byte.
//
// The converter runs before the command line switches to the directory's
// owner, so possibly as root over a tree others can write: nothing here
// follows a symbolic link, neither in the source nor in the destination.
#include "agent/config/convert.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "files/files.h"
#include "text/match.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/node.h"
#include "yaml/parse.h"

namespace mw::agent::config {

namespace {

// The first line of every file of the shipped rule library.
constexpr std::string_view kLicenceLine = "# SPDX-License-Identifier: CC0-1.0";

// Each name is both a folder of the tree and the kind handed to Converter::file, so a new entry
// needs a branch there if its files are to be changed. Reports have no branch and are copied.
constexpr std::string_view kLibraryKinds[] = {"parsers", "rules", "policies", "reports"};

// Convert gives this message at each of its checks that source and destination are apart: equal
// text, a destination inside the source, and the opened folder itself.
constexpr const char* kSameTree = "convert writes a new tree: give another destination";
constexpr const char* kLinkMsg = "a symbolic link, not followed";

// Owns one file descriptor and closes it at the end of its life; a negative number means it holds
// none. Declaring the moves removes the copies, so two objects cannot come to close the same
// descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test, moving an object into itself would close the descriptor and then keep its
    // number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing. It is used where something else takes over the close: the
  // directory stream in list(), the caller of openSource(), and the checked close in write().
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// What an entry is in itself, a link not being resolved. kOther also covers an entry whose stat
// failed.
enum class Type { kFile, kDir, kLink, kOther };

struct Entry {
  std::string name;
  Type type;
};

bool isYAMLName(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

// ^[a-z0-9][a-z0-9-]*$
bool isSubfolderName(std::string_view name) {
  if (name.empty() || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Builds a path as text for messages and for the list of written files. Opening goes element by
// element through descriptors instead, so this result must not be used to open anything in either
// tree.
std::string joinPath(std::string_view dir, std::string_view rel) {
  if (rel.empty()) return text::CleanPath(dir);
  return text::CleanPath(std::string(dir) + "/" + std::string(rel));
}

// Joins names relative to a tree's root, where the empty dir is the root itself: "" and "rules"
// give "rules", not "/rules".
std::string relJoin(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

std::string errnoMsg(std::string_view op, int err) {
  // ELOOP is how an open with O_NOFOLLOW reports a link, so it gets the link message whatever the
  // operation was.
  if (err == ELOOP) return kLinkMsg;
  return Sprintf("%s: %s", op, files::ErrnoText(err));
}

// The errno of an openat of name in dir that just failed with O_NOFOLLOW:
// ELOOP for a link, which O_DIRECTORY reports as no directory.
int openErrno(int dir, const std::string& name) {
  // Saved first, because the fstatat below may overwrite errno.
  int err = errno;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// A value read as text: a scalar's text, otherwise empty.
std::string textOf(const yaml::Node* v) {
  // Null is accepted, so the result of a key lookup can be passed in directly.
  if (v == nullptr || v->kind != yaml::Kind::kScalar) return "";
  return v->value;
}

// The value as it appears in notes and in the comment left in a rule: 5/10m stays as it is, and a
// list becomes [5/10m, 20/1h]. An item that is not a scalar shows as empty.
std::string flowText(const yaml::Node* n) {
  if (n->kind == yaml::Kind::kScalar) return n->value;
  std::vector<std::string> items;
  for (const auto& c : n->content) items.push_back(textOf(c.get()));
  return "[" + text::Join(items, ", ") + "]";
}

// A text as the writer writes a lone scalar; a block scalar's last line
// feed is left to the caller.
std::string yamlQuote(std::string_view s) {
  std::string q = yaml::QuoteScalar(std::string(text::TrimSpace(s)));
  while (q.ends_with('\n')) q.pop_back();
  return q;
}

// The union of both lists, sorted, without duplicates.
void mergePorts(std::vector<uint16_t>& into, const std::vector<uint16_t>& add) {
  into.insert(into.end(), add.begin(), add.end());
  // unique removes equal neighbours only, so the sort has to come first: 443, 80 joined with 80,
  // 8080 ends as 80, 443, 8080.
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

// The port numbers of a list; entries that are not numbers from 0 to 65535
// are skipped, and so is a value that is not a list.
std::vector<uint16_t> portList(const yaml::Node* v) {
  std::vector<uint16_t> out;
  if (v == nullptr || v->kind != yaml::Kind::kSequence) return out;
  for (const auto& item : v->content) {
    if (item->kind != yaml::Kind::kScalar || item->ShortTag() != yaml::kIntTag) continue;
    std::string_view s = item->value;
    int base = 10;
    // from_chars knows no prefixes, so they are cut off here and turned into the base: 0x1F is
    // read as 1F in base 16, which is 31.
    if (s.starts_with("0x")) {
      s.remove_prefix(2);
      base = 16;
    } else if (s.starts_with("0o")) {
      s.remove_prefix(2);
      base = 8;
    }
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
    // The number must use up the whole text, so 1_000, which stops at the underscore, is skipped.
    // The range is tested while n is still wide; after the cast 65536 would have become port 0.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || n > 65535) continue;
    out.push_back(static_cast<uint16_t>(n));
  }
  return out;
}

// Tells an old report mode from the name of a preset, since both can stand under the key report. A
// preset with one of these three names would be taken for a mode.
bool isReportMode(std::string_view v) {
  return v == "never" || v == "always" || v == "repeat-only";
}

// Converts one tree in one call of run(). A problem with a file is recorded in conv_ and the work
// goes on with the next file, so a result can hold written files and errors side by side. Both
// root folders are held as open descriptors, and what is read or written is reached from them.
class Converter {
 public:
  Converter(std::string src, std::string dst, Fd src_fd, Fd dst_fd)
      : src_(std::move(src)),
        dst_(std::move(dst)),
        src_fd_(std::move(src_fd)),
        dst_fd_(std::move(dst_fd)) {}

  // The order matters. Parsers, in the library and in the packs, fill portsByLog, which
  // convertAgent reads; the packs fill emptyPacks, which convertDeclaration reads. If agent.yaml
  // or agents came earlier, ports would be lost and declarations would go on naming packs that are
  // gone.
  Conversion run() {
    // The root is listed once, and the lookups below use that listing. When it fails, the error is
    // recorded, each lookup finds nothing, and the result holds that one error and no file.
    std::optional<std::vector<Entry>> root = list("");
    auto top = [&](std::string_view name) -> std::optional<Type> {
      if (!root) return std::nullopt;
      for (const Entry& e : *root) {
        if (e.name == name) return e.type;
      }
      return std::nullopt;
    };
    for (std::string_view kind : kLibraryKinds) {
      if (!folderAt("", kind, top(kind))) continue;
      for (const std::string& rel : libraryFiles(std::string(kind))) file(kind, rel, rel);
    }
    if (folderAt("", "packs", top("packs"))) packs();
    if (auto t = top("agent.yaml"); t && entryOk("agent.yaml", *t))
      file("agent", "agent.yaml", "agent.yaml");
    if (folderAt("", "agents", top("agents"))) {
      for (const std::string& rel : yamlFiles("agents")) file("declaration", rel, rel);
    }
    for (std::string_view name : {"trust.yaml", "exemptions.yaml", "exemptions-cli.yaml",
                                  "secrets.yaml", "controller.yaml"}) {
      auto t = top(name);
      if (!t || !entryOk(std::string(name), *t)) continue;
      // These two get mode 0600, readable by their owner alone; the other files copied here get
      // 0644.
      bool secret = name == "secrets.yaml" || name == "controller.yaml";
      copy(std::string(name), std::string(name), secret ? 0600 : 0644);
    }
    if (folderAt("", "exemptions.d", top("exemptions.d"))) {
      for (const std::string& rel : yamlFiles("exemptions.d")) copy(rel, rel, 0644);
    }
    // The count is of parsers that had a ports key, even one that gave no usable number. Such a
    // parser adds nothing to the list by log, which reads like "http [80 443]; ssh [22]".
    if (conv_.droppedPorts > 0) {
      std::vector<std::string> by_log;
      for (const auto& [log, ports] : conv_.portsByLog) {
        std::vector<std::string> nums;
        for (uint16_t p : ports) nums.push_back(std::to_string(p));
        by_log.push_back(log + " [" + text::Join(nums, " ") + "]");
      }
      // Sorting the finished texts makes the note the same from run to run, whatever order the map
      // is walked in.
      std::sort(by_log.begin(), by_log.end());
      note(
          Sprintf("ports dropped from %d parsers — they belong to the machine's log inputs now "
                  "(agent.yaml, logs: "
                  "[{path, log, ports}]); by log: %s",
                  conv_.droppedPorts, text::Join(by_log, "; ")));
    }
    // Moves the result out of the member, so run() is good for one call.
    return std::move(conv_);
  }

 private:
  // --- the source, read without following links

  std::string srcPath(std::string_view rel) const { return joinPath(src_, rel); }
  std::string dstPath(std::string_view rel) const { return joinPath(dst_, rel); }

  void addErr(std::string file, std::string msg) {
    conv_.errs.push_back(Error{std::move(file), 0, std::move(msg)});
  }
  void note(std::string n) { conv_.Notes.push_back(std::move(n)); }

  // Opens rel under the source root, each element without following a link.
  // -1 with errno set on failure.
  int openSource(const std::string& rel, bool dir) const {
    // The loop closes each descriptor as it moves on, so it starts from a duplicate and src_fd_
    // stays open. A duplicate shares its read position with the original: listing the root a
    // second time would start at the end of the first listing.
    Fd at(::dup(src_fd_.get()));
    if (!at) return -1;
    if (rel.empty()) return at.release();
    // For rules/web/a.yaml this opens rules, then web inside it, then the file, each relative to
    // the descriptor before. O_NOFOLLOW on a whole path would guard just its last element.
    std::vector<std::string_view> parts = text::Split(rel, "/");
    for (size_t i = 0; i < parts.size(); ++i) {
      bool last = i + 1 == parts.size();
      int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
      // What must be a folder is opened as one. O_NONBLOCK keeps the open of a named pipe from
      // waiting for a writer; readSource refuses the pipe afterwards.
      flags |= (!last || dir) ? O_DIRECTORY : O_NONBLOCK;
      std::string part(parts[i]);
      Fd next(::openat(at.get(), part.c_str(), flags));
      if (!next) {
        errno = openErrno(at.get(), part);
        return -1;
      }
      at = std::move(next);
    }
    return at.release();
  }

  // The entries of a source folder in name order; none, with an error
  // recorded, when it cannot be listed.
  std::optional<std::vector<Entry>> list(const std::string& rel) {
    Fd fd(openSource(rel, true));
    if (!fd) {
      addErr(srcPath(rel), errnoMsg("open", errno));
      return std::nullopt;
    }
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) {
      addErr(srcPath(rel), errnoMsg("open", errno));
      return std::nullopt;
    }
    // From a successful fdopendir on, the descriptor belongs to the stream and closedir closes it.
    // Releasing it earlier would leak it when fdopendir fails.
    fd.release();
    std::vector<Entry> out;
    while (dirent* de = ::readdir(d)) {
      // Copied at once, because the next readdir may overwrite the entry.
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      Type type = Type::kOther;
      // Looks at the entry itself, so a link shows as a link and not as what it points to. If the
      // stat fails, the entry is still listed, as kOther.
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          type = Type::kLink;
        else if (S_ISDIR(st.st_mode))
          type = Type::kDir;
        else if (S_ISREG(st.st_mode))
          type = Type::kFile;
      }
      out.push_back({std::move(name), type});
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting here gives the files, notes and errors that follow the
    // same order on each run.
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
  }

  // Whether an entry that is to be read may be read: a link is an error.
  bool entryOk(const std::string& rel, Type type) {
    if (type != Type::kLink) return true;
    addErr(srcPath(rel), kLinkMsg);
    return false;
  }

  // Whether dir/name, listed as `type` (none: absent), is a folder to walk.
  bool folderAt(const std::string& dir, std::string_view name, std::optional<Type> type) {
    if (!type) return false;
    std::string rel = relJoin(dir, name);
    if (!entryOk(rel, *type)) return false;
    if (*type != Type::kDir) {
      addErr(srcPath(rel), "not a directory");
      return false;
    }
    return true;
  }

  // The .yaml and .yml files among the entries of a folder, by name.
  std::vector<std::string> yamlFiles(const std::string& dir, const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) {
      if (isYAMLName(e.name) && entryOk(relJoin(dir, e.name), e.type))
        out.push_back(relJoin(dir, e.name));
    }
    return out;
  }

  // The .yaml and .yml files directly in a source folder, by name.
  std::vector<std::string> yamlFiles(const std::string& dir) {
    auto entries = list(dir);
    return entries ? yamlFiles(dir, *entries) : std::vector<std::string>{};
  }

  // A library folder's files: those directly in it, then those of each
  // lower-case subfolder (one level) in name order.
  std::vector<std::string> libraryFiles(const std::string& dir) {
    auto entries = list(dir);
    if (!entries) return {};
    std::vector<std::string> out = yamlFiles(dir, *entries);
    for (const Entry& e : *entries) {
      if (!isSubfolderName(e.name)) continue;
      // Links are let through to the next line so that they are reported there. A plain file whose
      // name would suit a subfolder is just ignored.
      if (e.type != Type::kDir && e.type != Type::kLink) continue;
      if (!entryOk(relJoin(dir, e.name), e.type)) continue;
      for (std::string& f : yamlFiles(relJoin(dir, e.name))) out.push_back(std::move(f));
    }
    return out;
  }

  // Returns the file's bytes, or a message without the path; the callers add the path when they
  // record it.
  Result<std::string> readSource(const std::string& rel) const {
    Fd fd(openSource(rel, false));
    if (!fd) return Fail(errnoMsg("open", errno));
    struct stat st {};
    // Asks the open descriptor, not the name, so the type that is checked belongs to the very file
    // that is read.
    if (::fstat(fd.get(), &st) != 0) return Fail(errnoMsg("stat", errno));
    if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      // A signal can interrupt a read before it delivers anything; that is no failure, and the
      // read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(errnoMsg("read", errno));
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  // --- the destination, written inside real directories only

  // Writes rel under the destination through a temporary name renamed into
  // place, so a link planted at the path is replaced, never written through.
  void write(const std::string& rel, std::string_view data, mode_t mode) {
    std::string path = dstPath(rel);
    // The walk starts from a duplicate for the same reason as in openSource: each step closes the
    // descriptor it leaves, and dst_fd_ must last for the files still to come.
    Fd dir(::dup(dst_fd_.get()));
    std::vector<std::string_view> parts = text::Split(rel, "/");
    std::string sofar;
    // Makes and enters each folder of rel but not its last element: for parsers/web/a.yaml that is
    // parsers and then parsers/web.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      std::string part(parts[i]);
      sofar = relJoin(sofar, part);
      // EEXIST is accepted because the open below decides what the existing entry is: O_DIRECTORY
      // with O_NOFOLLOW refuses a link or a plain file.
      if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        addErr(dstPath(sofar), errnoMsg("mkdir", errno));
        return;
      }
      Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        int err = openErrno(dir.get(), part);
        addErr(dstPath(sofar), err == ENOTDIR ? "mkdir: not a directory" : errnoMsg("open", err));
        return;
      }
      dir = std::move(next);
    }
    std::string name(parts.back());
    std::string tmp;
    Fd out;
    // For ssh.yaml the names run .ssh.yaml.convert-812-1, then -2 and so on, with the process id
    // in the middle. O_EXCL makes a taken name fail with EEXIST, the one error worth another
    // attempt.
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
      tmp = Sprintf(".%s.convert-%d-%d", name, static_cast<int>(::getpid()), ++temp_counter_);
      // Created with 0600 and given its real mode after the data is in, so a secrets file is at no
      // moment readable by others. The later fchmod is also independent of the umask.
      out = Fd(::openat(dir.get(), tmp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out && errno != EEXIST) break;
    }
    if (!out) {
      addErr(path, errnoMsg("open", errno));
      return;
    }
    Status s = files::WriteAll(out.get(), data, path);
    if (!s) s = Fail(errnoMsg("write", files::Errno(s.error())));
    // From here each step runs only if those before it succeeded, and the rename comes last. A
    // failure on the way therefore leaves the file at the final name as it was.
    if (s && ::fchmod(out.get(), mode) != 0) s = Fail(errnoMsg("chmod", errno));
    // The close is checked because some file systems report a failed write only then. release()
    // keeps the destructor from closing the same number a second time.
    if (s && ::close(out.release()) != 0) s = Fail(errnoMsg("close", errno));
    if (s && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0)
      s = Fail(errnoMsg("rename", errno));
    if (!s) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      addErr(path, s.error().message());
      return;
    }
    // Reached only after the rename, so the list names files that are in place.
    conv_.Written.push_back(path);
  }

  // Carries a file over byte for byte, without parsing it, so even one that is not valid YAML
  // arrives unchanged.
  void copy(const std::string& src_rel, const std::string& dst_rel, mode_t mode) {
    Result<std::string> data = readSource(src_rel);
    if (!data) {
      addErr(srcPath(src_rel), data.error().message());
      return;
    }
    write(dst_rel, *data, mode);
  }

  // Converts one file of `kind`; returns its `rule` value as read (for
  // rules), empty when it has none or cannot be read.
  std::string file(std::string_view kind, const std::string& src_rel, const std::string& dst_rel) {
    std::string path = srcPath(src_rel);
    Result<std::string> data = readSource(src_rel);
    if (!data) {
      addErr(path, data.error().message());
      return "";
    }
    yaml::Stream stream(*data);
    Result<yaml::NodePtr> first = stream.Next();
    // A file whose first document does not parse is reported and left out of the new tree; it is
    // not copied as it stands.
    if (!first) {
      addErr(path, first.error().message());
      return "";
    }
    yaml::NodePtr doc = std::move(*first);
    // An empty file has no top node. Like a file whose top is not a mapping, it counts as
    // unchanged and is copied.
    yaml::Node* root = doc ? doc->Top() : nullptr;
    std::string rule_name;
    bool changed = false;
    if (root != nullptr && root->kind == yaml::Kind::kMapping) {
      if (kind == "rules") rule_name = textOf(root->Get("rule"));
      if (kind == "parsers")
        changed = convertParser(*root);
      else if (kind == "rules")
        changed = convertRule(*root, path);
      else if (kind == "policies")
        changed = convertPolicy(*root, path);
      else if (kind == "agent")
        changed = convertAgent(*root);
      else if (kind == "declaration")
        changed = convertDeclaration(*root);
    }
    // Writes the bytes that were read and not the node tree, which keeps the file's own layout,
    // its comments and any further documents.
    if (!changed) {
      write(dst_rel, *data, 0644);
      return rule_name;
    }
    // Only the first document is converted; say so rather than lose the
    // others unsaid.
    int more = 0;
    // Counts what follows the first document. One that does not parse adds one and ends the count,
    // as the stream cannot be read past it; a null document marks the end.
    for (;;) {
      Result<yaml::NodePtr> next = stream.Next();
      if (!next) ++more;
      if (!next || *next == nullptr) break;
      ++more;
    }
    if (more > 0)
      note(
          Sprintf("%s: only the first YAML document was converted — %d more left out", path, more));
    Result<std::string> out = yaml::Emit(*doc, {.indent = 2});
    if (!out) {
      addErr(path, out.error().message());
      return rule_name;
    }
    write(dst_rel, *out, 0644);
    return rule_name;
  }

  // --- the conversions of each kind

  bool convertParser(yaml::Node& m) {
    bool changed = yaml::RenameKey(m, "pattern", "regex");
    // Has to come before the ports are handled, which look for the log under its new name.
    changed |= yaml::RenameKey(m, "category", "log");
    if (auto i = m.FindKey("ports")) {
      std::vector<uint16_t> ports = portList(m.ValueAt(*i));
      std::string log = textOf(m.Get("log"));
      // A parser for http with ports [80, 443] adds both to portsByLog["http"], from where
      // convertAgent takes them. Without a log there is nowhere to put them, but the key is
      // removed and counted all the same.
      if (!log.empty() && !ports.empty()) mergePorts(conv_.portsByLog[log], ports);
      yaml::RemovePairAt(m, *i);
      ++conv_.droppedPorts;
      changed = true;
    }
    return changed;
  }

  // Edits the rule in place and returns whether anything changed. The steps are not free to move:
  // report must be cleared before report_as takes its name, and renamed keys are looked up by
  // their new names afterwards.
  bool convertRule(yaml::Node& m, const std::string& path) {
    const std::string rule = textOf(m.Get("rule"));
    bool changed = false;

    if (auto i = m.FindKey("match")) {
      changed = true;
      // Writing into the key node renames the key where it stands, so its place and its value
      // stay. A match that is a single name needs nothing more; the entries of a list are
      // converted below.
      m.KeyAt(*i)->value = "parsers";
      yaml::Node* list = m.ValueAt(*i);
      if (list->kind == yaml::Kind::kSequence) {
        for (auto& entry : list->content) {
          if (entry->kind != yaml::Kind::kMapping) continue;
          yaml::RenameKey(*entry, "pattern", "regex");
          if (yaml::RemoveKey(*entry, "ports"))
            note(Sprintf("%s: ports on an inline pattern dropped", path));
        }
      }
    }

    auto threshold = m.FindKey("threshold");
    auto window = m.FindKey("window");
    // Both keys must be there: a threshold without a window is left alone. A threshold of 5 with a
    // window of 10m becomes the one text 5/10m.
    if (threshold && window) {
      changed = true;
      std::string t = textOf(m.ValueAt(*threshold)) + "/" + textOf(m.ValueAt(*window));
      // The new text is set before window is removed. Removing a pair can move those behind it, so
      // neither index may be used after that.
      yaml::SetKey(m, "threshold", yaml::NewString(t));
      yaml::RemoveKey(m, "window");
    }

    if (auto i = m.FindKey("thresholds")) {
      changed = true;
      yaml::Node* key = m.KeyAt(*i);
      yaml::Node* levels = m.ValueAt(*i);
      if (levels->kind == yaml::Kind::kMapping && levels->PairCount() > 0) {
        // Without a standard level the first one is taken. From {strict: 3/10m, standard: 5/10m}
        // the rule keeps threshold: 5/10m, and "strict: 3/10m" goes into the comment.
        size_t chosen = levels->FindKey("standard").value_or(0);
        std::vector<std::string> others;
        for (size_t j = 0; j < levels->PairCount(); ++j) {
          if (j != chosen)
            others.push_back(levels->KeyAt(j)->value + ": " + flowText(levels->ValueAt(j)));
        }
        // Must be read before the value is moved out below; the note needs it afterwards.
        std::string set_text = flowText(levels->ValueAt(chosen));
        std::string comment =
            "# levels are the machine's now — strict halves these numbers, lenient doubles them, "
            "instant is the "
            "first hit; this rule declared " +
            text::Join(others, "; ");
        // A comment that already stands above the key is kept, and the new one goes under it.
        key->head_comment =
            key->head_comment.empty() ? comment : key->head_comment + "\n" + comment;
        // content alternates keys and values, so the value of pair n sits at 2n + 1: for the
        // second level, n = 1, that is index 3.
        yaml::NodePtr set = std::move(levels->content[2 * chosen + 1]);
        // Replaces the whole map of levels by the chosen set. levels must not be used from here
        // on, while key is still needed: it carries the comment and gets its new name below.
        yaml::SetKey(m, "thresholds", std::move(set));
        note(Sprintf(
            "%s: rule %s: threshold set per level → the standard set (%s); other levels dropped",
            path, rule, set_text));
      }
      // Done for any value under thresholds, so one that is not a map of levels keeps its value
      // and changes its key alone.
      key->value = "threshold";
    }

    // A 0.0.x report mode goes whether or not a report_as stands beside it,
    // before or after: keeping it beside the renamed report_as would leave
    // a duplicate key the loader refuses.
    for (size_t j = 0; j < m.PairCount(); ++j) {
      if (m.KeyAt(j)->value != "report" || !isReportMode(textOf(m.ValueAt(j)))) continue;
      // Copied out before the pair is removed, since the note still needs it. The loop ends after
      // one removal, because j would then point at the next pair.
      std::string mode = textOf(m.ValueAt(j));
      yaml::RemovePairAt(m, j);
      note(
          Sprintf("%s: rule %s: report: %s dropped — a rule always reports as a preset (default "
                  "when none); repeat-only "
                  "lives on the preset (when: repeat-only)",
                  path, rule, mode));
      changed = true;
      break;
    }
    // With report: always beside report_as: ssh, the loop above has removed the first, and this
    // leaves the single key report: ssh.
    changed |= yaml::RenameKey(m, "report_as", "report");

    if (auto i = m.FindKey("group_by")) {
      changed = true;
      std::string v = textOf(m.ValueAt(*i));
      // ip disappears without a note, range:/24 becomes network, and another value, such as
      // range:/16, moves to count unchanged with a note.
      if (v == "ip") {
        yaml::RemovePairAt(m, *i);
      } else {
        m.KeyAt(*i)->value = "count";
        if (v == "range:/24") {
          yaml::SetKey(m, "count", yaml::NewString("network"));
        } else {
          note(Sprintf("%s: rule %s: count: %s kept as written", path, rule, v));
        }
      }
    }

    changed |= yaml::RenameKey(m, "alert", "notify");
    changed |= yaml::RenameKey(m, "category", "log");
    if (yaml::RemoveKey(m, "placement")) {
      changed = true;
      note(Sprintf("%s: rule %s: placement dropped (rules run on the agent)", path, rule));
    }
    return changed;
  }

  // Several ports entries become one scope, taken from the first: [service, all] gives service
  // with a note, and an empty list gives all without one. A ports value that is already a scalar
  // is left as it is.
  bool convertPolicy(yaml::Node& m, const std::string& path) {
    bool changed = yaml::RenameKey(m, "decay", "memory");
    auto i = m.FindKey("ports");
    if (i && m.ValueAt(*i)->kind == yaml::Kind::kSequence) {
      changed = true;
      std::vector<std::string> entries;
      for (const auto& item : m.ValueAt(*i)->content) entries.push_back(textOf(item.get()));
      std::string scope = !entries.empty() && entries[0] == "service" ? "service" : "all";
      yaml::SetKey(m, "ports", yaml::NewString(scope));
      if (entries.size() > 1) {
        note(Sprintf("%s: policy %s: ports %s → %s (one scope for every rung now)", path,
                     textOf(m.Get("policy")), "[" + text::Join(entries, " ") + "]", scope));
      }
    }
    return changed;
  }

  // log_inputs becomes logs, and each entry's category its log.
  static yaml::Node* renameLogInputs(yaml::Node& m) {
    auto i = m.FindKey("log_inputs");
    if (!i) return nullptr;
    m.KeyAt(*i)->value = "logs";
    yaml::Node* list = m.ValueAt(*i);
    if (list->kind == yaml::Kind::kSequence) {
      for (auto& entry : list->content) {
        if (entry->kind == yaml::Kind::kMapping) yaml::RenameKey(*entry, "category", "log");
      }
    }
    return list;
  }

  bool convertAgent(yaml::Node& m) {
    yaml::Node* list = renameLogInputs(m);
    // An agent.yaml without log_inputs is taken as already in the new form. It is copied as it is
    // and gets no ports from the parsers.
    if (list == nullptr) return false;
    if (list->kind != yaml::Kind::kSequence) return true;
    for (auto& entry : list->content) {
      if (entry->kind != yaml::Kind::kMapping) continue;
      std::string log = textOf(entry->Get("log"));
      // An input that has a ports key keeps it, even when the parsers named other ports. The log
      // can be read here because renameLogInputs has already renamed category.
      if (log.empty() || entry->FindKey("ports")) continue;
      auto it = conv_.portsByLog.find(log);
      if (it == conv_.portsByLog.end() || it->second.empty()) continue;
      // Flow style puts the list on one line, as in ports: [22].
      yaml::NodePtr ports = yaml::NewSequence(yaml::kFlowStyle);
      for (uint16_t p : it->second) ports->content.push_back(yaml::NewInt(p));
      yaml::AppendPair(*entry, yaml::NewString("ports"), std::move(ports));
    }
    return true;
  }

  // Takes the packs left without a rule out of the packs list, renames the log inputs, and renames
  // thresholds inside each rule's settings. The list stays even when nothing is left in it.
  bool convertDeclaration(yaml::Node& m) {
    bool changed = false;
    yaml::Node* packs = m.Get("packs");
    if (packs != nullptr && packs->kind == yaml::Kind::kSequence && !conv_.emptyPacks.empty()) {
      auto& items = packs->content;
      auto gone = std::remove_if(items.begin(), items.end(), [&](const yaml::NodePtr& item) {
        return item->kind == yaml::Kind::kScalar &&
               std::find(conv_.emptyPacks.begin(), conv_.emptyPacks.end(), item->value) !=
                   conv_.emptyPacks.end();
      });
      // Compared before the erase, which invalidates gone.
      changed |= gone != items.end();
      items.erase(gone, items.end());
    }
    // |= evaluates its right side in any case, so the renaming also happens when packs were
    // already trimmed.
    changed |= renameLogInputs(m) != nullptr;
    yaml::Node* rules = m.Get("rules");
    if (rules != nullptr && rules->kind == yaml::Kind::kMapping) {
      for (size_t j = 0; j < rules->PairCount(); ++j) {
        yaml::Node* v = rules->ValueAt(j);
        if (v->kind == yaml::Kind::kMapping)
          changed |= yaml::RenameKey(*v, "thresholds", "threshold");
      }
    }
    return changed;
  }

  // --- packs

  void packs() {
    auto entries = list("packs");
    if (!entries) return;
    for (const Entry& e : *entries) {
      std::string rel = relJoin("packs", e.name);
      // A link may stand for a pack folder as well as a pack file.
      if (!entryOk(rel, e.type)) continue;
      if (e.type == Type::kDir) {
        pack(e.name);
      } else if (e.name.ends_with(".yaml")) {
        // A file ending in .yaml is already a pack in the new form. Other plain files in this
        // folder, those ending in .yml included, are passed over.
        copy(rel, rel, 0644);
      }
    }
  }

  // Spreads one pack folder over the library folders and leaves packs/<name>.yaml, a list of its
  // rules, in its place. Rules are listed by their rule value and not by file name, so a file
  // without one is converted but not listed.
  void pack(const std::string& p) {
    const std::string dir = "packs/" + p;
    auto entries = list(dir);
    if (!entries) return;
    std::vector<std::string> rules;
    for (std::string_view kind : kLibraryKinds) {
      std::optional<Type> type;
      for (const Entry& e : *entries) {
        if (e.name == kind) type = e.type;
      }
      if (!folderAt(dir, kind, type)) continue;
      for (const std::string& rel : libraryFiles(relJoin(dir, kind))) {
        // Only the last element of the path is kept, so a subfolder inside the pack is dropped:
        // packs/web/rules/http/a.yaml goes to rules/a.yaml. Parsers get a folder named after the
        // pack, as in parsers/web/a.yaml.
        std::string base(text::BaseName(rel));
        std::string dst =
            kind == "parsers" ? "parsers/" + p + "/" + base : std::string(kind) + "/" + base;
        std::string name = file(kind, rel, dst);
        if (kind == "rules" && !name.empty()) rules.push_back(name);
      }
    }

    // The description only informs the pack file: a pack.yaml that cannot
    // be read or parsed gives none.
    std::string description;
    for (const Entry& e : *entries) {
      if (e.name != "pack.yaml" || !entryOk(dir + "/pack.yaml", e.type)) continue;
      Result<std::string> data = readSource(dir + "/pack.yaml");
      if (!data) break;
      Result<yaml::NodePtr> doc = yaml::Parse(*data);
      if (!doc || !*doc) break;
      const yaml::Node* top = (*doc)->Top();
      if (top != nullptr && top->kind == yaml::Kind::kMapping)
        description = textOf(top->Get("description"));
    }

    if (rules.empty()) {
      // convertDeclaration reads this list later and removes these names; otherwise a declaration
      // would name a pack that has no file.
      conv_.emptyPacks.push_back(p);
      note(
          Sprintf("packs/%s/ held no rule — its parsers moved to parsers/%s/, no pack file written "
                  "(declarations naming it "
                  "are trimmed)",
                  p, p));
      return;
    }
    writePack(p, description, rules);
    note(Sprintf("packs/%s/ → packs/%s.yaml (%d rules) and parsers/%s/", p, p,
                 static_cast<int>(rules.size()), p));
  }

  // Builds the pack file as text and not from nodes. The rules come by value because they are
  // sorted here, which makes their order independent of the files they were found in.
  void writePack(const std::string& p, const std::string& description,
                 std::vector<std::string> rules) {
    std::string out(kLicenceLine);
    out += "\n# Converted from packs/" + p +
           "/ — the pack is a list of rules now; its parsers sit in parsers/" + p + "/.\n";
    // Names go through the writer's quoting as the description does, so an
    // odd name cannot turn into other YAML.
    out += "pack: " + yamlQuote(p) + "\n";
    if (!text::TrimSpace(description).empty())
      out += "description: " + yamlQuote(description) + "\n";
    std::sort(rules.begin(), rules.end());
    out += rules.empty() ? "rules: []\n" : "rules:\n";
    for (const std::string& r : rules) out += "  - " + yamlQuote(r) + "\n";
    write("packs/" + p + ".yaml", out, 0644);
  }

  std::string src_;
  std::string dst_;
  Fd src_fd_;
  Fd dst_fd_;
  // Goes up with each temporary name and is not reset between files, so one run does not use a
  // name twice.
  int temp_counter_ = 0;
  // The result being built and also the memory between steps: portsByLog and emptyPacks are filled
  // by early files and read by later ones.
  Conversion conv_;
};

// Whether path, or a folder it lies in, passes `is_source`.
template <class Same>
bool insideSource(const std::string& path, const Same& is_source) {
  std::string p = path;
  if (!p.starts_with("/")) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
    p = text::CleanPath(std::string(cwd) + "/" + p);
  }
  for (;;) {
    struct stat st {};
    // stat follows links, so a link to the source counts as the source.
    if (::stat(p.c_str(), &st) == 0 && is_source(st)) return true;
    if (p == "/") return false;
    size_t slash = p.rfind('/');
    // The parent of /etc is the root, which cutting at slash 0 would turn into an empty text; the
    // loop needs "/" to end.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

}  // namespace

// Checks and opens both folders, then lets a Converter do the work. A failure returned here means
// that no file was converted; problems with single files are in the errors of a successful result.
Result<Conversion> Convert(const std::string& source, const std::string& given_destination) {
  if (source == given_destination) return Fail(kSameTree);
  // Cleaned first, so that creating "link/x/.." cannot make a folder
  // inside the source on the way.
  const std::string destination = text::CleanPath(given_destination);
  struct stat ss {};
  if (::stat(source.c_str(), &ss) != 0)
    return Fail(Sprintf("stat %s: %s", source, files::ErrnoText(errno)));
  if (!S_ISDIR(ss.st_mode)) return Fail(Sprintf("%s: not a directory", source));
  // The same folder written another way ("/etc/x/" and "/etc/x", a link to
  // it) would be overwritten: the operator's only copy of the old tree. A
  // destination inside the source would change the source as well.
  auto same = [&](const struct stat& ds) {
    // Device and inode number together identify a folder, whatever path led to it.
    return ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino;
  };
  // Runs before MkdirAll, so a refused destination inside the source leaves no new folder there.
  if (insideSource(destination, same)) return Fail(kSameTree);
  if (Status s = files::MkdirAll(destination, 0755); !s) return Fail(s.error());
  Fd dst_fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst_fd) {
    // Saved because the lstat below may change errno, which is still needed for the last message.
    // The lstat is there to name a link as the cause.
    int err = errno;
    if (struct stat ls{}; ::lstat(destination.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) {
      return Fail(Sprintf("%s is a symbolic link — convert writes into a real directory only",
                          destination));
    }
    return Fail(Sprintf("open %s: %s", destination, files::ErrnoText(err)));
  }
  // Asks again about the folder that was really opened, as the path may have come to lead
  // elsewhere since the check by name.
  if (struct stat ds{}; ::fstat(dst_fd.get(), &ds) == 0 && same(ds)) return Fail(kSameTree);
  // Opened without O_NOFOLLOW: the source given by the caller may itself be a link, and links are
  // refused only below it.
  Fd src_fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src_fd) return Fail(Sprintf("open %s: %s", source, files::ErrnoText(errno)));
  return Converter(source, destination, std::move(src_fd), std::move(dst_fd)).run();
}

}  // namespace mw::agent::config
