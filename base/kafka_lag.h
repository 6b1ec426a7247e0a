// Partition lags from librdkafka's statistics documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base::kafka {

// How far the group's committed position of one partition is behind its end.
struct PartitionLag {
  std::string topic;
  int32_t partition = 0;
  int64_t lag = 0;  // records
};

// The lags of the partitions of `topic` assigned to this member in a
// statistics document, by partition; those whose lag is not known (nothing
// committed, no end seen) are left out, and so is everything of a text that
// is no JSON object. Nullopt for a document whose fields are not what they
// should be: the previous lags then stay.
std::optional<std::vector<PartitionLag>> LagsOf(const std::string& statistics, const std::string& topic) noexcept;

}  // namespace base::kafka
