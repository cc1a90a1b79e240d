#include "config/config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include "config/profiles_yaml.hpp"
#include "util/file.hpp"
#include "util/platform.hpp"

namespace morv::config {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on symlinks followed while resolving one path.
constexpr int kMaxSymlinks = 40;

std::string env(const char* name) { return util::Env(name).value_or(""); }

// The directory a path's last element is in ("." when the path has no directory part),
// without resolving "..": that would be wrong past a symlinked directory.
fs::path parentOf(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

util::Status mkdirAll(const fs::path& dir) {
  return util::MakePrivateDirectories(util::PathToUtf8(dir));
}

// Follows symlinks in the last element of `path` until it names a file, a directory or nothing,
// so that replacing the result keeps the links in place.
util::Result<fs::path> followLinks(const fs::path& path) {
  fs::path cur = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(cur, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return cur;
      return util::FileError("lstat", util::PathToUtf8(cur), ec.value());
    }
    if (!fs::is_symlink(st)) return cur;
    if (hops == kMaxSymlinks) return util::FileError("open", util::PathToUtf8(path), ELOOP);
    fs::path link = fs::read_symlink(cur, ec);
    if (ec) return util::FileError("readlink", util::PathToUtf8(cur), ec.value());
    // A relative link is read from the link's directory; an absolute one replaces the path.
    cur.replace_filename(link);
  }
}

}  // namespace

util::Result<std::string> Path() {
  if (std::string p = env("MORVANE_CONFIG"); !p.empty()) return p;
  fs::path base = util::PathFromUtf8(env("XDG_CONFIG_HOME"));
  if (base.empty()) {
    MORV_TRY_ASSIGN(std::string home, util::HomeDirectory());
    base = util::PathFromUtf8(home) / ".config";
  }
  return util::PathToUtf8((base / "morvane" / "config.yaml").lexically_normal());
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
  MORV_TRY(mkdirAll(parentOf(util::PathFromUtf8(path))));
  MORV_TRY_ASSIGN(const fs::path target, followLinks(util::PathFromUtf8(path)));
  if (util::PathToUtf8(target) != path) MORV_TRY(mkdirAll(parentOf(target)));
  const bool secret = std::any_of(file.Profiles.begin(), file.Profiles.end(),
                                  [](const auto& entry) { return !entry.second.Token.empty(); });
  // Only a privileged writer may hand the file back to another owner; others keep their own.
  MORV_TRY_ASSIGN(const util::Replaced replaced,
                  util::ReplaceFile(util::PathToUtf8(target), detail::encodeProfiles(file),
                                    {.ownerOnly = secret, .ownerMayChange = true}));
  return Saved{std::move(path), replaced.narrowedFrom};
}

util::Result<Saved> Update(const std::function<util::Status(File&)>& change) {
  MORV_TRY_ASSIGN(const std::string path, Path());
  MORV_TRY(mkdirAll(parentOf(util::PathFromUtf8(path))));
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
