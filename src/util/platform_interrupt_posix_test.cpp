// Interrupts as signals: raised in this process, they reach the watch's thread or the handler,
// and every disposition is put back afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/platform.hpp"

namespace morv::util {
namespace {

std::atomic<int> gHandled{0};
// The handler's answer: true makes the dispatcher return, false makes it restore the default
// action and raise the signal again.
std::atomic<bool> gTakesCare{true};

bool countingHandler() {
  gHandled.fetch_add(1);
  return gTakesCare.load();
}

using SignalHandler = void (*)(int);

// With a null new action, sigaction only reports the current disposition and changes nothing.
SignalHandler handlerOf(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

class InterruptSignals : public ::testing::Test {
protected:
  void SetUp() override {
    gHandled = 0;
    gTakesCare = true;
  }
  void TearDown() override { SetInterruptHandler(nullptr); }
};

TEST_F(InterruptSignals, HandlerTakesCareOrLetsTheSignalEndTheProcess) {
  SetInterruptHandler(countingHandler);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    gHandled = 0;
    // raise returns only after the handler has run on this thread, so the count needs no wait.
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(gHandled.load(), 1);
  }

  // The child runs this test again from its start, so it installs the handler itself before the
  // statement below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gTakesCare = false;
        (void)::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");

  SetInterruptHandler(nullptr);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
}

TEST_F(InterruptSignals, WatchCallsBackOnItsOwnThreadAndPutsEverythingBack) {
  SetInterruptHandler(countingHandler);
  // Read after the handler is set, so a watch that restored SIG_DFL instead would fail the
  // comparison below.
  const auto intBefore = handlerOf(SIGINT);
  const auto termBefore = handlerOf(SIGTERM);
  const auto pipeBefore = handlerOf(SIGPIPE);

  // Declared outside the watch's block: its destructor joins the thread that uses them.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::thread::id caller;
  {
    InterruptWatch watch([&] {
      std::lock_guard lock(mu);
      ++calls;
      caller = std::this_thread::get_id();
      cv.notify_all();
    });
    ASSERT_TRUE(watch.Installed());
    EXPECT_EQ(handlerOf(SIGPIPE), SIG_IGN);
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(sig);
      std::unique_lock lock(mu);
      // Waiting for each call before the next raise keeps two signals out of one batch: want is 1,
      // then 2.
      const int want = calls + 1;
      lock.unlock();
      ASSERT_EQ(::raise(sig), 0);
      lock.lock();
      // A bound for a broken watch only; the callback comes within microseconds.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == want; }));
      EXPECT_NE(caller, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(gHandled.load(), 0);  // the watch took them instead of the handler
  EXPECT_EQ(handlerOf(SIGINT), intBefore);
  EXPECT_EQ(handlerOf(SIGTERM), termBefore);
  EXPECT_EQ(handlerOf(SIGPIPE), pipeBefore);

  // The handler has the signal again: gHandled goes from 0 to 1 and calls stays 2.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(gHandled.load(), 1);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace morv::util
