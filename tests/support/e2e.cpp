/*
 * Gives an end-to-end test its own temporary folder, local service and environment, and runs the
 * program under test against them. SetUp builds these in order, the folder first, and stores the
 * environment in env_. The run helpers copy env_, lay the test's changes over the copy and start
 * the program in work_, so a change made for one run does not reach the next. RestartSim swaps the
 * service and updates the endpoint in env_. TearDown drops the service before the folder.
 */
#include "support/e2e.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morv::test {

namespace {

std::filesystem::path makeTempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/morv-e2e-XXXXXX";
  // mkdtemp overwrites the six X's in place, so after success `pattern` is the name of the new
  // folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("could not make a temporary folder from " + pattern);
  }
  return pattern;
}

}  // namespace

const std::string& MorvProgram() {
  // Read once, on the first call: a later change to the variable has no effect in this process. An
  // empty value counts as unset.
  static const std::string program = [] {
    const char* chosen = std::getenv("MORV_TEST_PROGRAM");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : MORV_BIN);
  }();
  return program;
}

bool OnWindows() {
  static const bool windows = [] {
    const char* v = std::getenv("MORV_TEST_WINDOWS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return windows;
}

void E2E::SetUp() {
  root_ = makeTempRoot();
  home_ = root_ / "home";
  work_ = root_ / "work";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
  // The folders must exist by now: TlsE2E overrides MakeSimOptions and puts its CA under Root().
  sim_ = std::make_unique<Sim>(MakeSimOptions());
  env_ = BaseEnv();
  env_["HOME"] = home_.string();
  // Wine keeps HOME from a Windows program and puts its own USERPROFILE in its place: the
  // profiles file is found under the temporary home through XDG_CONFIG_HOME instead.
  if (OnWindows()) env_["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  env_["MORVANE_ENDPOINT"] = sim_->Url();
  env_["MORVANE_TOKEN"] = "demo-token";
}

void E2E::TearDown() {
  sim_.reset();
  if (HasFailure() && std::getenv("MORV_E2E_KEEP") != nullptr) {
    std::fprintf(stderr, "kept %s\n", root_.c_str());
    return;
  }
  // The error_code overload does not throw, so a folder that cannot be removed does not fail the
  // test.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void E2E::RestartSim(SimOptions options) {
  // The old service is gone before the new one starts. MakeSimOptions is not called again, so a
  // TLS fixture must pass its certificate in `options`.
  sim_.reset();
  sim_ = std::make_unique<Sim>(std::move(options));
  env_["MORVANE_ENDPOINT"] = sim_->Url();
}

Env E2E::MorvEnv(const Env& extra) const {
  Env env = env_;
  for (const auto& [name, value] : extra) {
    // kUnset contains NUL bytes, which a real environment value cannot hold, so the two cannot be
    // confused.
    if (value == kUnset) {
      env.erase(name);
    } else {
      env[name] = value;
    }
  }
  return env;
}

RunResult E2E::Morv(std::vector<std::string> args, const Env& extra, std::string_view stdinData) {
  return MorvInEnv(std::move(args), MorvEnv(extra), stdinData);
}

RunResult E2E::MorvInEnv(std::vector<std::string> args, const Env& env,
                         std::string_view stdinData) {
  args.insert(args.begin(), MorvProgram());
  SpawnOptions options;
  options.cwd = work_.string();
  return morv::test::Run(args, env, options, stdinData);
}

std::unique_ptr<Child> E2E::StartMorv(std::vector<std::string> args, const Env& extra,
                                      SpawnOptions options) {
  args.insert(args.begin(), MorvProgram());
  if (options.cwd.empty()) options.cwd = work_.string();
  return std::make_unique<Child>(args, MorvEnv(extra), options);
}

std::filesystem::path E2E::ConfigPath() const {
  return home_ / ".config" / "morvane" / "config.yaml";
}

void E2E::WriteConfig(std::string_view yaml) {
  // WriteFile returns the absolute path, and permissions() replaces the whole mode, whatever the
  // umask left.
  std::filesystem::path path = WriteFile(ConfigPath(), yaml);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
}

SimOptions TlsE2E::MakeSimOptions() const {
  // The CA and the issued files stay in members, so CaCert() and ServiceTls() can be used only
  // after this has run.
  ca_ = std::make_unique<TestCa>(Root() / "pki");
  LeafSpec leaf;
  leaf.subjectAltName = SubjectAltName();
  serviceTls_ = ca_->Issue("sim", leaf);
  SimOptions o;
  o.tlsCert = serviceTls_.cert;
  o.tlsKey = serviceTls_.key;
  return o;
}

std::string ExampleStack() {
  std::ifstream in(MORV_EXAMPLE_STACK, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // ADD_FAILURE marks the test failed but does not stop it; the caller still gets the text,
  // possibly empty.
  if (!in || text.str().empty()) ADD_FAILURE() << "cannot read " << MORV_EXAMPLE_STACK;
  return text.str();
}

std::string E2E::ReadConfig() const {
  std::ifstream in(ConfigPath(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool E2E::ConfigExists() const { return std::filesystem::exists(ConfigPath()); }

std::filesystem::path E2E::WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path full = path.is_absolute() ? path : work_ / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("could not write " + full.string());
  return full;
}

}  // namespace morv::test
