#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/sim.hpp"

namespace morv::test {

/// A value for an entry of `extra` in E2E::Morv that removes the variable instead of setting it.
inline const std::string kUnset = std::string("\0unset\0", 7);

/// The program under test: MORV_TEST_PROGRAM when set (the Windows build through Wine, by a
/// wrapper script), else the morv of this build.
const std::string& MorvProgram();

/// Whether the program under test is the Windows build (MORV_TEST_WINDOWS=1): paths read back
/// with backslashes, files have no POSIX modes, and what needs a pty, signals, the name resolver
/// preloaded into the process or a POSIX shell cannot be tested.
bool OnWindows();

/// Skips the rest of a test that cannot run against the Windows build, saying why.
#define MORV_SKIP_ON_WINDOWS(why)                                                                  \
  do {                                                                                             \
    if (::morv::test::OnWindows()) GTEST_SKIP() << "not on Windows: " << (why);                    \
  } while (false)

/// The repository's example stack file (examples/stack.yaml) as checked in; a test that cannot
/// read it fails.
std::string ExampleStack();

/// The end-to-end fixture: a fresh local service and a fresh temporary HOME for each test, and
/// the real `morv` binary run in an environment that holds only what the test means it to.
///
/// The default environment (DefaultEnv) is BaseEnv() plus HOME=<temporary home>,
/// MORVANE_ENDPOINT=<service url> and MORVANE_TOKEN=demo-token; XDG_CONFIG_HOME and every
/// other variable are unset. Commands run with WorkDir() as their working directory.
class E2E : public ::testing::Test {
protected:
  /// The options of the service that each test starts with; override in a derived fixture.
  virtual SimOptions MakeSimOptions() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  Sim& sim() { return *sim_; }
  /// Replaces the service with a new one; MORVANE_ENDPOINT of DefaultEnv follows it.
  void RestartSim(SimOptions options);

  const std::filesystem::path& Root() const { return root_; }  // holds home/ and work/
  const std::filesystem::path& Home() const { return home_; }
  const std::filesystem::path& WorkDir() const { return work_; }

  /// The environment that Morv starts from; a test may change it for all its later runs.
  Env& DefaultEnv() { return env_; }
  /// DefaultEnv with `extra` laid over it (a kUnset value removes the variable).
  Env MorvEnv(const Env& extra = {}) const;

  /// Runs morv with `args` and waits for it (see Run for the limits).
  RunResult Morv(std::vector<std::string> args, const Env& extra = {},
                 std::string_view stdinData = {});
  /// Runs morv in exactly `env`, nothing added.
  RunResult MorvInEnv(std::vector<std::string> args, const Env& env,
                      std::string_view stdinData = {});
  /// Starts morv for interactive use (prompts, `morv mcp`, signals); pass terminal choices in
  /// `options` (its cwd defaults to WorkDir()).
  std::unique_ptr<Child> StartMorv(std::vector<std::string> args, const Env& extra = {},
                                   SpawnOptions options = {});

  /// The profiles file: $HOME/.config/morvane/config.yaml.
  std::filesystem::path ConfigPath() const;
  /// Writes the profiles file (creating its folders), with permissions 0600.
  void WriteConfig(std::string_view yaml);
  /// The profiles file's text; empty when it does not exist.
  std::string ReadConfig() const;
  bool ConfigExists() const;

  /// Writes `content` to `path` (relative paths are taken from WorkDir()), creating folders;
  /// returns the absolute path.
  std::filesystem::path WriteFile(const std::filesystem::path& path, std::string_view content);

private:
  std::unique_ptr<Sim> sim_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path work_;
  Env env_;
};

/// The fixture with the service on https, behind a certificate for SubjectAltName() issued by a
/// test CA of its own, as real services present them. CaCert() (Root()/pki/ca-cert.pem) is what
/// SSL_CERT_FILE names to trust it; the CA also issues a test's further certificates.
class TlsE2E : public E2E {
protected:
  virtual std::string SubjectAltName() const { return "IP:127.0.0.1"; }
  SimOptions MakeSimOptions() const override;

  TestCa& Ca() { return *ca_; }
  const std::filesystem::path& CaCert() const { return ca_->Cert(); }
  /// The service's certificate and key.
  const TlsFiles& ServiceTls() const { return serviceTls_; }

private:
  // Made by MakeSimOptions, which runs before the service starts.
  mutable std::unique_ptr<TestCa> ca_;
  mutable TlsFiles serviceTls_;
};

}  // namespace morv::test
