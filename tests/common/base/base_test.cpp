/*
 * Exercises the small base helpers together: text and number formatting, path cleaning, UUIDs,
 * cancellable contexts and events. The text, path and UUID parsing tests feed fixed inputs and
 * compare exact results. The context and event tests run real timers and threads, with generous
 * upper bounds on waits that should succeed, so a fault fails the test instead of hanging it. The
 * fork test passes an ID back through a pipe to compare the two processes.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "common/base/context.h"
#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/base/uuid.h"

using namespace ombrel;
using namespace std::chrono_literals;

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"héllo", "\"héllo\""},
      {"\u00a0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Plain digits reach from 0.0001 up to below 1000000; outside that the exponent form starts, with
// at least two exponent digits. The sum 0.1 + 0.2 keeps all 17 digits because fewer would read
// back as a different double.
TEST(Text, NumberForms) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {3, "3"},          {-42, "-42"},         {100000, "100000"},  {0.25, "0.25"},
      {0.0001, "0.0001"}, {1000000, "1e+06"},  {1234567, "1.234567e+06"},
      {0.00001, "1e-05"}, {1.5, "1.5"},        {2.25, "2.25"},      {0, "0"},
      {1e21, "1e+21"},   {123456.5, "123456.5"}, {1e100, "1e+100"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << c.in;
}

TEST(Text, DurationForms) {
  using std::chrono::milliseconds;
  EXPECT_EQ(formatDuration(milliseconds(300000)), "5m0s");
  EXPECT_EQ(formatDuration(std::chrono::hours(1)), "1h0m0s");
  // Hours are the largest unit: seven days stay 168h, and zero minutes and seconds are still
  // written after them.
  EXPECT_EQ(formatDuration(milliseconds(604800000)), "168h0m0s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(milliseconds(500)), "500ms");
  // 61001 ms is one minute plus 1001 ms, and the rest is written as fractional seconds.
  EXPECT_EQ(formatDuration(milliseconds(61001)), "1m1.001s");
  EXPECT_EQ(formatDuration(std::chrono::nanoseconds(0)), "0s");
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
  // Trimming covers Unicode spaces too: U+00A0 and U+3000 take several bytes each in UTF-8.
  EXPECT_EQ(trimSpace("\u00a0x\u3000"), "x");
  EXPECT_TRUE(isBlank(" \r\n"));
  EXPECT_EQ(unicodeLower("PyTHON ÄÖ"), "python äö");
}

TEST(Paths, CleanJoinRel) {
  EXPECT_EQ(cleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(cleanPath("../x"), "../x");
  // Nothing lies above the root, so ".." vanishes there, while a relative path has to keep its
  // leading "..".
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(joinPath("/home/u", "a/../b"), "/home/u/b");
  EXPECT_EQ(baseName("/a/b/c.zip"), "c.zip");
  EXPECT_EQ(*relPath("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(*relPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*relPath("/a/b", "/a/b"), ".");
}

TEST(Uuid, AcceptedForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string s : {canonical, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
                        "urn:uuid:" + canonical, "URN:UUID:" + canonical, "{" + canonical + "}",
                        "(" + canonical + ")", std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    auto r = parseUUID(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(formatUUID(*r), canonical) << s;
  }
  // Two of these have an accepted length and fail on content alone: 36 characters with an x where
  // a hyphen belongs, and 32 characters ending in g.
  for (std::string s : {std::string(""), std::string("not-a-uuid"), "urn:uuix:" + canonical,
                        std::string("6ba7b810x9dad-11d1-80b4-00c04fd430c8"),
                        std::string("6ba7b8109dad11d180b400c04fd430cg")})
    EXPECT_FALSE(isValidUUID(s)) << s;
  EXPECT_EQ(parseUUID("abc").error().message(), "invalid UUID length: 3");
}

TEST(Uuid, NewIsVersion4AndDistinct) {
  // Enough IDs to run through several refills of the per-thread random bytes.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version.
    EXPECT_EQ(id[14], '4');
    // The variant's top two bits are 10, which leaves only 8, 9, a or b as the digit.
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    EXPECT_TRUE(isValidUUID(id));
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

// A forked child must not repeat the IDs its parent is about to hand out.
TEST(Uuid, ForkedChildDrawsItsOwnBytes) {
  newUUID();  // the parent's buffer now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto id = newUUID();
    // _exit skips the exit handlers and stdio flushing inherited from the parent, so the child
    // cannot print the test output again.
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing gives end of file on the
  // read below instead of blocking it.
  close(fds[1]);
  std::string child(36, '\0');
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 36);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Had both processes drawn from the same copied buffer, this ID would equal the child's.
  EXPECT_NE(newUUID(), child);
}

TEST(ContextTest, CancelPropagatesToChildren) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_FALSE(child.isDone());
  EXPECT_FALSE(child.err().has_value());
  cancelParent();
  EXPECT_TRUE(child.done().waitFor(1s));
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_EQ(child.err()->kind(), Error::Kind::Canceled);
  cancelChild();  // a second cancel changes nothing
  EXPECT_EQ(child.err()->message(), "context canceled");
}

TEST(ContextTest, DeadlineEndsContextAndChildren) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = Context::withCancel(ctx);
  EXPECT_TRUE(child.done().waitFor(2s));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(child.deadlineExceeded());
  cancel();
  EXPECT_TRUE(ctx.deadlineExceeded());  // the first ending counts
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.isDone());
  EXPECT_TRUE(ctx.deadlineExceeded());
}

// A deadline days away must not hold the timer's memory once its context ends,
// whichever way it ends.
TEST(ContextTest, EndedContextsLeaveTheTimerAtOnce) {
  // Compared against a starting count, since other deadlines may already be pending in this
  // process.
  const auto before = pendingDeadlineCount();
  constexpr auto kFar = std::chrono::hours(24 * 7);
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), kFar);
    EXPECT_EQ(pendingDeadlineCount(), before + 1);
    cancel();
    EXPECT_EQ(pendingDeadlineCount(), before);
  }
  {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [ctx, cancel] = Context::withTimeout(parent, kFar);
    // The deadline belongs to the child, yet ending the parent has to remove it as well.
    cancelParent();
    EXPECT_TRUE(ctx.isDone());
    EXPECT_EQ(pendingDeadlineCount(), before);
  }
  { auto dropped = Context::withTimeout(Context::background(), kFar); }
  // Here no cancel was called: dropping the returned pair was enough to remove the deadline.
  EXPECT_EQ(pendingDeadlineCount(), before);
}

TEST(EventTest, WaitAnyReturnsFirstRaised) {
  Event a, b;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    b.set();
  });
  // The result is the index in the list, so b gives 1; a deadline that passes first gives -1.
  EXPECT_EQ(waitAny({&a, &b}), 1);
  EXPECT_EQ(waitAny({&a}, Clock::now() + 10ms), -1);
}

// Like std::stop_callback: once the callback object is gone, its function has
// finished, even when it was running on another thread, so it may use what its
// owner destroys next.
TEST(EventTest, CallbackDestructorWaitsForARunningCallback) {
  Event raised, entered, release;
  std::atomic<bool> finished = false;
  auto cb = std::make_unique<EventCallback>(raised, [&] {
    entered.set();
    // Bounded, so a failed assertion below cannot leave the raising thread stuck for good.
    release.waitFor(10s);
    finished = true;
  });
  std::jthread raiser([&] { raised.set(); });
  // The callback must be running before the owner drops it; dropped earlier, it might never run
  // and the test would prove nothing.
  ASSERT_TRUE(entered.waitFor(10s));
  std::atomic<bool> finishedWhenGone = false;
  std::jthread owner([&] {
    cb.reset();
    finishedWhenGone = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // room for a wrong early return
  release.set();
  // Joined by hand because finishedWhenGone is read next, before the jthread's destructor would
  // join.
  owner.join();
  EXPECT_TRUE(finishedWhenGone);
}

TEST(EventTest, CallbackMayDropItselfAndRunsAtOnceWhenAlreadyRaised) {
  Event raised;
  std::unique_ptr<EventCallback> self;
  int runs = 0;
  // The assignment is complete before the event is raised, so the callback finds itself in self
  // and can reset it.
  self = std::make_unique<EventCallback>(raised, [&] {
    ++runs;
    self.reset();  // on the raising thread: no wait, no deadlock
  });
  raised.set();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(self, nullptr);
  // The event stays raised, so the constructor itself runs the function and the count goes from 1
  // to 2.
  const EventCallback late(raised, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}
