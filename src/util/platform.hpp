#pragma once

// What the operating system decides, in one place: the command line and the environment, files,
// the terminal, interrupts, libraries opened at run time and contained child processes. Each of
// these has one implementation for POSIX systems (platform_posix.cpp, platform_child_posix.cpp)
// and one for Windows (platform_windows.cpp, platform_child_windows.cpp); the build compiles the
// pair for its system. Everything here speaks UTF-8: text, environment values and paths alike.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace morv::util {

// ---------------------------------------------------------------------------------------------
// The process

/// The command line after the program's name, as UTF-8 (on Windows read from the wide command
/// line: the narrow one is in the ANSI code page).
[[nodiscard]] std::vector<std::string> CommandLine(int argc, char** argv);

/// Readies the standard streams: binary (no line-end translation), and on a Windows console
/// UTF-8 output. Called once, first thing.
void PrepareStandardStreams();

/// The environment variable `name` as UTF-8; nullopt when it is not set.
[[nodiscard]] std::optional<std::string> Env(const char* name);

/// The user's home directory, from HOME (USERPROFILE on Windows). Errors, when that variable
/// is empty or not set: "$HOME is not defined" ("%USERPROFILE% is not defined").
[[nodiscard]] Result<std::string> HomeDirectory();

/// This process's id.
[[nodiscard]] unsigned long ProcessId();

/// The path of this program's executable; empty when the system will not say.
[[nodiscard]] std::string ProgramPath();

// ---------------------------------------------------------------------------------------------
// Paths and files. Every path is a UTF-8 string.

/// A filesystem path from UTF-8, and back.
[[nodiscard]] std::filesystem::path PathFromUtf8(std::string_view utf8);
[[nodiscard]] std::string PathToUtf8(const std::filesystem::path& path);

/// ReadFile, except that a file that does not exist gives nothing instead of an error. Anything
/// but a regular file is refused before it is read: a device or a pipe could hand over bytes
/// without end, or none ever. Errors: FileError("open"|"stat"|"read", path, errno) (a directory
/// gives "read <path>: is a directory"); "read <path>: not a regular file"; "read <path>: file
/// is larger than <limit>", the limit written like "1 MiB".
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t maxBytes);

/// How ReplaceFile treats the file it replaces.
struct ReplaceOptions {
  /// The new file is readable and writable by its owner alone, whatever the old one allowed
  /// (it holds a secret). On POSIX systems the old mode is kept less its group and other bits;
  /// on Windows the file gets an access list naming only its owner.
  bool ownerOnly = false;
  /// When the old file belongs to another user and cannot be given back to them, the new file
  /// stays ours instead of the replacement failing.
  bool ownerMayChange = false;
};

/// What ReplaceFile did beyond writing.
struct Replaced {
  /// The old file's mode when ownerOnly narrowed it (e.g. 0644), else 0.
  unsigned narrowedFrom = 0;
};

/// Puts `content` at `path` in one step: it is written to a new file with a short name in the
/// same directory, synced, and then takes the path's place, after which the directory is synced;
/// a failure leaves the old file (or none) as it was. A symlink at `path` is replaced, never
/// written through. A new file gets mode 0600 (on Windows, the directory's inherited access);
/// one that replaces a regular file keeps that file's owner, group and mode. Errors:
/// FileError("stat"|"open"|"chown"|"chmod"|"write"|"sync"|"close"|"rename", path, errno);
/// FileError("open"|"sync", <directory>, errno).
Result<Replaced> ReplaceFile(const std::string& path, std::string_view content,
                             const ReplaceOptions& options);
inline Status ReplaceFile(const std::string& path, std::string_view content) {
  MORV_TRY(ReplaceFile(path, content, ReplaceOptions{}));
  return Ok();
}

/// Writes `content` to an output file named on the command line, by what the path (symlinks
/// followed) is: nothing, or a regular file, is replaced in one step (ReplaceFile; through a
/// symlink, the file it leads to is replaced and the symlink kept); a FIFO or a character
/// device (a pipe, a terminal, /dev/null; on Windows NUL and CON) is opened and written as a
/// stream. Errors: ReplaceFile's; FileError("open"|"write"|"close", path, errno) of a stream;
/// "write <path>: is a directory"; "write <path>: not a regular file, a FIFO or a character
/// device" (a socket, a block device); "write <path>: a symlink to a file that does not exist".
Status WriteOutput(const std::string& path, std::string_view content);

/// Creates or replaces the file at `path` (mode 0644 before the umask) with `content`.
Status WriteFile(const std::string& path, std::string_view content);

/// Creates `dir` and its missing parents, each readable by its owner alone where the system has
/// modes (0700); directories that exist are left as they are. Errors: FileError("mkdir", dir,
/// errno).
Status MakePrivateDirectories(const std::string& dir);

/// Whether `path` (symlinks followed) is a file the owner alone can read and write: mode bits
/// on POSIX, the access list on Windows. For tests and diagnostics.
Result<bool> IsOwnerOnly(const std::string& path);

/// An exclusive lock between processes, held on a file of its own for as long as the object
/// lives, and released when it ends (or the process does, however it ends).
class FileLock {
public:
  /// Opens `path` (creating it, owner-only, when missing) and waits until no other process
  /// holds its lock. The file itself is left in place afterwards: removing it would let two
  /// processes hold locks on two different files of the same name.
  /// Errors: FileError("open"|"lock", path, errno).
  [[nodiscard]] static Result<FileLock> Acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

private:
  FileLock() = default;
  intptr_t handle_ = -1;  // a descriptor, or a Windows handle; closing it releases the lock
};

// ---------------------------------------------------------------------------------------------
// Standard streams and the terminal

enum class Stream { kIn, kOut, kErr };

/// Whether the stream is a terminal (a console on Windows).
[[nodiscard]] bool IsTerminal(Stream stream);

/// Whether standard error understands the escape sequences that redraw a line (every POSIX
/// terminal; a Windows console once virtual terminal processing could be turned on).
[[nodiscard]] bool StderrRedraws();

/// Reads up to `size` bytes of standard input, waiting for at least one: the number read, 0 at
/// the end of the input. Errors: "reading standard input: <reason>".
Result<size_t> ReadStdin(char* data, size_t size);

/// Writes all of `bytes` to the stream, bypassing the C library's buffers. Errors: "writing
/// standard output: <reason>" (or error).
Status WriteStream(Stream stream, std::string_view bytes);

/// Turns echo off on the terminal of standard input for the life of the object (nothing when
/// standard input is no terminal), and puts the terminal back on every way out: destruction, or
/// a signal or console event that ends the process.
class EchoOff {
public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  /// Whether echo was turned off.
  [[nodiscard]] bool Active() const { return active_; }

private:
  bool active_ = false;
};

// ---------------------------------------------------------------------------------------------
// Interrupts: SIGINT and SIGTERM, or on Windows Ctrl-C, Ctrl-Break and the console closing.

/// Called on an interrupt: in a signal handler on POSIX systems (it may only touch lock-free
/// atomics and make async-signal-safe calls), on a thread of its own on Windows. Returns true
/// when it took care of the interrupt; false gives it its default effect (the process ends as
/// that signal or event ends it).
using InterruptHandler = bool (*)();

/// Installs `handler` for the rest of the process (nullptr puts back the default).
void SetInterruptHandler(InterruptHandler handler);

/// While it lives, each interrupt calls `onInterrupt` on a thread of the watch's own (never in a
/// signal handler, so it may lock and notify), instead of the handler SetInterruptHandler
/// installed; the handler is back once it ends. Writing to a pipe whose reader is gone then
/// fails with an error rather than ending the process. Only one may live at a time.
class InterruptWatch {
public:
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  /// Whether it could be installed; when not, interrupts keep their old effect.
  [[nodiscard]] bool Installed() const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Network connections, as the transport opens them for libcurl

/// A new socket, not inherited by child processes; -1 when it cannot be made.
[[nodiscard]] intptr_t OpenSocket(int family, int type, int protocol);
/// Closes a socket OpenSocket made: 0, or -1 on an error.
int CloseSocket(intptr_t socket);
/// The local and the remote port of a connected socket; nullopt when either is unknown.
[[nodiscard]] std::optional<std::pair<int, int>> SocketPorts(intptr_t socket);
/// Whether the socket has something to read, or its peer has closed or hung up, right now.
[[nodiscard]] bool SocketReadable(intptr_t socket);

/// The trust anchors of the system, for TLS when the environment names none.
struct SystemTrust {
  /// A folder of hashed CA certificates ("/etc/ssl/certs"); empty when the system has none.
  std::string caDirectory;
  /// Whether the system keeps its anchors in a store of its own (Windows' root store), which
  /// the TLS library is told to use.
  bool nativeStore = false;
};
[[nodiscard]] SystemTrust SystemTrustAnchors();

// ---------------------------------------------------------------------------------------------
// Libraries opened at run time

/// A shared library opened at run time rather than linked, so that a program that never needs it
/// never maps it, and one without it still starts. Never closed: the functions bound from it
/// live as long as the process.
class RuntimeLibrary {
public:
  explicit RuntimeLibrary(const char* file);

  /// Whether it opened; when not, OpenError() says why.
  [[nodiscard]] bool Opened() const { return handle_ != nullptr; }
  [[nodiscard]] const std::string& OpenError() const { return openError_; }

  /// Binds `fn` to the symbol `name`, or to null when the library lacks it; the first such name
  /// is kept in Missing().
  template <class F>
  void Bind(const char* name, F& fn) {
    fn = reinterpret_cast<F>(symbol(name));
  }
  /// The first symbol that Bind did not find; empty when every one was there.
  [[nodiscard]] std::string_view Missing() const { return missing_; }

private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string openError_;
  std::string missing_;
};

// ---------------------------------------------------------------------------------------------
// Contained children: a piece of work run in a child process of its own, under bounds of
// processor time and memory, so that a crash, an endless loop or a runaway allocation in it
// ends that process and never this one.

/// What a contained child may use, and what it does not inherit.
struct ChildBounds {
  /// Processor time; a lower bound already set on this process wins.
  std::chrono::seconds cpu{30};
  /// Memory on top of what the child holds when it starts; a lower bound already set on this
  /// process wins.
  size_t memory = size_t{1} << 30;
  /// Environment variables the child does not see.
  std::vector<std::string> unsetEnv;
};

/// How a contained child ended.
struct ChildEnding {
  bool exited = false;       ///< it returned, or exited, with `status`
  int status = 0;            ///< exit status, when it exited
  bool outOfTime = false;    ///< it was stopped for using up its processor time
  std::string signal;        ///< otherwise what ended it: a signal's name, or an exception code
  std::chrono::seconds cpu;  ///< the processor time it was allowed
};

/// The child's side: its input, as the parent sends it, and its output, to the parent.
class ChildChannel {
public:
  ChildChannel(intptr_t in, intptr_t out) : in_(in), out_(out) {}
  /// Reads up to `size` bytes; 0 at the end of the input (or on an error).
  size_t Read(char* data, size_t size);
  /// Writes all of `bytes`; false when the parent no longer reads.
  bool Write(std::string_view bytes);

private:
  intptr_t in_;
  intptr_t out_;
};

/// Work a contained child can do. `name` identifies it to a child that is a new run of this
/// program (Windows has no fork): such a child is started with the command line
/// "--contained-child=<name>", and ChildMain runs the task of that name in it.
struct ChildTask {
  using Body = int (*)(ChildChannel& channel, std::string_view argument);
  const char* name;
  Body body;
};

/// In a child started for a contained task: runs it on standard input and output and gives its
/// exit status. In any other run of the program: nullopt. Call first thing in main, with every
/// task the program may start.
[[nodiscard]] std::optional<int> ChildMain(const std::vector<std::string>& args,
                                           const std::vector<ChildTask>& tasks);

/// A running contained child, and the parent's ends of its channel. Destroying it stops (kills)
/// and reaps a child that is still running.
class ContainedChild {
public:
  /// Starts `task.body(channel, argument)` in a child process under `bounds`. In the child,
  /// standard output and standard error lead nowhere (only the channel reaches the parent), the
  /// signals that end a program have their default action, and the child ends when this process
  /// does. Errors: "could not start a process for it: <reason>".
  static Result<ContainedChild> Start(const ChildBounds& bounds, const ChildTask& task,
                                      std::string_view argument);

  ContainedChild(ContainedChild&& other) noexcept;
  ContainedChild& operator=(ContainedChild&& other) noexcept;
  ContainedChild(const ContainedChild&) = delete;
  ContainedChild& operator=(const ContainedChild&) = delete;
  ~ContainedChild();

  /// Sends all of `bytes` to the child; false when it no longer reads (it ended).
  bool Send(std::string_view bytes);
  /// Ends the child's input.
  void CloseInput();
  /// Reads what the child wrote, waiting at most `timeout` (forever when negative): the number
  /// of bytes read, 0 at the end of its output. Errors: "it gave no sign of life in <n> s";
  /// "reading from it: <reason>".
  Result<size_t> Receive(char* data, size_t size,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  /// Waits for the child to end (killing it first when `kill`) and says how.
  ChildEnding Wait(bool kill = false);

private:
  ContainedChild() = default;
  void release();

  intptr_t process_ = -1;               // the child (a pid, or a process handle), until reaped
  [[maybe_unused]] intptr_t job_ = -1;  // on Windows, the job that bounds it
  intptr_t in_ = -1;                    // our end of its input
  intptr_t out_ = -1;                   // our end of its output
  std::chrono::seconds cpu_{};
};

}  // namespace morv::util
