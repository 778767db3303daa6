// The sharing and repeat-offender job on a clock the test moves: a pass at
// start, the next 600 s after it, a failed move to the sharing skipping
// that pass's repeat offenders, and the log lines of each outcome.
#include "cmd/moatwarden-controller/recidivism.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/recidivism.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "cmd/moatwarden-controller/jobs_testing.h"
#include "log/log.h"
#include "log/log_testing.h"

namespace mw::cmd {
namespace {

using namespace std::chrono_literals;

// Drives the real job runner with a manual clock, so the 600 s waits take no real time and each
// pass happens at a known moment.
TEST(SharingJob, AtStartThen600sAfterEachPass) {
  auto clock = std::make_shared<testing::ManualClock>(1);
  auto sink = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger{std::make_shared<log::Output>(sink)};
  // Atomic because both the job's callbacks and the test body use them.
  std::atomic<int> follows{0}, passes{0};
  std::atomic<bool> failMove{false};
  std::atomic<int> ordered{0};
  sharingPass pass;
  pass.follow = [&](const timeutil::Time&) -> Status {
    ++follows;
    if (failMove) return Fail("disk full");
    return {};
  };
  pass.recidivism = [&](const timeutil::Time&) {
    ++passes;
    api::RecidivismResult r;
    r.addresses = ordered;
    // The value 3 makes a pass report orders and an error together.
    if (ordered == 3) r.err = Fail("locked");
    return r;
  };
  // A fixed time is enough: the schedule comes from the manual clock, not from this function.
  pass.now = [] { return timeutil::Time::Unix(1'800'000'000); };
  pass.log = &logger;
  // Declared after everything the callbacks refer to, so it is destroyed before them.
  JobRunner jobs(clock, &logger);
  startSharingJob(jobs, pass);
  clock->Settle();
  EXPECT_EQ(follows, 1);
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(sink->Text().find("recidivism"), std::string::npos) << "nothing ordered, nothing said";

  // One second short of the interval nothing may run; the next second completes 600.
  clock->Advance(599s);
  EXPECT_EQ(passes, 1);
  ordered = 2;
  clock->Advance(1s);
  EXPECT_EQ(passes, 2);
  EXPECT_NE(sink->Text().find("level=INFO msg=\"recidivism: orders placed\" addresses=2"),
            std::string::npos)
      << sink->Text();

  failMove = true;
  // The move is tried a third time and fails, so passes stays at 2.
  clock->Advance(600s);
  EXPECT_EQ(follows, 3);
  EXPECT_EQ(passes, 2) << "a failed move skips the pass";
  EXPECT_NE(
      sink->Text().find(
          "level=WARN msg=\"fleet orders: moving recidivism to the sharing\" err=\"disk full\""),
      std::string::npos)
      << sink->Text();

  failMove = false;
  ordered = 3;
  // A failed move does not end the job: the next pass comes 600 s later as usual.
  clock->Advance(600s);
  EXPECT_EQ(passes, 3);
  EXPECT_NE(sink->Text().find("level=WARN msg=\"recidivism: ordering the machines\" err=locked"),
            std::string::npos)
      << sink->Text();
  // The count is logged despite the error, and 3 differs from the earlier 2, so this line must
  // come from the last pass.
  EXPECT_NE(sink->Text().find("addresses=3"), std::string::npos);
  jobs.Stop();
}

}  // namespace
}  // namespace mw::cmd
