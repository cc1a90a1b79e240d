#include "config/config.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/profiles_yaml.hpp"
#include "util/file.hpp"
#include "util/file_lock.hpp"

namespace morv::config {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on symlinks followed while resolving one path.
constexpr int kMaxSymlinks = 40;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The directory a path's last element is in ("." when the path has no directory part),
// without resolving "..": that would be wrong past a symlinked directory.
fs::path parentOf(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Creates `dir` and its missing parents with mode 0700; existing directories are left alone.
util::Status mkdirAll(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (fs::is_directory(st)) return util::Ok();
  if (fs::exists(st)) return util::FileError("mkdir", dir.native(), ENOTDIR);
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) MORV_TRY(mkdirAll(parent));
  // std::filesystem creates a directory with 0777 less the umask and can only narrow its mode
  // afterwards, which would leave it open to others for a moment: the mode is given here.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && fs::is_directory(fs::symlink_status(dir, ec))) return util::Ok();
    return util::FileError("mkdir", dir.native(), err);
  }
  return util::Ok();
}

// Follows symlinks in the last element of `path` until it names a file, a directory or nothing,
// so that replacing the result keeps the links in place.
util::Result<fs::path> followLinks(const fs::path& path) {
  fs::path cur = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(cur, ec);
    if (ec) {
      if (ec.value() == ENOENT) return cur;
      return util::FileError("lstat", cur.native(), ec.value());
    }
    if (!fs::is_symlink(st)) return cur;
    if (hops == kMaxSymlinks) return util::FileError("open", path.native(), ELOOP);
    fs::path link = fs::read_symlink(cur, ec);
    if (ec) return util::FileError("readlink", cur.native(), ec.value());
    // A relative link is read from the link's directory; an absolute one replaces the path.
    cur.replace_filename(link);
  }
}

// A name for the temporary file that is unlikely to be taken; O_EXCL settles collisions.
std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  auto now =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  return fmt::format(".{:x}.{:x}.{:x}.tmp", static_cast<long>(::getpid()), now & 0xFFFFFFu,
                     counter.fetch_add(1));
}

util::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::FileError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::Ok();
}

// Writes a sibling temporary file and renames it over `target`, so that the old content survives
// any failure. The new file takes the old one's permission bits (and owner, where allowed), except
// that a file holding a secret is readable by its owner alone. Gives the old bits when that
// narrowed them, else 0.
util::Result<unsigned> replaceFile(const std::string& target, std::string_view data, bool secret) {
  mode_t mode = 0600;
  struct stat old {};
  bool existed = false;
  if (::stat(target.c_str(), &old) == 0) {
    existed = true;
    mode = old.st_mode & 0777;
  } else if (errno != ENOENT) {
    return util::FileError("stat", target, errno);
  }
  unsigned narrowedFrom = 0;
  if (secret && (mode & 077) != 0) {
    narrowedFrom = mode;
    mode = (mode & 0700) | 0600;
  }

  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = target + tempSuffix();
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return util::FileError("open", target, errno);
  util::Fd fd(raw);

  auto attempt = [&]() -> util::Status {
    if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      // Only a privileged writer may hand the file back to its owner; others keep their own.
      [[maybe_unused]] int ignored = ::fchown(fd.Get(), old.st_uid, old.st_gid);
    }
    // The umask must not narrow the bits of the file being replaced.
    if (::fchmod(fd.Get(), mode) != 0) return util::FileError("chmod", target, errno);
    MORV_TRY(writeAll(fd.Get(), data, target));
    if (::fsync(fd.Get()) != 0) return util::FileError("sync", target, errno);
    if (fd.Close() != 0) return util::FileError("close", target, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return util::FileError("rename", target, errno);
    return util::Ok();
  };
  util::Status st = attempt();
  if (!st) {
    ::unlink(tmp.c_str());
    return std::move(st).error();
  }

  // Makes the rename itself durable; the new file is in place either way.
  util::Fd dir(::open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
  return narrowedFrom;
}

}  // namespace

util::Result<std::string> Path() {
  if (std::string p = env("MORVANE_CONFIG"); !p.empty()) return p;
  fs::path base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return util::Errorf("$HOME is not defined");
    base = fs::path(std::move(home)) / ".config";
  }
  return (base / "morvane" / "config.yaml").lexically_normal().native();
}

util::Result<File> Load() {
  MORV_TRY_ASSIGN(std::string path, Path());
  MORV_TRY_ASSIGN(std::optional<std::string> content,
                  util::ReadFileIfExists(path, kMaxProfilesFileBytes));
  if (!content) return File{};

  return detail::decodeProfiles(*content, path);
}

util::Result<Saved> Save(const File& file) {
  MORV_TRY_ASSIGN(std::string path, Path());
  MORV_TRY(mkdirAll(parentOf(path)));
  MORV_TRY_ASSIGN(const fs::path target, followLinks(path));
  if (target.native() != path) MORV_TRY(mkdirAll(parentOf(target)));
  const bool secret = std::any_of(file.Profiles.begin(), file.Profiles.end(),
                                  [](const auto& entry) { return !entry.second.Token.empty(); });
  MORV_TRY_ASSIGN(const unsigned widerMode,
                  replaceFile(target.native(), detail::encodeProfiles(file), secret));
  return Saved{std::move(path), widerMode};
}

util::Result<Saved> Update(const std::function<util::Status(File&)>& change) {
  MORV_TRY_ASSIGN(const std::string path, Path());
  MORV_TRY(mkdirAll(parentOf(path)));
  // Another morv may be between its own read and write; without the lock one of the two
  // changes would be lost.
  MORV_TRY_ASSIGN(const util::FileLock lock, util::FileLock::Acquire(path + ".lock"));
  MORV_TRY_ASSIGN(File file, Load());
  MORV_TRY(change(file));
  return Save(file);
}

std::string EnvironmentEndpoint() {
  std::string e = env("MORVANE_ENDPOINT");
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

util::Result<Resolved> Resolve(std::string_view profileFlag) {
  MORV_TRY_ASSIGN(File file, Load());

  std::string name(profileFlag);
  if (name.empty()) name = env("MORVANE_PROFILE");
  if (name.empty()) name = file.Current;
  if (name.empty()) name = "default";

  Resolved r{std::string(kDefaultEndpoint), "", "defaults"};
  if (auto it = file.Profiles.find(name); it != file.Profiles.end()) {
    if (!it->second.Endpoint.empty()) r.Endpoint = it->second.Endpoint;
    if (!it->second.Token.empty()) {
      r.Token = it->second.Token;
      r.Source = "profile " + name;
    }
  }
  if (!env("MORVANE_ENDPOINT").empty()) r.Endpoint = EnvironmentEndpoint();
  while (!r.Endpoint.empty() && r.Endpoint.back() == '/') r.Endpoint.pop_back();
  if (std::string t = env("MORVANE_TOKEN"); !t.empty()) {
    r.Token = std::move(t);
    r.Source = "MORVANE_TOKEN";
  }
  return r;
}

}  // namespace morv::config
