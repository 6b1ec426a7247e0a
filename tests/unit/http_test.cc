// What a "Retry-After" value asks a client to wait.
#include <chrono>
#include <optional>

#include "base/http.h"
#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsOrHttpDate) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1445412480);
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  };
  const Case cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"99999999999999999999999", std::chrono::seconds(int64_t{1} << 40)},  // kept from overflowing
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", 30s},
      {"Wed Oct 21 07:28:30 2015", 30s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0s},  // passed already
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(base::ParseRetryAfter(c.value, now), c.wait);
  }
}

}  // namespace
