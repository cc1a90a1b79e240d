#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "util/platform.hpp"

namespace morv::util {
namespace {

// Everything its input holds, then the argument and the input, then whether PATH is set.
int echo(ChildChannel& channel, std::string_view argument) {
  std::string input;
  char buf[4096];
  for (size_t n = 0; (n = channel.Read(buf, sizeof buf)) > 0;) input.append(buf, n);
  const bool path = std::getenv("PATH") != nullptr;
  if (!channel.Write(argument) || !channel.Write(input) || !channel.Write(path ? "+" : "-")) {
    return 1;
  }
  return 7;
}

[[noreturn]] int aborts(ChildChannel& /*channel*/, std::string_view /*argument*/) { std::abort(); }

// One byte for each MiB it could allocate, up to 64 GiB; then the end. The memory is never
// touched: only the bound, not the machine, is meant to stop it.
int allocates(ChildChannel& channel, std::string_view /*argument*/) {
  std::vector<std::unique_ptr<char[]>> held;
  held.reserve(size_t{64} * 1024);
  while (held.size() < held.capacity()) {
    held.emplace_back(new (std::nothrow) char[size_t{1} << 20]);
    if (held.back() == nullptr) return 0;
    if (!channel.Write("m")) return 1;
  }
  return 0;
}

int silent(ChildChannel& channel, std::string_view /*argument*/) {
  char buf[64];
  while (channel.Read(buf, sizeof buf) > 0) {
  }
  return 0;
}

const ChildTask kEcho{"echo", echo};
const ChildTask kAborts{"aborts", aborts};
const ChildTask kAllocates{"allocates", allocates};
const ChildTask kSilent{"silent", silent};

// Everything the child wrote, up to the end of its output.
std::string receiveAll(ContainedChild& child) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = child.Receive(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error().Message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The argument and the input reach the child byte for byte, NUL bytes and all, however long;
// the environment lacks what was left out; the child's status comes back.
TEST(ContainedChild, CarriesItsArgumentInputAndStatus) {
  std::string argument(size_t{1} << 20, 'a');
  for (size_t i = 0; i < argument.size(); i += 4093) argument[i] = static_cast<char>(i % 256);
  argument.insert(0, std::string("\0--contained-child=x\0", 21));
  const std::string input("in\0put", 6);
  ChildBounds bounds;
  bounds.unsetEnv = {"PATH"};
  Result<ContainedChild> child = ContainedChild::Start(bounds, kEcho, argument);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(child->Send(input));
  child->CloseInput();
  const std::string out = receiveAll(*child);
  EXPECT_EQ(out.size(), argument.size() + input.size() + 1);
  EXPECT_TRUE(out == argument + input + "-");
  const ChildEnding ending = child->Wait();
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 7);
  EXPECT_EQ(ending.signal, "");
}

// An abort is named as such, whatever the system's own way of ending such a program is.
TEST(ContainedChild, NamesAnAbort) {
  Result<ContainedChild> child = ContainedChild::Start(ChildBounds{}, kAborts, "");
  ASSERT_TRUE(child) << child.error().Message();
  child->CloseInput();
  EXPECT_EQ(receiveAll(*child), "");
  const ChildEnding ending = child->Wait();
  EXPECT_FALSE(ending.exited);
  EXPECT_FALSE(ending.outOfTime);
  EXPECT_EQ(ending.signal, "Aborted");
}

// Allocations fail once the memory bound is reached, in the child alone.
TEST(ContainedChild, StopsAtItsMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator reserves its address space up front, where an "
                  "address-space bound cannot reach it";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's allocator reserves its address space up front, where an "
                  "address-space bound cannot reach it";
#endif
#endif
  if (test::UnderWine()) GTEST_SKIP() << "Wine does not enforce a job's memory limit";
  ChildBounds bounds;
  bounds.memory = size_t{64} << 20;
  Result<ContainedChild> child = ContainedChild::Start(bounds, kAllocates, "");
  ASSERT_TRUE(child) << child.error().Message();
  child->CloseInput();
  const size_t mebibytes = receiveAll(*child).size();
  const ChildEnding ending = child->Wait();
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  // The bound, and what the program held when the child started (on some systems a fixed
  // allowance for it), less the heap's own bookkeeping.
  EXPECT_GT(mebibytes, 0U);
  EXPECT_LT(mebibytes, 256U);
}

// A child that writes nothing is given up on after the timeout, and killed.
TEST(ContainedChild, GivesUpOnASilentChild) {
  Result<ContainedChild> child = ContainedChild::Start(ChildBounds{}, kSilent, "");
  ASSERT_TRUE(child) << child.error().Message();
  char buf[16];
  Result<size_t> n = child->Receive(buf, sizeof buf, std::chrono::milliseconds(1000));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "it gave no sign of life in 1 s");
  const ChildEnding ending = child->Wait(true);
  EXPECT_FALSE(ending.exited);
  EXPECT_NE(ending.signal, "");
}

}  // namespace

// The unit tests' contained tasks (see tests/unit_main.cpp).
std::vector<ChildTask> TestChildTasks() { return {kEcho, kAborts, kAllocates, kSilent}; }

}  // namespace morv::util
