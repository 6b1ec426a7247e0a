// Replies larger than their cap (body or headers) fail the request instead of
// filling memory, whether they arrive plain or compressed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <string>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "tests/support/http_stand_in.h"

namespace {

// `n` zero bytes, gzip-compressed: a few kilobytes on the wire.
std::string GzipZeros(size_t n) {
  // Value-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocators.
  z_stream z{};
  // Window bits of 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper,
  // which matches the Content-Encoding the /bomb handler sends.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One zeroed 1 MiB buffer is fed again for every chunk, so `n` need not be a multiple of its
  // size: 64 MiB takes 64 full chunks.
  std::string in(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min(in.size(), n - done);
    done += chunk;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(chunk);
    // Only the chunk that reaches `n` asks for Z_FINISH, so the gzip trailer is written once, at
    // the very end.
    int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    // Drains deflate until it leaves room in the 64 KiB buffer; a full buffer means more output
    // may still be pending.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

class Replies : public ::testing::Test {
 protected:
  void SetUp() override {
    // 64 MiB of zeros compresses to less than 1 MiB, so the body is small on the wire but decodes
    // far past the cap.
    bomb_ = GzipZeros(64u << 20);
    server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      // 8 MiB of plain text, eight times the 1 MiB cap the test sets.
      res.set_content(std::string(8u << 20, 'x'), "text/plain");
    });
    server_.Get("/bomb", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb_, "text/plain");
    });
    server_.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      // 100 headers of 1 KiB each: about 100 KiB of header values in front of a two-byte body.
      for (int i = 0; i < 100; ++i) res.set_header("X-Filler-" + std::to_string(i), std::string(1 << 10, 'h'));
      res.set_content("ok", "text/plain");
    });
    server_.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Retry-After", "7");
      res.set_content("ok", "text/plain");
    });
    port_ = testsupport::ServeOnLoopback(server_, thread_, "replies");
  }
  void TearDown() override { testsupport::StopServing(server_, thread_); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string bomb_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Replies, BodiesPastTheCapFailPlainOrCompressed) {
  base::HttpClient http;
  const base::Context ctx = base::Context::Background();
  // Keeps the compressed reply under the cap, so a failure on /bomb can only come from the decoded
  // size.
  ASSERT_LT(bomb_.size(), 1u << 20);
  for (const char* path : {"/large", "/bomb", "/headers"}) {
    SCOPED_TRACE(path);
    auto r = http.Do(ctx, {.method = "GET", .url = URL(path), .max_body = 1 << 20});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(absl::IsResourceExhausted(r.status())) << r.status();
    EXPECT_TRUE(base::RetryLater(r.status()));
  }
  // A cap of 2 equals the length of "ok": a body exactly at its cap still succeeds.
  auto small = http.Do(ctx, {.method = "GET", .url = URL("/small"), .max_body = 2});
  ASSERT_TRUE(small.ok()) << small.status();
  EXPECT_EQ(small->body, "ok");
  // The header is asked for in lower case and still found.
  EXPECT_EQ(small->Header("retry-after"), "7");
}

}  // namespace
