// The platform layer on Windows: the process, files, the console and run-time libraries, through
// the wide (UTF-16) interfaces, so that every string in and out is UTF-8. Contained children and
// interrupts have files of their own.

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h names some functions of ours as macros of its own.
#undef ReplaceFile

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/core.h>

#include "util/file.hpp"
#include "util/platform.hpp"

namespace morv::util {
namespace {

// Converts in two passes: the first call, given no buffer, returns the length in UTF-16 units and
// the second fills a string of exactly that size. Empty input returns early because the API
// rejects a length of 0. No flags are set, so malformed UTF-8 becomes replacement characters; if
// the sizing call fails, the result is empty.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

// The reverse of wide, with the same two passes. The explicit length keeps a terminator out of the
// count, so a single "é" (one unit) gives a string of 2 bytes.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

// The system's own words for `code`, lower-cased at the start and without the final period and
// line end, like the C library's texts elsewhere.
std::string systemMessage(DWORD code) {
  // ALLOCATE_BUFFER makes the call allocate the text and store its address through the buffer
  // argument, hence the cast of &buf; that memory has to go back through LocalFree. IGNORE_INSERTS
  // leaves placeholders such as %1 alone, as there are no arguments to fill them.
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : "";
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Reached when the system has no text for the code and when trimming left nothing; either way
  // the number is still reported.
  if (text.empty()) return fmt::format("system error {}", code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The C library's number for the system errors that have one, so that messages read as they
// do on other systems; 0 for the rest.
int errnoOf(DWORD code) {
  // Several system codes fold into one errno, for example a sharing violation reads as EACCES. A
  // caller that has to tell them apart must test the DWORD before it is mapped, as
  // ReadFileIfExists does.
  switch (code) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return EACCES;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_DIRECTORY:
    return ENOTDIR;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_WRITE_PROTECT:
    return EROFS;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  case ERROR_BROKEN_PIPE:
  case ERROR_NO_DATA:
    return EPIPE;
  default:
    return 0;
  }
}

// The code is passed in, not fetched here, so that the caller picks it up before another system
// call can change it. A code with an errno gets the C library's wording through FileError, the
// rest the system's own text.
Error winError(std::string_view op, std::string_view path, DWORD code) {
  if (const int err = errnoOf(code); err != 0) return FileError(op, path, err);
  return Errorf("{} {}: {}", op, path, systemMessage(code));
}

// A handle closed when the object ends.
class Handle {
public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  [[nodiscard]] HANDLE Get() const { return h_; }
  // Takes ownership of h after closing the old handle. h must not be the handle already held,
  // which would be closed and then stored.
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  // Windows calls differ in what they return on failure, null or INVALID_HANDLE_VALUE, so both
  // count as empty.
  [[nodiscard]] bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // The member is emptied before CloseHandle runs, so a second Close or the destructor finds
  // nothing to do and reports success. Writers check the result because a failed close counts as a
  // failed write.
  bool Close() {
    if (!Valid()) return true;
    return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
  }

private:
  HANDLE h_;
};

// WriteFile takes a 32-bit count, so the content goes out in chunks of at most 1 GiB: 2.5 GiB
// needs calls of 1, 1 and 0.5 GiB. The view advances by what was really written, so a short write
// resumes where it stopped. The path serves the error message only.
Status writeAll(HANDLE h, std::string_view content, std::string_view path) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1U << 30U));
    DWORD written = 0;
    if (::WriteFile(h, content.data(), chunk, &written, nullptr) == 0) {
      return winError("write", path, ::GetLastError());
    }
    content.remove_prefix(written);
  }
  return Ok();
}

// A short name in the directory of `path`; CREATE_NEW settles collisions.
std::string siblingName(const std::string& path) {
  // The counter sets apart calls made in one process at the same clock reading; the seed and
  // process id set apart processes. The mask keeps 40 bits, which is exactly the ten hex digits in
  // the name.
  static std::atomic<unsigned> counter{0};
  static const uint64_t seed = std::random_device{}();
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t mixed =
      (seed ^ (now * 0x9E3779B97F4A7C15ULL) ^
       (static_cast<uint64_t>(::GetCurrentProcessId()) << 32U) ^ counter.fetch_add(1)) &
      0xFFFFFFFFFFULL;
  // The directory keeps its separator, so "a/b.txt" gives a name under "a/" and a bare name gives
  // one in the current directory. Staying in the same directory keeps the later rename on one
  // volume.
  const size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return fmt::format("{}.morv-{:010x}.tmp", dir, mixed);
}

// The current user's SID, for an access list naming the owner alone.
struct UserSid {
  // sid points into buffer, so it is valid only while this object, or the one it was moved to,
  // lives. A null sid means that the lookup failed.
  std::unique_ptr<std::byte[]> buffer;
  PSID sid = nullptr;
};

UserSid currentUser() {
  UserSid user;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return user;
  // From here on the token is closed on every return.
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The sizing call is expected to fail; only the size it leaves behind matters, and 0 means that
  // it gave none.
  if (size == 0) return user;
  user.buffer = std::make_unique<std::byte[]>(size);
  if (::GetTokenInformation(token, TokenUser, user.buffer.get(), size, &size) == 0) return user;
  user.sid = reinterpret_cast<TOKEN_USER*>(user.buffer.get())->User.Sid;
  return user;
}

// Security attributes whose access list grants the current user everything and nobody else
// anything, inheriting nothing from the directory.
class OwnerOnlySecurity {
public:
  OwnerOnlySecurity() {
    user_ = currentUser();
    if (user_.sid == nullptr) return;
    // ACCESS_ALLOWED_ACE already contains the first four bytes of the SID, so this sum is four
    // bytes more than the list needs.
    const DWORD aclSize =
        static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user_.sid));
    acl_ = std::make_unique<std::byte[]>(aclSize);
    auto* acl = reinterpret_cast<ACL*>(acl_.get());
    // The order counts: the list is initialised before its entry is added, and the descriptor
    // before its fields are set. The chain stops at the first failure and leaves ready_ false.
    // SE_DACL_PROTECTED is what keeps the directory's inheritable entries out.
    if (::InitializeAcl(acl, aclSize, ACL_REVISION) == 0 ||
        ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user_.sid) == 0 ||
        ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        ::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) == 0 ||
        ::SetSecurityDescriptorOwner(&sd_, user_.sid, FALSE) == 0 ||
        ::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == 0) {
      return;
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
    ready_ = true;
  }
  // sa_ points to sd_, which points into acl_ and user_. A copy would carry pointers into the old
  // object, so copying is ruled out, and moving with it.
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  ~OwnerOnlySecurity() = default;

  // Null makes CreateFileW apply the default access, so a caller that insists on owner-only access
  // has to ask Ready first. The pointer is good only while this object lives.
  [[nodiscard]] SECURITY_ATTRIBUTES* Get() { return ready_ ? &sa_ : nullptr; }
  [[nodiscard]] bool Ready() const { return ready_; }

private:
  UserSid user_;
  std::unique_ptr<std::byte[]> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ready_ = false;
};

HANDLE stdHandle(Stream stream) {
  switch (stream) {
  case Stream::kIn:
    return ::GetStdHandle(STD_INPUT_HANDLE);
  case Stream::kOut:
    return ::GetStdHandle(STD_OUTPUT_HANDLE);
  case Stream::kErr:
    break;
  }
  return ::GetStdHandle(STD_ERROR_HANDLE);
}

// GetConsoleMode succeeds only for a console, so a stream redirected to a file or a pipe yields
// false, as does a stream the process does not have.
bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// Whether standard error is a console that takes escape sequences; set by
// PrepareStandardStreams, and read lazily by a program that did not call it.
std::once_flag vtChecked;
// Written only inside the call_once below. StderrRedraws goes through the same call_once before
// reading it, which orders the write before the read without a lock.
bool vtOn = false;

void checkVirtualTerminal() {
  std::call_once(vtChecked, [] {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetConsoleMode(h, &mode) == 0) return;
    // A console already in this mode is left as it is. Otherwise the bit is added to the mode just
    // read, so the other settings survive; a console that refuses it leaves vtOn false.
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
        ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
      vtOn = true;
    }
  });
}

// Works like writeAll, but in chunks of at most 1 MiB and with a message that names a stream where
// the other names a path.
Status writeHandle(HANDLE h, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1U << 20U));
    DWORD written = 0;
    if (::WriteFile(h, bytes.data(), chunk, &written, nullptr) == 0) {
      // Taken first, since the calls that build the message could overwrite the thread's last
      // error.
      const DWORD code = ::GetLastError();
      const int err = errnoOf(code);
      return Errorf("writing {}: {}", what, err != 0 ? ErrnoText(err) : systemMessage(code));
    }
    bytes.remove_prefix(written);
  }
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The process

std::vector<std::string> CommandLine(int argc, char** argv) {
  // The narrow arguments are in the ANSI code page; the wide command line holds what was typed.
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  // If the wide line cannot be split, the narrow arguments are better than none. Both loops start
  // at 1, so the program's own name is left out either way.
  if (wargv == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < n; ++i) args.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

void PrepareStandardStreams() {
  // No line-end translation: what the program writes is what arrives.
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  // The output code page belongs to the console and not to one stream, so it is set if either
  // stream is a console and left alone when both are redirected.
  if (isConsole(::GetStdHandle(STD_OUTPUT_HANDLE)) || isConsole(::GetStdHandle(STD_ERROR_HANDLE))) {
    ::SetConsoleOutputCP(CP_UTF8);
  }
  checkVirtualTerminal();
}

std::optional<std::string> Env(const char* name) {
  const std::wstring key = wide(name);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD need = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  // A size of 0 does not by itself say that the variable is absent, so the last error decides. It
  // is cleared before the call because a stale "not found" would be misread here.
  if (need == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(need, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(key.c_str(), value.data(), need);
  // The needed size counts the terminator and the returned length does not: for "abc" need is 4
  // and got is 3, so this drops the trailing null.
  value.resize(std::min<DWORD>(got, need));
  return narrow(value);
}

// Unset and empty are treated alike, so a successful result is never an empty path.
Result<std::string> HomeDirectory() {
  std::string home = Env("USERPROFILE").value_or("");
  if (home.empty()) return Error("%USERPROFILE% is not defined");
  return home;
}

unsigned long ProcessId() { return ::GetCurrentProcessId(); }

std::string ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A length equal to the buffer's size means that the path was cut off, so the buffer doubles
    // and the call is repeated: 260, 520, 1040 and so on. A path that fits is strictly shorter,
    // because its terminator is not counted.
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Paths and files

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  // The char8_t view tells std::filesystem that the bytes are UTF-8; plain char would be read in
  // the ANSI code page on Windows.
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t maxBytes) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened; without it a directory
  // would fail here as access denied and never reach the EISDIR check below.
  Handle h(::CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) {
    const DWORD code = ::GetLastError();
    // Only these two codes mean "no such file". Everything else stays an error, so that a caller
    // cannot take an unreadable file for an absent one.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return winError("open", path, code);
  }
  // Turns away devices and pipes before any read, which could block on them.
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK) return Errorf("read {}: not a regular file", path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.Get(), &info) == 0) {
    return winError("stat", path, ::GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return FileError("read", path, EISDIR);
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32U) | info.nFileSizeLow;
  if (size > maxBytes) return FileTooLarge(path, maxBytes);

  std::string content;
  // The extra byte lets the loop meet the end of the file without growing the buffer. For 10 bytes
  // the buffer is 11: the first read brings 10, the second asks for 1 and gets 0.
  content.resize(static_cast<size_t>(size) + 1);
  size_t have = 0;
  for (;;) {
    // The buffer fills only if the file has grown since its size was taken. Growth stops at
    // maxBytes + 1, just enough to prove the limit was passed: with a limit of 100 and a reported
    // size of 50, the buffer goes from 51 to 101.
    if (have == content.size()) {
      if (have > maxBytes) return FileTooLarge(path, maxBytes);
      content.resize(std::min(maxBytes + 1, std::max<size_t>(have * 2, 4096)));
    }
    const DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - have, 1U << 30U));
    DWORD got = 0;
    if (::ReadFile(h.Get(), content.data() + have, want, &got, nullptr) == 0) {
      return winError("read", path, ::GetLastError());
    }
    if (got == 0) break;
    have += got;
  }
  if (have > maxBytes) return FileTooLarge(path, maxBytes);
  content.resize(have);
  return std::optional<std::string>(std::move(content));
}

Result<Replaced> ReplaceFile(const std::string& path, std::string_view content,
                             const ReplaceOptions& options) {
  // The file is written beside the old one and then takes its name in one step; a file holding
  // a secret gets an access list of its own that names its owner alone.
  OwnerOnlySecurity ownerOnly;
  // Checked before anything is created, because the null that Get would return gives the file
  // default access without any error.
  if (options.ownerOnly && !ownerOnly.Ready()) {
    return winError("open", path, ::GetLastError());
  }
  std::string tmp;
  std::wstring wtmp;
  Handle h;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = siblingName(path);
    wtmp = wide(tmp);
    // A share mode of 0 keeps others from opening the file while it is half written.
    h.Reset(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0,
                          options.ownerOnly ? ownerOnly.Get() : nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    // Only a name collision is worth another try. Any other failure ends the loop at once, with
    // its code still there for the report below.
    if (h.Valid() || ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.Valid()) return winError("open", path, ::GetLastError());
  // The order matters. The flush puts the data on disk before the name changes hands, and the
  // close has to precede the move because the handle shares nothing, so the move would fail while
  // it is open. Until the move succeeds, the old file at path is untouched.
  auto write = [&]() -> Status {
    MORV_TRY(writeAll(h.Get(), content, path));
    if (::FlushFileBuffers(h.Get()) == 0) return winError("sync", path, ::GetLastError());
    if (!h.Close()) return winError("close", path, ::GetLastError());
    if (::MoveFileExW(wtmp.c_str(), wide(path).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
      return winError("rename", path, ::GetLastError());
    }
    return Ok();
  };
  Status st = write();
  if (!st) {
    // An open, unshared handle would block the deletion. If write had already closed it, this does
    // nothing.
    h.Close();
    ::DeleteFileW(wtmp.c_str());
    return std::move(st).error();
  }
  return Replaced{};
}

// What is found at path picks the method: a directory is refused, a new name or an ordinary file
// goes through ReplaceFile, a device or pipe is written directly, and a symlink is followed to its
// target first.
Status WriteOutput(const std::string& path, std::string_view content) {
  const std::wstring wpath = wide(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return FileError("write", path, EISDIR);
  }
  // The last error means something only if the lookup failed, and it has to be read before another
  // call replaces it.
  const DWORD missing = attrs == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_SUCCESS;
  // Only a missing last component counts as a new file. A missing parent directory gives
  // ERROR_PATH_NOT_FOUND, and the open below reports it.
  if (missing == ERROR_FILE_NOT_FOUND) {
    // A link whose target is missing has attributes of its own; nothing at all is a new file.
    return ReplaceFile(path, content);
  }
  // What is there decides: a device (NUL, CON) or a pipe is written as a stream, a file on a
  // disk is replaced. Opening it for writing changes nothing in it.
  Handle h(::CreateFileW(wpath.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) {
    const DWORD code = ::GetLastError();
    // INVALID_FILE_ATTRIBUTES has every bit set, so the reparse test alone would also pass after a
    // failed lookup; the second test excludes that.
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && attrs != INVALID_FILE_ATTRIBUTES &&
        (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
      return Errorf("write {}: a symlink to a file that does not exist", path);
    }
    return winError("open", path, code);
  }
  const DWORD type = ::GetFileType(h.Get());
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    MORV_TRY(writeAll(h.Get(), content, path));
    if (!h.Close()) return winError("close", path, ::GetLastError());
    return Ok();
  }
  if (type != FILE_TYPE_DISK) {
    return Errorf("write {}: not a regular file, a FIFO or a character device", path);
  }
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    // Closed first, since a handle still open on the file can make the rename inside ReplaceFile
    // fail.
    h.Close();
    return ReplaceFile(path, content);
  }
  // The file a symlink leads to is replaced where it is; the symlink stays.
  std::wstring target(MAX_PATH, L'\0');
  for (;;) {
    // On success n leaves out the terminator and is below the buffer's size; when the buffer is
    // too small, n is the size required and the loop runs again. The handle has to stay open until
    // the name is known.
    const DWORD n =
        ::GetFinalPathNameByHandleW(h.Get(), target.data(), static_cast<DWORD>(target.size()), 0);
    if (n == 0) return winError("open", path, ::GetLastError());
    if (n < target.size()) {
      target.resize(n);
      break;
    }
    target.resize(n + 1);
  }
  h.Close();
  return ReplaceFile(narrow(target), content);
}

// Unlike ReplaceFile, this empties the existing file and writes into it, so a failure midway
// leaves partial content. The system call of the same name has to be written ::WriteFile inside
// this namespace.
Status WriteFile(const std::string& path, std::string_view content) {
  Handle h(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return winError("open", path, ::GetLastError());
  MORV_TRY(writeAll(h.Get(), content, path));
  if (!h.Close()) return winError("close", path, ::GetLastError());
  return Ok();
}

Status MakePrivateDirectories(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path p = PathFromUtf8(dir);
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (fs::is_directory(st)) return Ok();
  // Something other than a directory already has the name, so creating it could not succeed.
  if (fs::exists(st)) return FileError("mkdir", dir, ENOTDIR);
  const fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p && parent != p.root_path()) {
    MORV_TRY(MakePrivateDirectories(PathToUtf8(parent)));
  }
  // The directory takes the access of its parent, which under the user's profile is theirs.
  if (::CreateDirectoryW(p.c_str(), nullptr) == 0) {
    const DWORD code = ::GetLastError();
    // Another process may have created the directory since the check above. That is success, but
    // only if what is there now really is a directory.
    if (code == ERROR_ALREADY_EXISTS && fs::is_directory(fs::status(p, ec))) return Ok();
    return winError("mkdir", dir, code);
  }
  return Ok();
}

Result<bool> IsOwnerOnly(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = wide(path);
  const DWORD rc = ::GetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return winError("stat", path, rc);
  // owner and dacl point into sd, so it is released only when the function returns.
  std::unique_ptr<void, decltype(&::LocalFree)> freeSd(sd, &::LocalFree);
  // No access list at all lets everyone in.
  if (dacl == nullptr || owner == nullptr) return false;
  const UserSid user = currentUser();
  // Someone else's file fails whatever its list says, because an owner can rewrite the list.
  if (user.sid == nullptr || ::EqualSid(owner, user.sid) == 0) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision) == 0) return false;
  // Deny entries only take access away and are skipped; each allow entry must name the user, and
  // other kinds of entry count against the file. A list with the user and then a group fails at
  // the second entry, while an empty list passes because it admits nobody.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (::GetAce(dacl, i, &raw) == 0) return false;
    const auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    // SidStart is the first field of a SID stored inside the entry itself, so its address is the
    // address of the SID.
    if (::EqualSid(reinterpret_cast<PSID>(&ace->SidStart), user.sid) == 0) return false;
  }
  return true;
}

// -1 stands for "no handle". The source is left with it, so exactly one object closes the handle.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test, assigning an object to itself would close its handle and then keep the
  // closed value.
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}
// Closing the handle also gives up the lock that Acquire took.
FileLock::~FileLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  OwnerOnlySecurity ownerOnly;
  // The file is created if needed and opened with full sharing, since the exclusion comes from
  // LockFileEx. Refusing to share would make a second process fail at the open when it should wait
  // for the lock.
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ownerOnly.Get(),
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, ::GetLastError());
  FileLock lock;
  // The lock object owns the handle before the lock is requested, so a failure below still closes
  // it.
  lock.handle_ = reinterpret_cast<intptr_t>(h);
  OVERLAPPED whole{};
  // Starting at offset 0 with the largest length covers the whole file, even an empty one.
  // LOCKFILE_FAIL_IMMEDIATELY is not given, so the call waits until the present holder lets go.
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) == 0) {
    return winError("lock", path, ::GetLastError());
  }
  return lock;
}

// ---------------------------------------------------------------------------------------------
// Standard streams and the console

bool IsTerminal(Stream stream) { return isConsole(stdHandle(stream)); }

bool StderrRedraws() {
  checkVirtualTerminal();
  return vtOn;
}

namespace {

// What a console read brought beyond what the caller had room for.
std::mutex consoleMu;
std::string consolePending;

}  // namespace

Result<size_t> ReadStdin(char* data, size_t size) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  // Answered before the console branch, where an empty request would otherwise wait for somebody
  // to type a line.
  if (size == 0) return size_t{0};
  if (isConsole(in)) {
    // A console is read as UTF-16 and handed on as UTF-8, each line ending in a line feed.
    std::lock_guard lock(consoleMu);
    while (consolePending.empty()) {
      wchar_t buf[1024];
      DWORD got = 0;
      if (::ReadConsoleW(in, buf, 1024, &got, nullptr) == 0) {
        return Errorf("reading standard input: {}", systemMessage(::GetLastError()));
      }
      if (got == 0) return size_t{0};
      std::string text = narrow(std::wstring_view(buf, got));
      // Ctrl-Z at the start of a line is the end of the input.
      if (text.starts_with("\x1a")) return size_t{0};
      // Erasing the carriage return leaves at on the line feed, and the search goes on from there:
      // "ab\r\n" becomes "ab\n".
      for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
      consolePending = std::move(text);
    }
    // With size 4 and "hello\n" pending, this call gives "hell" and the next gives "o\n" without
    // touching the console. The cut falls on a byte, so a character of several bytes may span two
    // calls.
    const size_t n = std::min(size, consolePending.size());
    std::copy_n(consolePending.data(), n, data);
    consolePending.erase(0, n);
    return n;
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1U << 30U));
  if (::ReadFile(in, data, want, &got, nullptr) == 0) {
    const DWORD code = ::GetLastError();
    // A pipe whose writer is gone has ended.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return size_t{0};
    return Errorf("reading standard input: {}", systemMessage(code));
  }
  return static_cast<size_t>(got);
}

// Writes to the handle directly, past the C library's buffers, so text still waiting in stdio can
// appear later than this. The bytes go out unchanged; a console shows them as UTF-8 once
// PrepareStandardStreams has set its code page.
Status WriteStream(Stream stream, std::string_view bytes) {
  return writeHandle(stdHandle(stream), bytes,
                     stream == Stream::kOut ? "standard output" : "standard error");
}

namespace {

// The console's input mode to put back; the control handler below is its other reader.
std::atomic<DWORD> savedConsoleMode{0};
// Tells the handler whether savedConsoleMode holds a mode to restore. Both are atomic because the
// system runs console handlers on a thread of their own.
std::atomic<bool> consoleModeSaved{false};

BOOL WINAPI restoreEchoOnExit(DWORD /*event*/) {
  if (consoleModeSaved.load()) {
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), savedConsoleMode.load());
  }
  // The other handlers, and then the system, decide what the event does.
  return FALSE;
}

}  // namespace

// Does nothing when standard input is not a console. The saved mode is shared by the whole
// process, so two of these must not overlap: the second would record the quiet mode as the one to
// put back.
EchoOff::EchoOff() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || ::GetConsoleMode(in, &mode) == 0) return;
  // The mode is stored before the flag that announces it, and both are set and the handler
  // installed before echo goes off, so an interrupt at any point here finds what it needs to
  // restore the console.
  savedConsoleMode.store(mode);
  consoleModeSaved.store(true);
  // Handlers added last run first: the console gets its echo back before anything else acts.
  ::SetConsoleCtrlHandler(restoreEchoOnExit, TRUE);
  // A line, ended by Enter, with Ctrl-C still interrupting.
  const DWORD quiet =
      (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  active_ = ::SetConsoleMode(in, quiet) != 0;
  // The mode was not changed, so the flag and the handler are withdrawn and the destructor has
  // nothing to undo.
  if (!active_) {
    consoleModeSaved.store(false);
    ::SetConsoleCtrlHandler(restoreEchoOnExit, FALSE);
  }
}

// Echo comes back before the flag is cleared and the handler removed, so an interrupt partway
// through still leaves the console echoing.
EchoOff::~EchoOff() {
  if (!active_) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), savedConsoleMode.load());
  consoleModeSaved.store(false);
  ::SetConsoleCtrlHandler(restoreEchoOnExit, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Network connections (Winsock is started by libcurl's global initialisation)

intptr_t OpenSocket(int family, int type, int protocol) {
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket and holding the
  // connection open after it is closed here.
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<intptr_t>(s);
}

int CloseSocket(intptr_t socket) {
  return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : -1;
}

namespace {

// Ports are stored in network byte order: the bytes 01 BB come out as 443. An address family other
// than IPv4 and IPv6 gives -1.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

}  // namespace

std::optional<std::pair<int, int>> SocketPorts(intptr_t socket) {
  const auto s = static_cast<SOCKET>(socket);
  sockaddr_storage local{};
  sockaddr_storage peer{};
  int localLength = sizeof local;
  int peerLength = sizeof peer;
  // Both ends have to be known, so a socket without a peer yields nothing, even though its local
  // port could be read.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return std::nullopt;
  }
  return std::pair(portOf(local), portOf(peer));
}

bool SocketReadable(intptr_t socket) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  // The timeout of 0 makes this a look without a wait. revents also reports a hang-up or an error,
  // so true does not promise data: the next read may find the end of the connection. A failed poll
  // counts as not readable.
  return ::WSAPoll(&p, 1, 0) > 0 && p.revents != 0;
}

SystemTrust SystemTrustAnchors() { return SystemTrust{"", true}; }

// ---------------------------------------------------------------------------------------------
// Libraries opened at run time

RuntimeLibrary::RuntimeLibrary(const char* file) {
  // Only the system's and the program's own folders are searched, never the current one.
  HMODULE module = ::LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    // The failure is kept as text, with the file's name in front, for the caller to fetch; the
    // constructor reports nothing else.
    openError_ = fmt::format("{}: {}", file, systemMessage(::GetLastError()));
    return;
  }
  handle_ = reinterpret_cast<void*>(module);
}

void* RuntimeLibrary::symbol(const char* name) {
  void* sym = nullptr;
  if (handle_ != nullptr) {
    sym = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
  }
  // A library that did not open and a name it lacks both end here with null. Only the first such
  // name is kept, so a caller can bind a whole list and check once at the end.
  if (sym == nullptr && missing_.empty()) missing_ = name;
  return sym;
}

}  // namespace morv::util
