/*
 * Drives the warm pool with a fake factory in place of real containers and checks how it fills,
 * hands out, replaces and discards sandboxes. What the factory makes stays in its live set until
 * it is discarded, so a test can compare that set with what was claimed. Refills run beside the
 * test's own thread; the tests therefore wait for conditions with a deadline, and close the
 * factory's gate when a refill must not finish. Log lines and gauges are read through the fixture.
 */
#include "internal/executor/warm_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/logger.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// An upper bound for one wait, not a delay: a wait ends as soon as its condition holds.
constexpr auto kBound = 10s;

Clock::time_point soon() { return Clock::now() + kBound; }

// Hands out numbered sandboxes and remembers which still exist. Makes can be
// held at a gate, failed per language, or made already past their age.
class FakeFactory : public SandboxFactory {
 public:
  // The attempt is counted before the wait at the gate, so awaitAttempts can return while the make
  // is still held there. A stop is looked at before a set failure, so a make cut short reports the
  // stop even for a language that is set to fail. Numbers run across languages: after python-1 the
  // next bash sandbox is bash-2.
  Result<WarmSandbox> make(const Context& ctx, const std::string& language) override {
    std::unique_lock lock(mu_);
    ++attempts_[language];
    changed_.notify_all();
    // Polled so that the pool's stop, which ends ctx, also opens the gate.
    while (!gateOpen_ && !ctx.isDone()) changed_.wait_for(lock, 5ms);
    if (ctx.isDone()) return fail("stopped while making");
    if (auto why = failing_.find(language); why != failing_.end()) return fail(why->second);
    // Braced initialisers run in the order written, so the increment for the id comes before the
    // name and the workspace read made_, and all three carry the same number.
    WarmSandbox s{.containerId = language + "-" + std::to_string(++made_),
                  .name = "sandbox-" + std::to_string(made_),
                  .workspace = "/ws/" + std::to_string(made_),
                  .createdAt = Clock::now() - (stale_ > 0 ? 10min : 0min)};
    // Used up only by makes that succeed; a stopped or failed one leaves the count as it is.
    if (stale_ > 0) --stale_;
    live_.insert(s.containerId);
    return s;
  }
  void discard(const WarmSandbox& s) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(live_.erase(s.containerId), 1u) << s.containerId << " discarded twice or never made";
    discarded_.push_back(s.containerId);
    changed_.notify_all();
  }

  void setGate(bool open) {
    std::lock_guard lock(mu_);
    gateOpen_ = open;
    changed_.notify_all();
  }
  void failFor(const std::string& language, const std::string& why) {
    std::lock_guard lock(mu_);
    // Applies to makes that pass the gate from now on. Nothing waits for a change of this map, so
    // there is no one to notify.
    failing_[language] = why;
  }
  // The next `n` sandboxes are made ten minutes old.
  void makeStale(int n) {
    std::lock_guard lock(mu_);
    stale_ = n;
  }
  bool awaitAttempts(const std::string& language, int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, soon(), [&] { return attempts_[language] >= n; });
  }
  bool awaitDiscarded(const std::string& id) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, soon(),
                               [&] { return std::find(discarded_.begin(), discarded_.end(), id) != discarded_.end(); });
  }
  int attempts(const std::string& language) {
    std::lock_guard lock(mu_);
    // A language that was never tried gets a fresh entry of 0 from operator[].
    return attempts_[language];
  }
  std::set<std::string> live() {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  std::mutex mu_;
  // Shared by the gate and by the waits for attempts and for discards. It is signalled with
  // notify_all, since notify_one could wake a waiter whose condition is not the one that changed.
  std::condition_variable changed_;
  bool gateOpen_ = true;
  int made_ = 0;
  int stale_ = 0;
  std::map<std::string, int> attempts_;
  std::map<std::string, std::string> failing_;
  std::set<std::string> live_;
  std::vector<std::string> discarded_;
};

class WarmPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines can come from the pool's side while the test reads them, hence the lock. The sink
    // holds `this`, so TearDown has to take it away before the fixture is gone.
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      logs_.push_back(line);
    });
  }
  void TearDown() override { setLogSink({}); }
  std::vector<std::string> logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }
  // The factory and the stats belong to the fixture, so they can still be read after the pool has
  // stopped or been destroyed.
  std::unique_ptr<WarmPool> pool(WarmCounts counts) {
    return std::make_unique<WarmPool>(std::move(counts), factory_, WarmPoolOptions{.stats = stats_});
  }
  std::int64_t gauge(const std::string& language) { return stats_->warmContainers(language).value(); }

  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<RunnerStats> stats_ = std::make_shared<RunnerStats>();
  std::mutex logMu_;
  std::vector<std::string> logs_;  // guarded by logMu_
};

TEST_F(WarmPoolTest, KeepsEachCountFilledAndAClaimWithNoneReadyGetsNothing) {
  auto p = pool({{"python", 2}, {"bash", 1}});
  EXPECT_EQ(gauge("python"), 0);  // shown before the first is ready
  p->start();
  ASSERT_TRUE(p->awaitReady("python", 2, soon()));
  ASSERT_TRUE(p->awaitReady("bash", 1, soon()));
  EXPECT_EQ(gauge("python"), 2);
  EXPECT_EQ(gauge("bash"), 1);
  EXPECT_EQ(factory_->live().size(), 3u);

  // Refills are held back: two claims empty the language, the third gets nothing at once.
  factory_->setGate(false);
  auto a = p->claim("python");
  auto b = p->claim("python");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->containerId, b->containerId);
  EXPECT_FALSE(p->claim("python"));
  EXPECT_FALSE(p->claim("go"));  // not kept at all
  EXPECT_EQ(gauge("python"), 0);
  EXPECT_EQ(p->ready("bash"), 1);

  factory_->setGate(true);
  ASSERT_TRUE(p->awaitReady("python", 2, soon()));
  auto c = p->claim("python");
  ASSERT_TRUE(c);
  EXPECT_NE(c->containerId, a->containerId);
  EXPECT_NE(c->containerId, b->containerId);
}

TEST_F(WarmPoolTest, ConcurrentClaimsNeverShareASandbox) {
  auto p = pool({{"python", 4}});
  p->start();
  // 4 threads with 25 claims each need 100 sandboxes from a pool that keeps 4 ready, so most of
  // them have to come from refills during the race.
  constexpr int kClaimers = 4;
  constexpr int kEach = 25;
  std::mutex mu;
  std::vector<std::string> claimed;
  std::vector<std::thread> claimers;
  claimers.reserve(kClaimers);
  for (int i = 0; i < kClaimers; ++i) {
    claimers.emplace_back([&] {
      for (int got = 0; got < kEach;) {
        // Waiting and claiming are two steps, and another thread may take the sandbox in between.
        // The claim then gives nothing, `got` stays as it is and the loop waits again. A thread
        // whose wait times out leaves early, and the check of the total after the joins reports
        // the shortfall.
        if (!p->awaitReady("python", 1, soon())) return;
        if (auto s = p->claim("python")) {
          std::lock_guard lock(mu);
          claimed.push_back(s->containerId);
          ++got;
        }
      }
    });
  }
  for (auto& t : claimers) t.join();
  ASSERT_EQ(claimed.size(), std::size_t{kClaimers} * kEach);
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), claimed.size());
  p->stop();
  // What was claimed is the claimers' to discard; the pool left only that.
  EXPECT_EQ(factory_->live(), std::set<std::string>(claimed.begin(), claimed.end()));
}

TEST_F(WarmPoolTest, ASandboxPastItsAgeIsReplacedAndNeverClaimed) {
  // Set before the start so that the very first make, python-1, is the old one; its replacement is
  // made fresh.
  factory_->makeStale(1);
  auto p = pool({{"python", 1}});
  p->start();
  ASSERT_TRUE(factory_->awaitDiscarded("python-1"));
  ASSERT_TRUE(p->awaitReady("python", 1, soon()));
  auto s = p->claim("python");
  ASSERT_TRUE(s);
  EXPECT_NE(s->containerId, "python-1");
}

TEST_F(WarmPoolTest, AFailedMakeDisablesItsLanguageWithOneWarning) {
  factory_->failFor("bash", "the image has no sleep to wait with");
  auto p = pool({{"bash", 2}, {"python", 1}});
  p->start();
  ASSERT_TRUE(factory_->awaitAttempts("bash", 1));
  ASSERT_TRUE(p->awaitReady("python", 1, soon()));
  // A claim and its refill later, bash is still not tried again.
  ASSERT_TRUE(p->claim("python"));
  // The first attempt filled the pool, the second is the refill after the claim. Once that is
  // ready, the pool has worked on since the failure, with bash still two short.
  ASSERT_TRUE(factory_->awaitAttempts("python", 2));
  ASSERT_TRUE(p->awaitReady("python", 1, soon()));
  EXPECT_FALSE(p->claim("bash"));
  EXPECT_EQ(factory_->attempts("bash"), 1);
  p->stop();
  const auto logs = this->logs();
  // One line in all, although two bash sandboxes were asked for.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with(
      "Warning: no warm containers for bash: the image has no sleep to wait with; its tasks run cold\n"))
      << logs[0];
}

TEST_F(WarmPoolTest, StopDiscardsEveryReadySandboxEndsAMakeAndIsSafeTwice) {
  auto p = pool({{"python", 2}, {"bash", 1}});
  p->start();
  ASSERT_TRUE(p->awaitReady("python", 2, soon()));
  ASSERT_TRUE(p->awaitReady("bash", 1, soon()));
  // The refill of this claim is held in the factory when the stop comes.
  factory_->setGate(false);
  auto claimed = p->claim("python");
  ASSERT_TRUE(claimed);
  // Attempts one and two filled the pool, so the third is the held refill. Without this wait the
  // stop could come before that make had begun.
  ASSERT_TRUE(factory_->awaitAttempts("python", 3));
  p->stop();
  // A claimed sandbox is its claimer's, so the stop leaves it alone; the other python sandbox and
  // the bash one have to be gone.
  EXPECT_EQ(factory_->live(), std::set<std::string>{claimed->containerId});
  EXPECT_EQ(gauge("python"), 0);
  EXPECT_EQ(gauge("bash"), 0);
  EXPECT_FALSE(p->claim("bash"));
  p->stop();
  p->start();  // a stopped pool stays stopped
  EXPECT_EQ(p->ready("bash"), 0);
  // The make cut short by the stop is no failure of the language.
  EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(WarmPoolTest, StopWithoutStartLeavesNothingToDo) {
  auto p = pool({{"python", 1}});
  // Must return although no make ever began, and the destruction after it must find nothing left
  // to stop.
  p->stop();
  p.reset();
  EXPECT_EQ(factory_->attempts("python"), 0);
}

}  // namespace
}  // namespace ombrel
