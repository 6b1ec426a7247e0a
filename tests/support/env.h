// Addresses of the throwaway servers that ./run test starts.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

inline std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests with ./run test, which starts the stack");
  }
  return v;
}

// libpq keyword connection string of a superuser on the test server.
inline std::string PgURL() { return RequireEnv("ZARVO_TEST_PG_URL"); }
// host:port of the test Redis.
inline std::string RedisAddr() { return RequireEnv("ZARVO_TEST_REDIS_ADDR"); }

}  // namespace testsupport
