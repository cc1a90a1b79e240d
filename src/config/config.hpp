#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "util/error.hpp"
#include "util/wire.hpp"

namespace morv::config {

/// One set of credentials. An empty Endpoint means the built-in default; an empty Token, none.
struct Profile {
  std::string Endpoint;
  std::string Token;

  friend bool operator==(const Profile&, const Profile&) = default;
  // The name stands in messages about an entry: "profile <name> must be a mapping".
  static constexpr std::string_view kName = "profile";
  static constexpr auto kFields = std::make_tuple(util::wire::Field("endpoint", &Profile::Endpoint),
                                                  util::wire::Field("token", &Profile::Token));
};

/// The whole profiles file. Current may be empty; Profiles is keyed by the exact profile name.
struct File {
  std::string Current;
  std::map<std::string, Profile> Profiles;

  friend bool operator==(const File&, const File&) = default;
  static constexpr std::string_view kName = "File";
  static constexpr auto kFields = std::make_tuple(util::wire::Field("current", &File::Current),
                                                  util::wire::Field("profiles", &File::Profiles));
};

/// The service's public API endpoint, used when neither the environment nor a profile gives one.
inline constexpr std::string_view kDefaultEndpoint = "https://api.morvane.com";

/// The profiles file's location: MORVANE_CONFIG unchanged when set, else
/// "$XDG_CONFIG_HOME/morvane/config.yaml", else "$HOME/.config/morvane/config.yaml", the last two
/// lexically cleaned. Empty variables count as unset. Touches no file.
/// Errors: "$HOME is not defined".
util::Result<std::string> Path();

/// The largest profiles file Load reads; a few profiles take a few hundred bytes.
inline constexpr std::size_t kMaxProfilesFileBytes = std::size_t{1} << 20;

/// Reads the profiles file. A missing file gives an empty File; unknown keys are ignored.
/// Errors: those of Path; "open <path>: <reason>" / "read <path>: <reason>" (e.g. "permission
/// denied", "is a directory", "not a regular file", "file is larger than 1 MiB");
/// "<path> is not valid YAML: yaml: line <n>: <what>", wrapping the parser's error; "<path>:
/// profile %q is named twice (lines <n> and <m>)".
util::Result<File> Load();

/// What Save did.
struct Saved {
  std::string Path;  ///< the profiles file, as Path() names it
  /// The file's permission bits before Save made them owner-only because it now holds a token
  /// (e.g. 0644, when it became 0600); 0 when they were not changed.
  unsigned NarrowedFrom = 0;
};

/// Writes `file` to Path(), replacing the old file atomically: readers see the old bytes or the
/// new ones, never a mix, and on failure the old file is left untouched. Missing directories are
/// created with mode 0700; a new file gets mode 0600, an existing one keeps its mode, except that
/// a file holding a token loses every bit for group and others. When the path is a symlink its
/// target is replaced and the link kept. Another process may write between a Load and a Save:
/// Update is the way to change the file.
/// Errors: those of Path; "<op> <path>: <reason>" for op mkdir, lstat, readlink, stat, open,
/// chmod, write, sync, close or rename.
util::Result<Saved> Save(const File& file);

/// Loads the file, lets `change` change it, and saves it, holding a lock (on "<path>.lock", kept
/// beside the file) from before the read until after the write, so that two processes that
/// change the file at once both see their change kept. Nothing is written when `change` fails.
/// Errors: those of Path, Load and Save, `change`'s unchanged; "open|lock <path>.lock: <reason>".
util::Result<Saved> Update(const std::function<util::Status(File&)>& change);

/// The credentials a command uses and where the token came from.
struct Resolved {
  std::string Endpoint;  ///< never ends in "/"
  std::string Token;     ///< empty when none is configured
  std::string Source;    ///< "MORVANE_TOKEN", "profile <name>" or "defaults"
};

/// MORVANE_ENDPOINT without its trailing "/"; empty when the variable is unset or empty.
std::string EnvironmentEndpoint();

/// Combines the profiles file with the environment. The profile is `profileFlag`, else
/// MORVANE_PROFILE, else the file's current, else "default"; a name that names no profile is no
/// error. MORVANE_ENDPOINT beats the profile's endpoint, which beats kDefaultEndpoint;
/// MORVANE_TOKEN beats the profile's token. Reads the file afresh on every call.
/// Errors: those of Load.
util::Result<Resolved> Resolve(std::string_view profileFlag);

}  // namespace morv::config
