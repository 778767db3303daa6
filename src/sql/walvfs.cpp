// The operating system's file layer with the write-ahead log's writes
// gathered: SQLite writes each frame of a commit as two writes (its header,
// then its page), and a system call costs more here than the copy. The
// frames of a transaction are kept in memory and written at once when the
// commit frame is complete, before SQLite publishes the commit in the
// shared index, so that what another connection or process can see is
// always on file; any other operation on the log writes them first.
#include "sql/walvfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace mw::sql {

namespace {

constexpr int kFrameHeader = 24;
// Past this a transaction's frames go out before its commit (a long one
// would otherwise hold its whole size in memory).
constexpr size_t kMaxGathered = size_t{4} << 20;

sqlite3_vfs* g_real = nullptr;

struct walFile {
  sqlite3_file base;      // pMethods: kWalMethods
  sqlite3_file* real;     // the file as the real layer opened it, after this struct
  std::string* gathered;  // frames not yet written, from `at`
  sqlite3_int64 at;
  bool page_next;    // the last write was a frame's header
  bool commit_next;  // ... of a commit frame
};

walFile* W(sqlite3_file* f) { return reinterpret_cast<walFile*>(f); }

// The real layer writes at most 128 KiB - 1 in one call (it masks the
// length, so that a write of exactly 128 KiB fails as "disk full").
constexpr size_t kMaxWrite = 0x1f000;

int flush(walFile* w) {
  const std::string& g = *w->gathered;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < g.size() && rc == SQLITE_OK;) {
    const size_t n = std::min(kMaxWrite, g.size() - done);
    rc = w->real->pMethods->xWrite(w->real, g.data() + done, static_cast<int>(n),
                                   w->at + static_cast<sqlite3_int64>(done));
    done += n;
  }
  w->gathered->clear();
  return rc;
}

int wClose(sqlite3_file* f) {
  walFile* w = W(f);
  int rc = flush(w);
  int rc2 = w->real->pMethods->xClose(w->real);
  delete w->gathered;
  w->gathered = nullptr;
  return rc != SQLITE_OK ? rc : rc2;
}

int wRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  walFile* w = W(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xRead(w->real, buf, n, off);
}

int wWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  walFile* w = W(f);
  std::string& g = *w->gathered;
  if (!g.empty() && off != w->at + static_cast<sqlite3_int64>(g.size())) {
    if (int rc = flush(w); rc != SQLITE_OK) return rc;
  }
  if (g.empty()) w->at = off;
  g.append(static_cast<const char*>(buf), static_cast<size_t>(n));
  bool now = false;
  if (n == kFrameHeader) {
    // A frame's header: bytes 4-7 hold the database's size after a commit,
    // zero in every other frame.
    const auto* h = static_cast<const unsigned char*>(buf);
    w->commit_next = (h[4] | h[5] | h[6] | h[7]) != 0;
    w->page_next = true;
  } else {
    // The page after a header waits unless it ends a commit. Anything else
    // (the log's own header, the rest of a frame SQLite split at a sync
    // point) goes out at once: whether a commit lies behind it is unknown.
    now = !w->page_next || w->commit_next;
    w->page_next = w->commit_next = false;
  }
  if (now || g.size() >= kMaxGathered) return flush(w);
  return SQLITE_OK;
}

int wTruncate(sqlite3_file* f, sqlite3_int64 size) {
  walFile* w = W(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xTruncate(w->real, size);
}

int wSync(sqlite3_file* f, int flags) {
  walFile* w = W(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xSync(w->real, flags);
}

int wFileSize(sqlite3_file* f, sqlite3_int64* size) {
  walFile* w = W(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xFileSize(w->real, size);
}

int wLock(sqlite3_file* f, int l) { return W(f)->real->pMethods->xLock(W(f)->real, l); }
int wUnlock(sqlite3_file* f, int l) { return W(f)->real->pMethods->xUnlock(W(f)->real, l); }
int wCheckReserved(sqlite3_file* f, int* out) {
  return W(f)->real->pMethods->xCheckReservedLock(W(f)->real, out);
}
int wFileControl(sqlite3_file* f, int op, void* arg) {
  walFile* w = W(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xFileControl(w->real, op, arg);
}
int wSectorSize(sqlite3_file* f) { return W(f)->real->pMethods->xSectorSize(W(f)->real); }
int wDevice(sqlite3_file* f) { return W(f)->real->pMethods->xDeviceCharacteristics(W(f)->real); }
int wShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
  return W(f)->real->pMethods->xShmMap(W(f)->real, pg, sz, extend, p);
}
int wShmLock(sqlite3_file* f, int off, int n, int flags) {
  return W(f)->real->pMethods->xShmLock(W(f)->real, off, n, flags);
}
void wShmBarrier(sqlite3_file* f) { W(f)->real->pMethods->xShmBarrier(W(f)->real); }
int wShmUnmap(sqlite3_file* f, int del) { return W(f)->real->pMethods->xShmUnmap(W(f)->real, del); }
int wFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
  walFile* w = W(f);
  if (int rc = flush(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xFetch(w->real, off, n, p);
}
int wUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return W(f)->real->pMethods->xUnfetch(W(f)->real, off, p);
}

const sqlite3_io_methods kWalMethods = {
    3,         wClose,      wRead,       wWrite,       wTruncate,   wSync,
    wFileSize, wLock,       wUnlock,     wCheckReserved, wFileControl, wSectorSize,
    wDevice,   wShmMap,     wShmLock,    wShmBarrier,  wShmUnmap,   wFetch,
    wUnfetch,
};

// Every file but the log is the real layer's own, at the start of the
// space SQLite gives; the log's real file sits after its walFile.
int vOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_WAL) == 0) return g_real->xOpen(g_real, name, f, flags, out_flags);
  walFile* w = W(f);
  std::memset(w, 0, sizeof *w);
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(walFile));
  int rc = g_real->xOpen(g_real, name, w->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The real layer leaves pMethods null after a failed open; ours too, so
    // that SQLite does not close it.
    w->base.pMethods = nullptr;
    return rc;
  }
  w->gathered = new (std::nothrow) std::string();
  if (w->gathered == nullptr) {
    w->real->pMethods->xClose(w->real);
    w->base.pMethods = nullptr;
    return SQLITE_NOMEM;
  }
  if (w->real->pMethods->iVersion < 3) {
    // Without shared-memory methods the log cannot be used at all; ours
    // would forward to nothing.
    delete w->gathered;
    w->real->pMethods->xClose(w->real);
    w->base.pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  w->base.pMethods = &kWalMethods;
  return SQLITE_OK;
}

int vDelete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int vFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* vDlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void vDlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*vDlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void vDlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int vRandomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int vSleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int vCurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int vGetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int vCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

sqlite3_vfs g_vfs;

}  // namespace

const char* GatheredLogVfs() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr || g_real->iVersion < 2) return;
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(walFile)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "mw-gathered-log";
    g_vfs.xOpen = vOpen;
    g_vfs.xDelete = vDelete;
    g_vfs.xAccess = vAccess;
    g_vfs.xFullPathname = vFullPathname;
    g_vfs.xDlOpen = vDlOpen;
    g_vfs.xDlError = vDlError;
    g_vfs.xDlSym = vDlSym;
    g_vfs.xDlClose = vDlClose;
    g_vfs.xRandomness = vRandomness;
    g_vfs.xSleep = vSleep;
    g_vfs.xCurrentTime = vCurrentTime;
    g_vfs.xGetLastError = vGetLastError;
    g_vfs.xCurrentTimeInt64 = vCurrentTimeInt64;
    ok = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return ok ? g_vfs.zName : nullptr;
}

}  // namespace mw::sql
