// The service's abuse-reporting schedule and samples: when the registries
// rebuild looks again, what span it reads, which addresses a network's
// sanctions give the contact lookup.
#include "cmd/moatwarden-controller/abuse.h"

#include <gtest/gtest.h>

namespace mw::cmd {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

TEST(RegistriesScheduleTest, WaitsAndSpans) {
  const Time now = Time::Unix(1'800'000'000);
  struct Case {
    Time last;
    timeutil::Duration span, want;
  } cases[] = {
      {now, 168h, 1h},                         // just built: look again in an hour
      {now.Add(-168h).Add(30min), 168h, 31min},  // due in half an hour: a minute after
      {now.Add(-200h), 168h, 1min},            // overdue (the build failed): a minute
      {Time::Unix(0), 168h, 1min},
  };
  for (const Case& c : cases) EXPECT_EQ(registriesWait(c.last, c.span, now), c.want);

  struct Span {
    std::string in;
    timeutil::Duration want;
  } spans[] = {{"", 168h}, {"30m", 168h}, {"1h", 1h}, {"2d", 48h}, {"soon", 168h}, {"0", 168h}};
  for (const Span& s : spans) EXPECT_EQ(registriesSpan(s.in), s.want) << s.in;
}

TEST(SamplesTest, AddressesOfValues) {
  std::vector<std::string> got;
  for (const auto& a : addressesOf({"192.0.2.1/32", "2001:db8::5/128", "198.51.100.0/24", "junk", "203.0.113.9"})) {
    got.push_back(a.String());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "2001:db8::5", "198.51.100.0", "203.0.113.9"}));
}

}  // namespace
}  // namespace mw::cmd
