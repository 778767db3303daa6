// For benchmarks that report memory: this process's figures from
// /proc/self/status, and the reset of its peak.
#pragma once

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace bench {

// The value of a "Vm..." line of /proc/self/status in KiB ("VmRSS:",
// "VmHWM:"); -1 when it cannot be read.
inline long StatusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long v = -1;
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, std::strlen(key)) == 0) v = std::atol(line + std::strlen(key));
  }
  if (f) std::fclose(f);
  return v;
}

// Sets the peak resident size (VmHWM) back to the present one, so that what
// the process held before does not count.
inline void ResetPeak() {
  if (FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", c);
    std::fclose(c);
  }
}

// The resident memory a piece of work adds, in KiB, measured in a forked
// child so that nothing of this process counts: setup runs first (what it
// takes is not counted) and returns the work, then the peak is reset and
// the work runs. Aborts when the work fails.
inline long ChildGrowthKiB(const std::function<std::function<bool()>()>& setup) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    std::function<bool()> work = setup();
    // Heap the parent freed but kept would hide what the work takes.
    malloc_trim(0);
    ResetPeak();
    long base = StatusKiB("VmRSS:");
    bool ok = work();
    long grown = StatusKiB("VmHWM:") - base;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  (void)!read(fds[0], &grown, sizeof grown);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return grown;
}

}  // namespace bench
