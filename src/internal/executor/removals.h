// What tasks leave behind once their status is decided: used containers and
// workspaces, removed on a thread of this queue's own so that a task's status
// need not wait for a tree of many files to be unlinked. A queued workspace
// keeps its lock until its files are gone, and a queued container keeps the
// workspace label, so that a runner killed meanwhile leaves nothing that the
// crash clean-up (leftovers.h) would not find.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/context.h"
#include "common/base/mutex.h"
#include "internal/executor/container_engine.h"
#include "internal/executor/workspace.h"

namespace ombrel {

class Removals {
 public:
  // `engine` removes the containers.
  explicit Removals(std::shared_ptr<ContainerEngine> engine);
  // finish()es.
  ~Removals();
  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;

  // One thing to remove: a container (its ID; empty: none), which may still
  // carry the name `name` (empty: none the runner will ask for again), and
  // then a workspace (with its files folder and lock).
  struct Item {
    std::string containerId;
    std::string name;
    std::optional<Workspace> workspace;
  };
  // Queues the removal; once finish() has begun, removes at once instead.
  void add(Item item) EXCLUDES(mu_);
  // When a queued container still carries `name`, removes it now (its
  // workspace stays queued), so that the name is free for a create or a
  // rename; whether there was one. One being removed by the queue's thread
  // is waited for.
  bool freeName(std::string_view name) EXCLUDES(mu_);
  // Waits while more than `most` removals are queued or under way; false when
  // `ctx` ended first.
  bool awaitAtMost(const Context& ctx, std::size_t most) const EXCLUDES(mu_);
  // Removals queued or under way.
  std::size_t pending() const EXCLUDES(mu_);
  // Removes what is queued and waits for it; safe to call twice.
  void finish() EXCLUDES(threadMu_, mu_);

 private:
  void removeNow(Item& item);
  void run() EXCLUDES(mu_);

  const std::shared_ptr<ContainerEngine> engine_;
  mutable Mutex mu_;
  // Raised on every change of the queue and of the one under way.
  mutable CondVar changed_;
  std::list<Item> queued_ GUARDED_BY(mu_);  // a list: a workspace cannot be move-assigned
  // The name the queue's thread is removing a container of; empty: none.
  std::string underWay_ GUARDED_BY(mu_);
  std::size_t busy_ GUARDED_BY(mu_) = 0;  // removals taken off the queue, not yet done
  bool finishing_ GUARDED_BY(mu_) = false;
  Mutex threadMu_ ACQUIRED_BEFORE(mu_);
  std::thread thread_ GUARDED_BY(threadMu_);
};

}  // namespace ombrel
