#include "config/config.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/profiles_yaml.hpp"
#include "util/file.hpp"

namespace morv::config {
namespace {

// The kernel's own limit on symlinks followed while resolving one path.
constexpr int kMaxSymlinks = 40;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Lexical cleaning: repeated and trailing separators and "." elements dropped, ".." applied to the
// element before it (and dropped at the root). Never touches the file system.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Everything before the last separator, unchanged, or "." when there is none: resolving ".."
// lexically would be wrong past a symlinked directory.
std::string parentOf(std::string_view p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// Creates `dir` and its missing parents with mode 0700; existing directories are left alone.
util::Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return util::Ok();
    return util::FileError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentOf(dir);
  if (parent != dir && parent != ".") MORV_TRY(mkdirAll(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return util::Ok();
    return util::FileError("mkdir", dir, err);
  }
  return util::Ok();
}

util::Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return util::FileError("readlink", path, errno);
    if (static_cast<std::size_t>(n) < buf.size())
      return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Follows symlinks in the last element of `path` until it names a file, a directory or nothing,
// so that replacing the result keeps the links in place.
util::Result<std::string> followLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return util::FileError("lstat", cur, errno);
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    if (hops == kMaxSymlinks) return util::FileError("open", path, ELOOP);
    auto link = readLink(cur);
    if (!link) return std::move(link).error();
    if (link->starts_with('/')) {
      cur = *std::move(link);
    } else {
      std::size_t slash = cur.rfind('/');
      cur = slash == std::string::npos ? *link : cur.substr(0, slash + 1) + *link;
    }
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
// any failure. The new file takes the old one's permission bits (and owner, where allowed).
util::Status replaceFile(const std::string& target, std::string_view data) {
  mode_t mode = 0600;
  struct stat old {};
  bool existed = false;
  if (::stat(target.c_str(), &old) == 0) {
    existed = true;
    mode = old.st_mode & 0777;
  } else if (errno != ENOENT) {
    return util::FileError("stat", target, errno);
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
    return st;
  }

  // Makes the rename itself durable; the new file is in place either way.
  util::Fd dir(::open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
  return util::Ok();
}

}  // namespace

util::Result<std::string> Path() {
  if (std::string p = env("MORVANE_CONFIG"); !p.empty()) return p;
  std::string base = env("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return util::Errorf("$HOME is not defined");
    base = home + "/.config";
  }
  return cleanPath(base + "/morvane/config.yaml");
}

util::Result<File> Load() {
  MORV_TRY_ASSIGN(std::string path, Path());
  MORV_TRY_ASSIGN(std::optional<std::string> content,
                  util::ReadFileIfExists(path, kMaxProfilesFileBytes));
  if (!content) return File{};

  auto file = detail::decodeProfiles(*content);
  if (!file) return util::Wrapf(std::move(file).error(), "{} is not valid YAML", path);
  return file;
}

util::Status Save(const File& file) {
  MORV_TRY_ASSIGN(std::string path, Path());
  MORV_TRY(mkdirAll(parentOf(path)));
  MORV_TRY_ASSIGN(std::string target, followLinks(path));
  if (target != path) MORV_TRY(mkdirAll(parentOf(target)));
  return replaceFile(target, detail::encodeProfiles(file));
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
