// Components: the parts of the service that its owner starts and stops.
//
// A component gets the parts it needs by reference in its constructor, and
// its owner keeps those alive until the component has stopped. The owner
// starts its components in the order they depend on each other and stops them
// in reverse (Components), so a part is released only once nothing that uses
// it runs any more.
//
//   frame::Components parts;
//   absl::Status st = parts.Start(run, std::make_unique<frame::LoopTask>(
//       "expiry", [&worker](const base::Context& ctx) { worker.Start(ctx); }));
//   ...
//   st = parts.Stop(shutdownCtx);  // last started first, all by its deadline
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/status/status.h"
#include "base/context.h"

namespace frame {

class Component {
 public:
  explicit Component(std::string name) : name_(std::move(name)) {}
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Its name: of its reporter, of its loop on /healthz and of its metrics.
  const std::string& name() const { return name_; }

  // Begins its work under `ctx` and returns; a loop goes on on a task of its
  // own until `ctx` is done or Stop is called. A failed start leaves nothing
  // running.
  virtual absl::Status Start(const base::Context& ctx) = 0;
  // Ends what Start began and releases what the component holds, by the
  // deadline of `ctx`. A task still running at the deadline is left to the
  // end of the process, and the error says so (Overran).
  virtual absl::Status Stop(const base::Context& ctx) = 0;

 private:
  const std::string name_;
};

// True for the error of a Stop whose task was still running at its deadline.
bool Overran(const absl::Status& st);

// A component whose work is one loop (a PeriodicJob, a ConsumerLoop, or a
// worker built on one) run on a task of its own; what `run` captures lives as
// long as the component, or as its task when that overran its stop.
class LoopTask final : public Component {
 public:
  LoopTask(std::string name, std::function<void(const base::Context&)> run)
      : Component(std::move(name)), run_(std::make_shared<std::function<void(const base::Context&)>>(std::move(run))) {}
  // Joins the task (it was stopped before, or it ends with the context of Start).
  ~LoopTask() override;

  // Runs the loop under a child of `ctx`.
  absl::Status Start(const base::Context& ctx) override;
  // Cancels the loop and waits until it has returned, at the latest until
  // `ctx` is done; then the task is detached and the error is Overran.
  absl::Status Stop(const base::Context& ctx) override;

 private:
  // Shared with the task, which may outlive the component when it overran.
  struct State {
    absl::Mutex mu;
    bool running ABSL_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<std::function<void(const base::Context&)>> run_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  base::CancelFunc cancel_;
  std::thread thread_;
};

// A part with no work of its own that holds something to release when it
// stops (the database pool).
class Resource final : public Component {
 public:
  Resource(std::string name, std::function<absl::Status(const base::Context&)> release)
      : Component(std::move(name)), release_(std::move(release)) {}
  absl::Status Start(const base::Context&) override { return absl::OkStatus(); }
  absl::Status Stop(const base::Context& ctx) override { return release_ ? release_(ctx) : absl::OkStatus(); }

 private:
  std::function<absl::Status(const base::Context&)> release_;
};

// The started components of an owner, in the order they were started.
class Components {
 public:
  Components() = default;
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;
  // Destroys the components last started first. A task that overran its
  // stop goes on, with what its loop captured; the rest is the owner's to keep.
  ~Components();

  // Starts `c` under `ctx` and keeps it; a component whose start failed is
  // not kept.
  absl::Status Start(const base::Context& ctx, std::unique_ptr<Component> c);
  // Stops every component kept, last started first, each by the deadline of
  // `ctx`, and gives the first failure. A stop that overran (Overran) ends it
  // with that error: the components before it are what the task still
  // running may use, so they stay as they are, and the owner must end the
  // process without destroying them.
  absl::Status Stop(const base::Context& ctx);

 private:
  std::vector<std::unique_ptr<Component>> started_;
};

}  // namespace frame
