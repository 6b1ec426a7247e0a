/*
 * Reads and writes the JSON progress kept beside a queue entry. The progress is tied to the digest
 * of the entry's value, so progress left by another value under the same key reads as empty.
 */
#include "service/answerwc/progress.h"

#include <algorithm>

#include "nlohmann/json.hpp"

namespace answerwc {

std::string ProgressKey(std::string_view queueKey) { return kProgressKeyPrefix + std::string(queueKey); }

Progress ParseProgress(const std::string& text, const std::string& digest) {
  Progress out;
  // Progress of another value once under the same key, or unreadable: none.
  nlohmann::json p = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Unreadable text, a non-object or a digest mismatch all yield the empty Progress, so every
  // counter starts from zero.
  if (!p.is_object() || p.value("digest", "") != digest) return out;
  if (auto targets = p.find("targets"); targets != p.end() && targets->is_array()) {
    for (const auto& t : *targets) {
      // Target elements that are not integers are skipped.
      if (t.is_number_integer()) out.targets.insert(t.get<int64_t>());
    }
  }
  auto number = [&p](const char* name) -> int64_t {
    auto v = p.find(name);
    // A missing, non-integer or negative field reads as 0.
    return v != p.end() && v->is_number_integer() ? std::max<int64_t>(0, v->get<int64_t>()) : 0;
  };
  // Caps the count at 1048576 before narrowing, so a huge stored value cannot overflow int.
  out.unknown = static_cast<int>(std::min<int64_t>(number("unknown"), 1 << 20));
  out.retryAtMs = number("retry_at");
  out.heldSinceMs = number("held_since");
  return out;
}

std::string ProgressText(const Progress& progress, const std::string& digest) {
  nlohmann::json p = {{"digest", digest}, {"targets", progress.targets}};
  // Fields at zero are left out, and ParseProgress reads a missing field as 0, so a written
  // progress reads back the same.
  if (progress.unknown > 0) p["unknown"] = progress.unknown;
  if (progress.retryAtMs > 0) p["retry_at"] = progress.retryAtMs;
  if (progress.heldSinceMs > 0) p["held_since"] = progress.heldSinceMs;
  return p.dump();
}

}  // namespace answerwc
