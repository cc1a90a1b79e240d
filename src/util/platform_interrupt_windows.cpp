// Interrupts on Windows: Ctrl-C, Ctrl-Break and the console closing. The system runs a console
// control routine on a thread it starts for each event, so the watch needs no thread of its own.

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef ReplaceFile

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "util/platform.hpp"

namespace morv::util {
namespace {

// Once the routine returns from the console's closing, the system ends the process at once, and
// it does so after about five seconds whatever the routine does. Waiting here gives the program
// that moment to end its request and say so, as it does after Ctrl-C; when it exits first, the
// wait ends with it.
constexpr DWORD kCloseWaitMillis = 4000;

std::atomic<InterruptHandler> gHandler{nullptr};

// The live watch's callback. The routine holds the lock while the callback runs, so that a watch
// that ends waits for a call under way.
std::mutex gWatchMu;
const std::function<void()>* gWatch = nullptr;

bool takeCareOf() {
  {
    std::lock_guard lock(gWatchMu);
    if (gWatch != nullptr) {
      (*gWatch)();
      return true;
    }
  }
  const InterruptHandler handler = gHandler.load();
  return handler != nullptr && handler();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // FALSE passes the event on to the system's own routine, which ends the process.
  if (!takeCareOf()) return FALSE;
  if (event == CTRL_CLOSE_EVENT) ::Sleep(kCloseWaitMillis);
  return TRUE;
}

// Registered once for the rest of the process; without a handler or a watch it passes every
// event on.
bool registerRoutine() {
  static const bool registered = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  return registered;
}

}  // namespace

void SetInterruptHandler(InterruptHandler handler) {
  gHandler.store(handler);
  if (handler != nullptr) (void)registerRoutine();
}

struct InterruptWatch::State {
  std::function<void()> onInterrupt;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) {
  if (!registerRoutine()) return;
  state_ = std::make_unique<State>(State{std::move(onInterrupt)});
  std::lock_guard lock(gWatchMu);
  gWatch = &state_->onInterrupt;
}

InterruptWatch::~InterruptWatch() {
  if (!state_) return;
  std::lock_guard lock(gWatchMu);
  gWatch = nullptr;
}

bool InterruptWatch::Installed() const { return state_ != nullptr; }

}  // namespace morv::util
