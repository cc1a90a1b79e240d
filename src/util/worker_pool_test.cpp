/*
 * Checks a worker pool's job order, its cap on concurrent jobs and its draining stop, reading
 * results only after Stop has joined the threads.
 */
#include "util/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morv::util {
namespace {

TEST(WorkerPool, OneThreadRunsJobsInTheOrderSubmitted) {
  std::mutex mu;
  std::vector<int> order;
  WorkerPool pool(1);
  for (int i = 0; i < 50; ++i) {
    pool.Submit([&mu, &order, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  pool.Stop();
  ASSERT_EQ(order.size(), 50u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(pool.Idle());
}

TEST(WorkerPool, NeverMoreJobsAtOnceThanThreadsAndStopFinishesTheQueue) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  WorkerPool pool(3);
  for (int i = 0; i < 24; ++i) {
    pool.Submit([&] {
      const int now = ++running;
      int seen = most.load();
      // A failed exchange reloads seen, so a job with now at 3 retries over 2 but ends once
      // another has stored 3.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Keeps the job running long enough for others to overlap it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
    });
  }
  pool.Stop();
  EXPECT_EQ(done.load(), 24);
  // Overlap depends on scheduling, so only a peak of one is certain.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 3);
  EXPECT_TRUE(pool.Idle());
}

}  // namespace
}  // namespace morv::util
