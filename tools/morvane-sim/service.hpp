#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morv::sim {

// Ordered so that records keep the member order in which they were made or planted.
using Json = nlohmann::ordered_json;

enum class Seed { kDemo, kEmpty };

// The mutable account behind a Service; defined with the routes in service.cpp.
struct Account;

/// One answer of the API: a status and a JSON body (empty for 204).
struct Reply {
  int status = 200;
  std::string body;
};

/// Encodes a JSON value compactly; text that is not UTF-8 is replaced rather than refused, so a
/// recorded or planted oddity never stops an answer.
std::string Dump(const Json& value);

/// The account behind the API. Every collection lives in memory and is guarded by one mutex;
/// all members may be called from several threads. Ids, secrets and timestamps come from a
/// generator that restarts with every Reset, so a run against the same seed is repeatable.
class Service {
public:
  /// `tokens` are the bearer secrets that the API accepts (never empty: the caller supplies
  /// the default).
  Service(Seed seed, std::vector<std::string> tokens);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Answers one API request. `path` is the raw request path, percent-escaped as received and
  /// without its query; `authorization` is the Authorization header, empty when absent.
  Reply Handle(std::string_view method, std::string_view path, std::string_view authorization,
               std::string_view body);

  /// The eight collections: plans, balance, me, tokens, vms, networks, security_groups,
  /// ssh_keys.
  Json State() const;

  /// Replaces the collections that `patch` names with its values, verbatim. Returns an error
  /// text ("state must be a JSON object", "unknown collection %s") and changes nothing when
  /// the patch is not acceptable; returns an empty text on success.
  std::string SetState(const Json& patch);

  /// Back to the seed: collections, revoked tokens and the id generator.
  void Reset();

private:
  mutable std::mutex mutex_;
  Seed seed_;
  std::vector<std::string> tokens_;
  std::unique_ptr<Account> account_;
};

}  // namespace morv::sim
