#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morv::util {

// A fixed set of threads, started as work arrives, running queued jobs in order. A thread that
// runs out of work watches the queue for a short while before it sleeps: waking a sleeping
// thread on another processor costs more than most of a call, and a peer that waits for each
// answer sends its next call right after.
class WorkerPool {
public:
  explicit WorkerPool(size_t size) : size_(size) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `job`; it runs on one of at most `size` threads, or here when no thread can start.
  void Submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // Watching threads take the first jobs, sleeping ones the next; any beyond them wants a
    // thread of its own.
    if (queue_.size() > watching_ + sleeping_ && threads_.size() < size_) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        // No new thread: the others take the job, or this one when there are none.
        if (threads_.empty()) {
          std::function<void()> inline_ = std::move(queue_.back());
          queue_.pop_back();
          queued_.store(queue_.size(), std::memory_order_release);
          lock.unlock();
          inline_();
          return;
        }
      }
    }
    const bool wake = queue_.size() > watching_;
    lock.unlock();
    if (wake) cv_.notify_one();
  }

  /// No job queued or running.
  bool Idle() {
    std::lock_guard lock(mu_);
    return queue_.empty() && busy_ == 0;
  }

  /// Runs what is queued to its end and joins every thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

private:
  static constexpr std::chrono::microseconds kWatch{200};

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
        ++busy_;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        --busy_;
        continue;
      }
      if (stopping_) return;
      ++watching_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatch;
      while (queued_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --watching_;
      if (!queue_.empty() || stopping_) continue;
      ++sleeping_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --sleeping_;
    }
  }

  const size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<size_t> queued_{0};  // queue_.size(), for watching threads to read without the lock
  std::vector<std::thread> threads_;
  size_t watching_ = 0;
  size_t sleeping_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace morv::util
