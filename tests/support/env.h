// Addresses of the throwaway servers that ./run test starts.
#pragma once

#include <cstdint>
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
// The port of the test PostgreSQL server.
inline int PgPort() {
  const std::string url = PgURL();
  const auto at = url.find("port=");
  if (at == std::string::npos) throw std::runtime_error("ZARVO_TEST_PG_URL names no port");
  return std::stoi(url.substr(at + 5));
}
// host:port of the test Redis.
inline std::string RedisAddr() { return RequireEnv("ZARVO_TEST_REDIS_ADDR"); }

#ifdef ZARVO_TEST_REDIS_DB
// The Redis database of this test binary, which no other binary uses (given
// to the binaries that zarvo_test marks REDIS in tests/CMakeLists.txt).
constexpr uint64_t OwnRedisDB() { return ZARVO_TEST_REDIS_DB; }
#endif

}  // namespace testsupport
