// The bounded queue from the receive loop to the workers.
#include "common/runner/task_queue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

CommandRequest request(const std::string& id) { return CommandRequest{.CommandID = id, .Command = "cmd"}; }

TEST(TaskQueue, BoundedOffersAndClose) {
  TaskQueue q(2);
  EXPECT_TRUE(q.offer(request("a")));
  EXPECT_TRUE(q.offer(request("b")));
  EXPECT_FALSE(q.offer(request("c")));  // full: refused at once
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.take()->CommandID, "a");
  EXPECT_TRUE(q.offer(request("d")));
  q.close();
  EXPECT_FALSE(q.offer(request("e")));
  // Closing refuses new offers but keeps what was already accepted, so b and d still come out in
  // order before take() answers empty.
  EXPECT_EQ(q.take()->CommandID, "b");
  EXPECT_EQ(q.take()->CommandID, "d");
  EXPECT_FALSE(q.take().has_value());
}

TEST(TaskQueue, CloseWakesWaitingTakers) {
  TaskQueue q(1);
  std::atomic<int> ended = 0;
  std::vector<std::jthread> takers;
  for (int i = 0; i < 3; ++i)
    takers.emplace_back([&] {
      if (!q.take()) ++ended;
    });
  // A taker may reach take() before or after this call. Both orders must end in an empty answer,
  // so the test needs no pause to let the threads block first.
  q.close();
  takers.clear();  // joins
  EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace ombrel
