// Shutdown steps run in reverse order of registration.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"

namespace closer {

class Closer {
 public:
  virtual ~Closer() = default;
  virtual absl::Status Close(const base::Context& ctx) = 0;
};

// A plain function acting as a Closer.
class CloserFunc final : public Closer {
 public:
  explicit CloserFunc(std::function<absl::Status(const base::Context&)> fn) : fn_(std::move(fn)) {}
  absl::Status Close(const base::Context& ctx) override { return fn_(ctx); }

 private:
  std::function<absl::Status(const base::Context&)> fn_;
};

class CloserGroup {
 public:
  void Add(std::shared_ptr<Closer> c) { closers_.push_back(std::move(c)); }
  // Runs every closer, last added first, each with `ctx`; returns the first error
  // in call order. The deadline of `ctx` is the closers' to honour.
  absl::Status Call(const base::Context& ctx) {
    absl::Status first;
    for (auto it = closers_.rbegin(); it != closers_.rend(); ++it) {
      absl::Status st = (*it)->Close(ctx);
      if (first.ok() && !st.ok()) first = std::move(st);
    }
    return first;
  }

 private:
  std::vector<std::shared_ptr<Closer>> closers_;
};

inline CloserGroup NewCloserGroup() { return CloserGroup(); }

}  // namespace closer
