// The service: every long-lived object of the process, built once at start,
// the signal loop, reloads and the orderly stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace mw::config {
struct Fleet;
}

namespace mw::cmd {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread, so every thread
// started later inherits the mask and the signals wait, pending, until the
// signal loop takes them: a reload during start-up is held, and a stop is
// never lost.
void blockServiceSignals();

// Fixes glibc's heap trim and mmap thresholds for the service's large,
// short-lived buffers; call before any thread starts.
void tuneMalloc();

// Runs the service on the configuration loaded from config_dir until SIGINT
// or SIGTERM (0) or a failure at start or while serving (1).
int serve(const std::string& config_dir, std::shared_ptr<const config::Fleet> fleet);

}  // namespace mw::cmd
