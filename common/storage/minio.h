// The S3-compatible object-storage client. It is never called: answer-file
// links are made from its endpoint.
#pragma once

#include <string>

namespace storage {

struct MinioClient {
  std::string Endpoint;  // host[:port]
  std::string AccessKey;
  std::string SecretKey;  // never logged
  bool Secure = false;
  std::string Scheme() const { return Secure ? "https" : "http"; }
  // The endpoint's host with its port, if it has one.
  const std::string& Host() const { return Endpoint; }
};

}  // namespace storage
