/*
 * Reads the per-partition consumer lags of one topic out of a librdkafka statistics JSON document.
 * It walks topics, then the topic, then its partitions, keeps the partitions with a known lag that
 * this member wants, and returns them sorted by partition number.
 */
#include "base/kafka_lag.h"

#include <algorithm>

#include "nlohmann/json.hpp"

namespace base::kafka {

// The function try block turns any exception into nullopt, such as one thrown by value() when a
// field is present with a type that cannot convert.
std::optional<std::vector<PartitionLag>> LagsOf(const std::string& statistics, const std::string& topic) noexcept try {
  // Text that is not JSON parses to a discarded value without throwing; that value is no object,
  // so every lookup below gives null and the result is an empty list.
  const nlohmann::json doc = nlohmann::json::parse(statistics, nullptr, /*allow_exceptions=*/false);
  // An object member of `j`, or null.
  auto member = [](const nlohmann::json& j, const std::string& key) -> const nlohmann::json* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const nlohmann::json* topics = member(doc, "topics");
  const nlohmann::json* ours = topics ? member(*topics, topic) : nullptr;
  const nlohmann::json* parts = ours ? member(*ours, "partitions") : nullptr;
  std::vector<PartitionLag> found;
  if (parts != nullptr && parts->is_object()) {
    for (const auto& [id, p] : parts->items()) {
      if (!p.is_object()) continue;
      const int64_t partition = p.value("partition", int64_t{-1});
      const int64_t consumerLag = p.value("consumer_lag", int64_t{-1});
      // A missing field defaults to -1 and is skipped, just like a negative lag from the document.
      if (partition < 0 || !p.value("desired", false) || consumerLag < 0) continue;
      found.push_back({topic, static_cast<int32_t>(partition), consumerLag});
    }
  }
  // Object members come in key order, so "10" would precede "2"; sorting by number fixes that.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.partition < b.partition; });
  return found;
} catch (...) {
  return std::nullopt;
}

}  // namespace base::kafka
