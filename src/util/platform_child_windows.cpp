// Contained children on Windows, which has no fork: the child is a new run of this program,
// started as "--contained-child=<name>" in a job object that holds its bounds, with two pipes for
// its standard input and output. The task's argument travels first on its input, after its
// length (8 bytes, little-endian).
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef ReplaceFile

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/platform.hpp"

namespace morv::util {
namespace {

constexpr std::string_view kChildFlag = "--contained-child=";

// How a child ends that aborts (libjq's failed assertions do): the system's code for a program
// that ends itself as fatal, named as a POSIX system names SIGABRT's ending.
constexpr DWORD kAborted = 0x40000015;  // STATUS_FATAL_APP_EXIT
// The exit code of a child this process kills.
constexpr UINT kKilled = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// What a new run of this program commits before its task begins (its image's data, the C
// runtime's heap, the stacks), allowed on top of the memory bound. A suspended child has
// committed almost nothing yet, and this process's own use is no measure: it may hold the very
// document the child will get. The program commits a few MiB at that point.
constexpr size_t kStartCommit = size_t{64} << 20;

// 100-nanosecond ticks, the unit of a job's time limits and of a process's times.
constexpr long long kTicksPerSecond = 10'000'000;

HANDLE asHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t fromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

void closeHandle(intptr_t& h) {
  if (h != -1 && h != 0) ::CloseHandle(asHandle(h));
  h = -1;
}

// A handle owned until it is given away.
class Owned {
public:
  Owned() = default;
  explicit Owned(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  intptr_t release() { return fromHandle(std::exchange(h_, nullptr)); }

private:
  HANDLE h_ = nullptr;
};

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const auto size = static_cast<int>(std::min<size_t>(utf8.size(), INT_MAX));
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const auto size = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's words for an error code, without the full stop and line end it puts after them.
std::string systemMessage(DWORD code) {
  wchar_t buf[512];
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       buf, static_cast<DWORD>(std::size(buf)), nullptr);
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return fmt::format("error {}", code);
  return narrow(text);
}

Error startError(DWORD code) {
  return Errorf("could not start a process for it: {}", systemMessage(code));
}

// This process's environment block less the variables named in `names` (whose case, as the
// system's own look-ups, does not matter).
std::wstring environmentWithout(const std::vector<std::string>& names) {
  std::vector<std::wstring> dropped;
  dropped.reserve(names.size());
  for (const std::string& name : names) dropped.push_back(wide(name));
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW(); env != nullptr) {
    for (const wchar_t* p = env; *p != L'\0';) {
      const std::wstring_view entry(p);
      p += entry.size() + 1;
      // A name may begin with '=': the current directory of each drive is kept as "=C:=C:\...".
      const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      const bool drop = std::any_of(dropped.begin(), dropped.end(), [&](const std::wstring& d) {
        return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), d.data(),
                                      static_cast<int>(d.size()), TRUE) == CSTR_EQUAL;
      });
      if (!drop) block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(env);
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The processor time the child gets: `wanted`, or a lower per-process limit of the job that
// holds this process (nested jobs keep the lowest).
std::chrono::seconds effectiveCpu(std::chrono::seconds wanted) {
  JOBOBJECT_BASIC_LIMIT_INFORMATION own{};
  if (::QueryInformationJobObject(nullptr, JobObjectBasicLimitInformation, &own, sizeof own,
                                  nullptr) &&
      (own.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_TIME) != 0) {
    const std::chrono::seconds limit(own.PerProcessUserTimeLimit.QuadPart / kTicksPerSecond);
    if (limit < wanted) return limit;
  }
  return wanted;
}

// A job that bounds each of its processes by `bounds`, kills them when an exception goes
// unhandled (no error report, no dialog) and kills them all when its last handle is closed:
// when this process ends, however it ends.
HANDLE boundingJob(const ChildBounds& bounds) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
      JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_PROCESS_TIME;
  limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
      static_cast<LONGLONG>(bounds.cpu.count()) * kTicksPerSecond;
  limits.ProcessMemoryLimit = bounds.memory > std::numeric_limits<size_t>::max() - kStartCommit
                                  ? std::numeric_limits<size_t>::max()
                                  : bounds.memory + kStartCommit;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(job);
    ::SetLastError(e);
    return nullptr;
  }
  return job;
}

extern "C" void abortChild(int /*sig*/) { ::TerminateProcess(::GetCurrentProcess(), kAborted); }

// Reads exactly `size` bytes; false when the input ends first.
bool readAll(ChildChannel& channel, char* data, size_t size) {
  while (size > 0) {
    const size_t n = channel.Read(data, size);
    if (n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

std::optional<int> ChildMain(const std::vector<std::string>& args,
                             const std::vector<ChildTask>& tasks) {
  if (args.empty() || !args[0].starts_with(kChildFlag)) return std::nullopt;
  const std::string_view name = std::string_view(args[0]).substr(kChildFlag.size());
  const auto task =
      std::find_if(tasks.begin(), tasks.end(), [&](const ChildTask& t) { return name == t.name; });
  if (task == tasks.end()) return 127;
  // A fault shows no dialog and ends the process with its exception code; an abort ends it with
  // a code of its own rather than the C runtime's status 3, which a task may return.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  (void)std::signal(SIGABRT, abortChild);

  // The channel is standard input and output. Output is then pointed nowhere, for the C runtime
  // and the system alike, so that only the channel reaches the parent.
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE),
                         ::GetCurrentProcess(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return 127;
  }
  if (const int nul = ::_open("NUL", _O_WRONLY | _O_BINARY); nul >= 0) {
    (void)::_dup2(nul, 1);
    (void)::_close(nul);
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
  }
  ChildChannel channel(fromHandle(in), fromHandle(out));

  unsigned char prefix[8];
  if (!readAll(channel, reinterpret_cast<char*>(prefix), sizeof prefix)) return 127;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | prefix[i];
  if (size > std::numeric_limits<size_t>::max()) return 127;
  std::string argument(static_cast<size_t>(size), '\0');
  if (!readAll(channel, argument.data(), argument.size())) return 127;
  return task->body(channel, argument);
}

size_t ChildChannel::Read(char* data, size_t size) {
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
  // A pipe whose writer is gone fails with ERROR_BROKEN_PIPE: the end of the input.
  if (!::ReadFile(asHandle(in_), data, want, &n, nullptr)) return 0;
  return n;
}

bool ChildChannel::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), size_t{1} << 30));
    if (!::WriteFile(asHandle(out_), bytes.data(), chunk, &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

Result<ContainedChild> ContainedChild::Start(const ChildBounds& bounds, const ChildTask& task,
                                             std::string_view argument) {
  // Every handle is made inheritable, and the child is given exactly its three; our ends are
  // then taken back, so that no other program this process starts holds them.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Owned childIn;
  Owned ourIn;
  Owned ourOut;
  Owned childOut;
  if (!::CreatePipe(childIn.out(), ourIn.out(), &inheritable, 0) ||
      !::CreatePipe(ourOut.out(), childOut.out(), &inheritable, 0) ||
      !::SetHandleInformation(ourIn.get(), HANDLE_FLAG_INHERIT, 0) ||
      !::SetHandleInformation(ourOut.get(), HANDLE_FLAG_INHERIT, 0)) {
    return startError(::GetLastError());
  }
  Owned nul(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                          OPEN_EXISTING, 0, nullptr));
  if (nul.get() == nullptr) return startError(::GetLastError());
  Owned job(boundingJob(bounds));
  if (job.get() == nullptr) return startError(::GetLastError());

  const std::wstring exe = wide(ProgramPath());
  if (exe.empty()) return startError(::GetLastError());
  std::wstring commandLine = L"\"" + exe + L"\" " + wide(kChildFlag) + wide(task.name);
  std::wstring environment = environmentWithout(bounds.unsetEnv);

  std::array<HANDLE, 3> inherited{childIn.get(), childOut.get(), nul.get()};
  SIZE_T listSize = 0;
  (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listBuf(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return startError(::GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childIn.get();
  startup.StartupInfo.hStdOutput = childOut.get();
  startup.StartupInfo.hStdError = nul.get();
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that it never runs unbounded.
  const bool created =
      ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  sizeof(HANDLE) * inherited.size(), nullptr, nullptr) &&
      ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                           EXTENDED_STARTUPINFO_PRESENT,
                       environment.data(), nullptr, &startup.StartupInfo, &info);
  DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  if (!created) return startError(error);
  Owned process(info.hProcess);
  Owned thread(info.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    error = ::GetLastError();
    ::TerminateProcess(process.get(), kKilled);
    ::WaitForSingleObject(process.get(), INFINITE);
    return startError(error);
  }
  ::ResumeThread(thread.get());

  ContainedChild child;
  child.process_ = process.release();
  child.job_ = job.release();
  child.in_ = ourIn.release();
  child.out_ = ourOut.release();
  child.cpu_ = effectiveCpu(bounds.cpu);
  // A child that ends before it has read this stops reading; how it ended says why.
  std::string prefix(8, '\0');
  auto size = static_cast<uint64_t>(argument.size());
  for (char& c : prefix) {
    c = static_cast<char>(size & 0xFF);
    size >>= 8;
  }
  if (child.Send(prefix)) (void)child.Send(argument);
  return child;
}

ContainedChild::ContainedChild(ContainedChild&& other) noexcept
    : process_(std::exchange(other.process_, -1)), job_(std::exchange(other.job_, -1)),
      in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, -1)), cpu_(other.cpu_) {}

ContainedChild& ContainedChild::operator=(ContainedChild&& other) noexcept {
  if (this != &other) {
    release();
    process_ = std::exchange(other.process_, -1);
    job_ = std::exchange(other.job_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    cpu_ = other.cpu_;
  }
  return *this;
}

ContainedChild::~ContainedChild() { release(); }

void ContainedChild::release() {
  if (process_ != -1) (void)Wait(true);
  closeHandle(in_);
  closeHandle(out_);
  closeHandle(job_);
}

bool ContainedChild::Send(std::string_view bytes) {
  if (in_ == -1) return false;
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), size_t{1} << 30));
    if (!::WriteFile(asHandle(in_), bytes.data(), chunk, &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

void ContainedChild::CloseInput() { closeHandle(in_); }

Result<size_t> ContainedChild::Receive(char* data, size_t size, std::chrono::milliseconds timeout) {
  const HANDLE out = asHandle(out_);
  auto want = static_cast<DWORD>(std::min<size_t>(size, MAXDWORD));
  if (timeout.count() >= 0) {
    // An anonymous pipe cannot be waited on, nor read with a timeout: it is looked at, at
    // growing intervals, until it holds something or ends. Only the wait for a compile has a
    // timeout, and it is over in one or two looks; everything else reads without one, below.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    DWORD pause = 1;
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(out, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) return size_t{0};
        return Errorf("reading from it: {}", systemMessage(e));
      }
      if (available > 0) {
        want = std::min(want, available);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return Errorf("it gave no sign of life in {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      }
      ::Sleep(pause);
      pause = std::min<DWORD>(pause * 2, 16);
    }
  }
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(out, data, want, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) return size_t{0};
      return Errorf("reading from it: {}", systemMessage(e));
    }
    // The end of a pipe is ERROR_BROKEN_PIPE; nothing read is not the end.
    if (n > 0 || want == 0) return size_t{n};
  }
}

ChildEnding ContainedChild::Wait(bool kill) {
  ChildEnding ending;
  ending.cpu = cpu_;
  if (process_ == -1) return ending;
  const HANDLE process = asHandle(process_);
  if (kill) (void)::TerminateJobObject(asHandle(job_), kKilled);
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  const bool known = ::GetExitCodeProcess(process, &code) != 0;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  long long userTicks = 0;
  if (::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    userTicks = static_cast<long long>((uint64_t{user.dwHighDateTime} << 32) | user.dwLowDateTime);
  }
  closeHandle(process_);
  if (!known) {
    ending.signal = "unknown";
  } else if (kill) {
    ending.signal = "Killed";
  } else if (userTicks >= cpu_.count() * kTicksPerSecond) {
    // The job ends a process whose user time passes its limit, at its next look; a child that
    // has used it all was ended for that.
    ending.outOfTime = true;
  } else if (code == kAborted) {
    ending.signal = "Aborted";
  } else if ((code & 0xF0000000U) == 0xC0000000U) {
    // The code of an exception that went unhandled (0xC0000005: an access violation).
    ending.signal = fmt::format("exception 0x{:08X}", code);
  } else {
    ending.exited = true;
    ending.status = static_cast<int>(code);
  }
  return ending;
}

}  // namespace morv::util
