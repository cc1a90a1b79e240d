/*
 * Imitates a hosting API in memory: a method, path, authorization and body go in, a status and a
 * JSON body come out. Handle splits the path into segments, tries the public routes, checks the
 * token, then runs the first matching function from a route table. Those functions read and edit
 * one Account, whose JSON state holds the listed records while side tables hold token ids,
 * passwords and address counters. The service mutex is held while a route runs. Reset starts a
 * fresh Account with its generator, clock and counters rewound, so the same calls in the same
 * order give the same answers.
 */
#include "service.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

namespace morv::sim {

namespace {

// Everything the service makes gets a time on a simulated clock that starts here and moves a
// minute per creation, so that answers do not depend on when a test runs.
constexpr std::int64_t kClockStart = 1741946400;  // 2025-03-14T10:00:00Z
constexpr std::int64_t kClockStep = 60;
constexpr std::uint64_t kGeneratorSeed = 0x6d6f7276616e65;  // restarts on every reset
constexpr int kFirstVlan = 1001;
// Passwords and console tickets avoid characters that are easy to misread.
constexpr std::string_view kReadable = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The top-level keys that SetState accepts. Reset fills the same ones, so a new collection has to
// be added in both places.
const char* const kCollections[] = {"plans",    "balance",         "me",      "tokens", "vms",
                                    "networks", "security_groups", "ssh_keys"};

Reply reply(int status, const Json& body) { return Reply{status, Dump(body)}; }
Reply failure(int status, std::string_view message) {
  return reply(status, Json{{"error", std::string(message)}});
}
Reply noContent() { return Reply{204, {}}; }
Reply notFound() { return failure(404, "not found"); }

// Formats in UTC whatever the host's time zone. The result takes 20 characters, so the 32-byte
// buffer leaves room for the terminator.
std::string formatTime(std::int64_t seconds) {
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

// Sizes are compared first because std::equal reads as many characters from b as a has. The casts
// matter since tolower is undefined for a negative char.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Planted records may spell keys in any case (the client matches them that way too), so the
// service looks members up exactly first and then without regard to case.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact key wins even if another spelling of it sorts earlier in the object.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Like member, but creates the member under `key` when the object lacks it.
Json& memberRef(Json& obj, std::string_view key) {
  // Two passes keep the same preference as member: an exact key first, then any spelling. The
  // returned reference points into obj and lasts only until that member is removed or replaced.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return it.value();
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return it.value();
  }
  return obj[std::string(key)];
}

// A missing member and one of the wrong type both give an empty string, so callers cannot tell
// these cases apart.
std::string stringMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Hands back the JSON number itself rather than a C++ integer, so a planted fraction keeps its
// value; anything that is not a number becomes 0.
Json numberMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_number() ? *v : Json(0);
}

// Index of the element of `list` whose id member equals `id`, if any.
std::optional<std::size_t> indexOf(const Json& list, std::string_view idKey, std::string_view id) {
  // SetState does not check shapes, so a collection may hold something other than an array. It
  // then counts as having no match.
  if (!list.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json* v = member(list[i], idKey);
    // The type test must come first, because get_ref throws when the value is not a string.
    if (v != nullptr && v->is_string() && v->get_ref<const std::string&>() == id) return i;
  }
  return std::nullopt;
}

// The pointer leads into the list itself, so edits through it change the account. Do not keep it
// across an append or erase on the same list, which can move the elements.
Json* find(Json& list, std::string_view idKey, std::string_view id) {
  auto i = indexOf(list, idKey, id);
  return i ? &list[*i] : nullptr;
}

// Removes the first match only; planted records that share an id need one call each.
bool erase(Json& list, std::string_view idKey, std::string_view id) {
  auto i = indexOf(list, idKey, id);
  if (!i) return false;
  list.erase(*i);
  return true;
}

// A planted value that is not an array is dropped and replaced by a new array, since push_back
// would throw on most other types.
void append(Json& list, Json value) {
  if (!list.is_array()) list = Json::array();
  list.push_back(std::move(value));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-encoding: "a%20b" becomes "a b". A "%" without two hex digits after it is copied
// as it stands, so malformed input never fails. A "+" is left alone.
std::string decodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure both digits exist: in "%41" i is 0 and 2 < 3 holds, while in "%4" it
    // fails and the "%" is kept as text.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits the part of the path below the API root into decoded segments; a trailing "/" gives
// a final empty segment, so "networks/" and "networks" stay different routes.
std::vector<std::string> segments(std::string_view rest) {
  // The split comes before the decoding, so an encoded slash stays inside its segment: "vm/a%2Fb"
  // gives "vm" and "a/b", not three segments. An empty rest gives one empty segment.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(decodeSegment(rest.substr(start)));
      return out;
    }
    out.push_back(decodeSegment(rest.substr(start, slash - start)));
    start = slash + 1;
  }
}

// Reads the members of a request body with the service's own strictness: the body must be a
// JSON object, keys are exact, null counts as absent, and a wrong JSON type is refused with a
// message that names the member. Only the first fault is kept, so a route reads every member it
// needs and then asks once for the refusal.
class BodyReader {
public:
  explicit BodyReader(std::string_view body) {
    // With exceptions turned off, a parse failure returns a discarded value instead of throwing.
    // An empty body is such a failure. In both refused cases obj_ stays an empty object, so the
    // readers below can still be called and just find nothing.
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
      fail("invalid JSON body");
    } else if (!parsed.is_object()) {
      fail("request body must be a JSON object");
    } else {
      obj_ = std::move(parsed);
    }
  }

  std::optional<std::string> text(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      fail(std::string(key) + " must be a string");
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  std::optional<bool> flag(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) {
      fail(std::string(key) + " must be a boolean");
      return std::nullopt;
    }
    return it->get<bool>();
  }

  // The test goes by how the number is written: 22 is accepted, while 22.0 is parsed as a float
  // and refused.
  std::optional<std::int64_t> integer(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) {
      fail(std::string(key) + " must be an integer");
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  }

  /// The 400 answer for the first fault found so far, if there was one.
  std::optional<Reply> refusal() const {
    if (error_.empty()) return std::nullopt;
    return failure(400, error_);
  }

private:
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  Json obj_ = Json::object();
  std::string error_;
};

// Mixes each byte in with an xor and a multiplication that wraps at 64 bits, then prints the low
// 32 bits with the lowest hex digit first: low bits of 0x12345678 would come out as "87654321".
// The result is always eight characters and depends on nothing but the input.
std::string fnvHex(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(digits[h & 0xf]);
    h >>= 4;
  }
  return out;
}

// "2001:db8:1000:1::/64" gives "2001:db8:1000:1::"; a subnet of another shape gets a prefix
// of its own so that an address can still be made.
std::string subnetBase(const std::string& subnet) {
  // Without a "/" find returns npos and substr keeps the whole text, so a bare "2001:db8::" works
  // too. The base has to end in "::" because the caller appends the host number straight after it.
  std::string prefix = subnet.substr(0, subnet.find('/'));
  if (prefix.size() >= 2 && prefix.compare(prefix.size() - 2, 2, "::") == 0) return prefix;
  return "2001:db8:1000:ffff::";
}

// Gives lower-case digits without leading zeros, as address groups are written: 10 becomes "a" and
// 16 becomes "10".
std::string hex(std::int64_t v) {
  std::array<char, 24> buf{};
  std::snprintf(buf.data(), buf.size(), "%llx", static_cast<unsigned long long>(v));
  return buf.data();
}

}  // namespace

// Writes compact JSON on one line. Bytes that are not valid UTF-8 are replaced rather than making
// dump throw, so text that arrived percent-decoded or planted cannot abort an answer.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The mutable account and the generator behind new ids. Only touched under Service::mutex_.
struct Account {
  // Holds the collections as they are sent to clients. Secrets and passwords live in the maps
  // below instead, so listing a collection or calling State does not show them.
  Json state = Json::object();
  std::map<std::string, std::string> tokenIds;   // secret -> id of its APIToken entry
  std::set<std::string> revoked;                 // secrets whose entry was deleted
  std::map<std::string, std::string> passwords;  // server id -> root password
  std::map<std::string, std::int64_t> nextHost;  // network id -> next host number
  // Ids, passwords and console tickets all draw from this one sequence, so an added or removed
  // draw changes every value made after it.
  std::mt19937_64 rng{kGeneratorSeed};
  std::int64_t clock = kClockStart;
  // Counts networks ever made, not those present. Deleting one does not lower it, so a VLAN number
  // or subnet is not handed out twice between resets.
  std::int64_t networksMade = 0;
  std::int64_t serversMade = 0;

  // Fills 16 bytes from two 64-bit draws, taking the lowest byte of each first. The bytes are
  // picked apart by shifting, so the text does not depend on the machine's byte order.
  std::string uuid() {
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint64_t r = rng();
      for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    // These two lines set the fixed bits of a version 4 UUID: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // Hyphens go before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 grouping.
      if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
      out.push_back(digits[b[i] >> 4]);
      out.push_back(digits[b[i] & 0xf]);
    }
    return out;
  }

  // The alphabet must not be empty, or size() - 1 would wrap to a huge bound. How the distribution
  // maps draws to indexes is left to the standard library, so the text can differ between library
  // implementations even with the same seed.
  std::string secret(std::size_t length, std::string_view alphabet) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[pick(rng)]);
    return out;
  }

  // Advances before formatting, so reading the time is what moves the clock: the first stamp after
  // a reset is 10:01:00Z, the second 10:02:00Z.
  std::string now() {
    clock += kClockStep;
    return formatTime(clock);
  }

  // Shared by the network route and by server creation with a new network; callers check the name
  // and mode. The returned record is a copy of the stored one.
  Json makeNetwork(const std::string& name, const std::string& mode) {
    std::int64_t n = networksMade++;
    // The first network has n = 0 and leaves the fourth group out: 2001:db8:1000::/64 with VLAN
    // 1001. The second gets 2001:db8:1000:1::/64 with VLAN 1002, and the seventeenth, n = 16, gets
    // 2001:db8:1000:10::/64.
    std::string subnet = n == 0 ? "2001:db8:1000::/64" : "2001:db8:1000:" + hex(n) + "::/64";
    Json net = {{"id", uuid()},          {"name", name},      {"vlan", kFirstVlan + n},
                {"ipv6_subnet", subnet}, {"ipv6_mode", mode}, {"enable_public_ipv6", false},
                {"created_at", now()}};
    append(state["networks"], net);
    return net;
  }
};

namespace {

// Plan keys are spelled "ID", "VCPU" and so on, unlike the lower-case keys of servers or networks.
// Lookups in this collection pass "ID", and planSummary translates the rest.
Json demoPlans() {
  struct P {
    const char* id;
    const char* name;
    int vcpu, ram, disk, cents;
  };
  const P plans[] = {
      {"0b6f2c1e-5d3a-4c8e-9f1a-2e7d4b9c0a11", "Cinder", 1, 1024, 20, 400},
      {"1c7a3d2f-6e4b-4d9f-8a2b-3f8e5c0d1b22", "Pewter", 2, 2048, 40, 1000},
      {"2d8b4e3a-7f5c-4eaa-9b3c-4a9f6d1e2c33", "Basalt", 4, 8192, 80, 2800},
      {"3e9c5f4b-8a6d-4fbb-ac4d-5b0a7e2f3d44", "Obsidian", 8, 16384, 160, 5600},
  };
  Json out = Json::array();
  for (const P& p : plans) {
    out.push_back({{"ID", p.id},
                   {"Name", p.name},
                   {"VCPU", p.vcpu},
                   {"RAMMb", p.ram},
                   {"DiskGb", p.disk},
                   {"PriceCents", p.cents},
                   {"CreatedAt", "2024-01-15T12:00:00Z"}});
  }
  return out;
}

Json demoMe() {
  return {{"ID", "7f3e2a1b-9c8d-4e5f-a6b7-c8d9e0f1a2b3"},
          {"Email", "dana@example.com"},
          {"FirstName", "Dana"},
          {"EmailVerified", true},
          {"HostingRole", "customer"},
          {"IsBanned", false}};
}

// The id and date are fixed text rather than uuid() and now(), so planting this key does not shift
// the generator or the clock.
Json laptopKey() {
  return {{"id", "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d"},
          {"name", "laptop"},
          {"public_key",
           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHq8rQ2mZ0y7Vd3Kx9WfT1bL4pN6sE5cJ2hG8uA0oRtY "
           "dana@laptop"},
          {"created_at", "2025-01-08T16:42:10Z"}};
}

// Turns a plan's keys into the lower-case form used inside a server record. Members that a planted
// plan lacks become an empty string or 0 instead of failing the request.
Json planSummary(const Json& plan) {
  return {{"name", stringMember(plan, "Name")},
          {"vcpu", numberMember(plan, "VCPU")},
          {"ram_mb", numberMember(plan, "RAMMb")},
          {"disk_gb", numberMember(plan, "DiskGb")},
          {"price_cents", numberMember(plan, "PriceCents")}};
}

bool isIPv6Prefix(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos || slash == 0 || cidr.find(':') > slash) return false;
  std::string len = cidr.substr(slash + 1);
  // At most three digits get through, so the stoi below can neither throw on bad text nor
  // overflow; "::/129" is then caught by the range test.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return false;
  }
  if (std::stoi(len) > 128) return false;
  return std::all_of(cidr.begin(), cidr.begin() + static_cast<std::ptrdiff_t>(slash), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
}

// One API request as a route sees it. Routes run under Service::mutex_.
struct Call {
  // The references and views are borrowed from Handle and end with the request, so a route must
  // copy whatever it stores. The state member is account.state under a shorter name.
  Account& account;
  Json& state;
  std::string_view method;              // HEAD arrives here as GET
  const std::vector<std::string>& seg;  // the decoded segments below the API root
  std::string_view body;
};

using Handler = Reply (*)(Call&);

struct Route {
  std::string_view method;
  // Segments below the API root, "/"-separated: "*" takes any non-empty segment, every other
  // segment must match exactly, and a trailing "/" asks for a final empty segment.
  std::string_view pattern;
  // A plain function pointer, which lets the tables be constexpr.
  Handler handle;
};

bool matches(std::string_view pattern, const std::vector<std::string>& seg) {
  for (std::size_t i = 0;; ++i) {
    const std::size_t slash = pattern.find('/');
    const std::string_view want = pattern.substr(0, slash);
    // Must precede the comparison, which would otherwise read past the end of seg.
    if (i == seg.size()) return false;
    if (want == "*" ? seg[i].empty() : seg[i] != want) return false;
    if (slash == std::string_view::npos) return i + 1 == seg.size();
    pattern.remove_prefix(slash + 1);
  }
}

template <std::size_t N>
const Route* route(const Route (&table)[N], std::string_view method,
                   const std::vector<std::string>& seg) {
  for (const Route& r : table) {
    if (r.method == method && matches(r.pattern, seg)) return &r;
  }
  return nullptr;
}

// The scheme is compared without regard to case, the secret exactly. The decision rests on
// tokenIds and revoked, not on the listed "tokens" collection, so planting entries there with
// SetState neither grants nor removes access.
bool authorized(const Account& a, std::string_view authorization) {
  constexpr std::string_view kBearer = "bearer ";
  std::string token;
  if (authorization.size() > kBearer.size() &&
      equalFold(authorization.substr(0, kBearer.size()), kBearer)) {
    token = std::string(authorization.substr(kBearer.size()));
  }
  return a.tokenIds.count(token) != 0 && a.revoked.count(token) == 0;
}

// Account.

Reply plans(Call& c) { return reply(200, c.state["plans"]); }

Reply balance(Call& c) { return reply(200, Json{{"balance", c.state["balance"]}}); }

Reply me(Call& c) { return reply(200, c.state["me"]); }

Reply tokens(Call& c) { return reply(200, c.state["tokens"]); }

Reply deleteToken(Call& c) {
  // The route pattern has already required this segment, so indexing needs no check; the same goes
  // for the seg lookups in the other routes.
  const std::string& id = c.seg[1];
  // An id that is not listed is refused before anything is revoked. An account that lists no
  // tokens therefore answers 404 here and its secrets go on working.
  if (!erase(c.state["tokens"], "id", id)) return failure(404, "token not found");
  // The map runs from secret to id, so finding the secret takes a scan. The secret is marked in
  // revoked rather than removed; the next request that uses it gets 401, even when the token
  // deleted itself.
  for (const auto& [secret, tokenId] : c.account.tokenIds) {
    if (tokenId == id) c.account.revoked.insert(secret);
  }
  return noContent();
}

// Servers.

Reply servers(Call& c) { return reply(200, c.state["vms"]); }

// Every check comes before the first change, so a refused request leaves no network behind, uses
// no serial number and draws nothing from the generator. Keep new checks above the line that makes
// the summary.
Reply createServer(Call& c) {
  Account& a = c.account;
  Json& s = c.state;
  BodyReader r(c.body);
  auto planId = r.text("plan_id");
  auto os = r.text("os");
  auto hostname = r.text("hostname");
  auto keyId = r.text("ssh_key_id");
  auto networkId = r.text("network_id");
  auto newNetwork = r.text("new_network_name");
  auto groupId = r.text("security_group_id");
  auto publicIPv6 = r.flag("assign_public_ipv6");
  if (auto refused = r.refusal()) return *refused;
  if (!hostname || hostname->empty()) return failure(400, "hostname is required");
  if (!planId || planId->empty()) return failure(400, "plan_id is required");
  const Json* plan = find(s["plans"], "ID", *planId);
  if (plan == nullptr) return failure(400, "plan not found");
  if (!keyId || keyId->empty()) return failure(400, "ssh_key_id is required");
  if (find(s["ssh_keys"], "id", *keyId) == nullptr) return failure(400, "ssh key not found");
  // A non-empty new_network_name wins over network_id, which is then not looked up at all, so a
  // wrong id beside a new name causes no error.
  const bool joinNew = newNetwork && !newNetwork->empty();
  if (!joinNew && networkId && find(s["networks"], "id", *networkId) == nullptr) {
    return failure(400, "network not found");
  }
  if (groupId && find(s["security_groups"], "id", *groupId) == nullptr) {
    return failure(400, "security group not found");
  }
  // Copied into the server, so its figures stay as they were at creation even if the plans are
  // replaced later.
  Json summary = planSummary(*plan);

  std::string privateAddr;
  if (joinNew || networkId) {
    // A copy in both cases, so nothing here depends on where the record sits in the list.
    Json net =
        joinNew ? a.makeNetwork(*newNetwork, "static") : *find(s["networks"], "id", *networkId);
    // emplace inserts 2 only for a network not seen before and otherwise returns the running
    // counter. In 2001:db8:1000::/64 the first server gets 2001:db8:1000::2 and the ninth
    // 2001:db8:1000::a. Deleting a server does not free its number.
    auto host = a.nextHost.emplace(stringMember(net, "id"), 2).first;
    privateAddr = subnetBase(stringMember(net, "ipv6_subnet")) + hex(host->second++);
  }
  std::string publicAddr;
  // Counts every server, with or without a public address. If the second server declines one, the
  // first has 2001:db8:4d2:1::1 and the third 2001:db8:4d2:3::1.
  std::int64_t serial = ++a.serversMade;
  // Leaving the flag out means yes; only an explicit false goes without a public address.
  if (publicIPv6.value_or(true)) publicAddr = "2001:db8:4d2:" + hex(serial) + "::1";

  // The public address comes first, matching the choice for ipv6_address below. With neither kind
  // the list is empty, ipv6_address is an empty string and the two specific members are left out.
  Json addrs = Json::array();
  if (!publicAddr.empty()) addrs.push_back(publicAddr);
  if (!privateAddr.empty()) addrs.push_back(privateAddr);
  std::string id = a.uuid();
  Json vm = {{"id", id},
             {"hostname", *hostname},
             {"ipv6_address", publicAddr.empty() ? privateAddr : publicAddr}};
  if (!publicAddr.empty()) vm["public_ipv6_address"] = publicAddr;
  if (!privateAddr.empty()) vm["private_ipv6_address"] = privateAddr;
  vm["ipv6_addresses"] = addrs;
  vm["os"] = os.value_or("ubuntu-24.04");
  vm["status"] = "running";
  vm["region"] = "fsn1";
  vm["rdns"] = nullptr;
  vm["created_at"] = a.now();
  vm["plan"] = summary;
  // Stored beside the record, not in it, so server answers do not carry the password;
  // serverPassword is the route that reads it.
  a.passwords[id] = a.secret(20, kReadable);
  append(s["vms"], vm);
  return reply(201, vm);
}

// The server that the second segment names; every route below vm/* answers 404 without it.
Json* server(Call& c) { return find(c.state["vms"], "id", c.seg[1]); }

Reply noServer() { return failure(404, "server not found"); }

Reply getServer(Call& c) {
  Json* vm = server(c);
  if (vm == nullptr) return noServer();
  return reply(200, *vm);
}

// The password goes along with the record, so passwords keeps no entry for a server deleted this
// way.
Reply deleteServer(Call& c) {
  if (server(c) == nullptr) return noServer();
  erase(c.state["vms"], "id", c.seg[1]);
  c.account.passwords.erase(c.seg[1]);
  return noContent();
}

Reply powerServer(Call& c) {
  Json* vm = server(c);
  if (vm == nullptr) return noServer();
  // The route table admits only start, stop and restart here, so everything but "stop" leaves the
  // server running. The current status is not consulted: starting a running server succeeds as
  // well.
  const std::string& action = c.seg[2];
  std::string status = action == "stop" ? "stopped" : "running";
  (*vm)["status"] = status;
  return reply(200, Json{{"message", action + " requested"}, {"status", status}});
}

// GET shows the password made with the server; POST makes a new one.
Reply serverPassword(Call& c) {
  if (server(c) == nullptr) return noServer();
  Account& a = c.account;
  const bool renew = c.method == "POST";
  auto it = a.passwords.find(c.seg[1]);
  // A server planted through SetState has no entry in passwords. The first GET then makes one and
  // stores it, so later GETs show the same text until a POST renews it.
  if (renew || it == a.passwords.end()) {
    it = a.passwords.insert_or_assign(c.seg[1], a.secret(20, kReadable)).first;
  }
  std::string message = renew ? "Password reset. The new password is active immediately."
                              : "This is the initial root password. Change it after first login.";
  return reply(200, Json{{"password", it->second}, {"message", message}});
}

Reply setRdns(Call& c) {
  Json* vm = server(c);
  if (vm == nullptr) return noServer();
  BodyReader r(c.body);
  auto rdns = r.text("rdns");
  if (auto refused = r.refusal()) return *refused;
  // Null counts as absent and is refused too, while an empty string is accepted and stored.
  if (!rdns) return failure(400, "rdns is required");
  (*vm)["rdns"] = *rdns;
  return reply(200, Json{{"id", c.seg[1]}, {"rdns", *rdns}});
}

Reply console(Call& c) {
  Json* vm = server(c);
  if (vm == nullptr) return noServer();
  // The console needs a running machine.
  if (stringMember(*vm, "status") != "running") return failure(409, "server is not running");
  Account& a = c.account;
  // Both values are drawn afresh on each call, ticket first, and are not stored in the account.
  // Opening a console thus shifts the ids made afterwards.
  return reply(200, Json{{"ticket", a.secret(8, kReadable)},
                         {"session", a.secret(32, "0123456789abcdef")},
                         {"expires_in", 60}});
}

// Networks.

Reply networks(Call& c) { return reply(200, c.state["networks"]); }

Reply createNetwork(Call& c) {
  BodyReader r(c.body);
  auto name = r.text("name");
  auto mode = r.text("ipv6_mode");
  if (auto refused = r.refusal()) return *refused;
  if (!name || name->empty()) return failure(400, "name is required");
  // An absent or empty mode becomes "static". The names are compared exactly, so "SLAAC" is
  // refused.
  std::string chosen = mode && !mode->empty() ? *mode : "static";
  if (chosen != "static" && chosen != "slaac" && chosen != "dhcpv6") {
    return failure(400, "invalid ipv6_mode");
  }
  return reply(201, c.account.makeNetwork(*name, chosen));
}

// Servers on the network are not looked at: they keep their private address, and the deletion is
// not refused because of them.
Reply deleteNetwork(Call& c) {
  if (!erase(c.state["networks"], "id", c.seg[1])) return failure(404, "network not found");
  return noContent();
}

// Firewall groups.

Reply groups(Call& c) { return reply(200, c.state["security_groups"]); }

Reply createGroup(Call& c) {
  BodyReader r(c.body);
  auto name = r.text("name");
  auto description = r.text("description");
  if (auto refused = r.refusal()) return *refused;
  if (!name || name->empty()) return failure(400, "name is required");
  Json group = {{"id", c.account.uuid()},
                {"name", *name},
                {"description", description.value_or("")},
                {"rules", Json::array()},
                {"created_at", c.account.now()}};
  append(c.state["security_groups"], group);
  return reply(201, group);
}

Reply deleteGroup(Call& c) {
  if (!erase(c.state["security_groups"], "id", c.seg[1])) {
    return failure(404, "security group not found");
  }
  return noContent();
}

Reply noGroup() { return failure(404, "security group not found"); }

Reply addRule(Call& c) {
  // The pointer stays good until the append at the end, since nothing in between changes the list
  // of groups.
  Json* group = find(c.state["security_groups"], "id", c.seg[1]);
  if (group == nullptr) return noGroup();
  BodyReader r(c.body);
  auto direction = r.text("direction");
  auto protocol = r.text("protocol");
  auto from = r.integer("from_port");
  auto to = r.integer("to_port");
  auto cidr = r.text("cidr");
  auto action = r.text("action");
  auto description = r.text("description");
  if (auto refused = r.refusal()) return *refused;
  // An empty optional differs from every string, so a missing direction is refused by this same
  // test and can be dereferenced below. Protocol and action work the same way.
  if (direction != "inbound" && direction != "outbound") {
    return failure(400, "direction must be inbound or outbound");
  }
  if (protocol != "tcp" && protocol != "udp" && protocol != "icmp" && protocol != "all") {
    return failure(400, "protocol must be tcp, udp, icmp or all");
  }
  // An absent port is stored as 0.
  std::int64_t fromPort = from.value_or(0);
  std::int64_t toPort = to.value_or(0);
  if (fromPort < 0 || fromPort > 65535 || toPort < 0 || toPort > 65535) {
    return failure(400, "ports must be between 0 and 65535");
  }
  // A to_port of 0 counts as not given, so from_port 22 alone is accepted and stored as 22 and 0,
  // while 443 to 80 is refused.
  if (toPort != 0 && fromPort > toPort) return failure(400, "from_port must not exceed to_port");
  if (!cidr || cidr->empty()) return failure(400, "cidr is required");
  if (!isIPv6Prefix(*cidr)) return failure(400, "cidr must be an IPv6 prefix such as ::/0");
  if (action != "allow" && action != "drop") return failure(400, "action must be allow or drop");
  Json rule = {{"id", c.account.uuid()}, {"direction", *direction},
               {"protocol", *protocol},  {"from_port", fromPort},
               {"to_port", toPort},      {"cidr", *cidr},
               {"action", *action},      {"description", description.value_or("")}};
  // Goes through memberRef because a planted group may spell the member "Rules" or lack it; in the
  // second case it is created here.
  append(memberRef(*group, "rules"), rule);
  return reply(201, rule);
}

Reply deleteRule(Call& c) {
  Json* group = find(c.state["security_groups"], "id", c.seg[1]);
  if (group == nullptr) return noGroup();
  // The segments are "security-groups", group id, "rules", rule id, hence index 3. A group without
  // a rules member gains an empty one on the way, which append later turns into an array.
  if (!erase(memberRef(*group, "rules"), "id", c.seg[3])) return failure(404, "rule not found");
  return noContent();
}

// SSH keys.

Reply keys(Call& c) { return reply(200, c.state["ssh_keys"]); }

// The key text is stored as sent, without parsing it, and adding the same key twice gives two
// records with different ids.
Reply addKey(Call& c) {
  BodyReader r(c.body);
  auto name = r.text("name");
  auto publicKey = r.text("public_key");
  if (auto refused = r.refusal()) return *refused;
  if (!name || name->empty()) return failure(400, "name is required");
  if (!publicKey || publicKey->empty()) return failure(400, "public_key is required");
  Json key = {{"id", c.account.uuid()},
              {"name", *name},
              {"public_key", *publicKey},
              {"created_at", c.account.now()}};
  append(c.state["ssh_keys"], key);
  return reply(201, key);
}

Reply deleteKey(Call& c) {
  if (!erase(c.state["ssh_keys"], "id", c.seg[1])) return failure(404, "ssh key not found");
  return noContent();
}

// Answered without a token.
constexpr Route kPublicRoutes[] = {
    {"GET", "public/plans", plans},
};

// The first route that matches answers, so a fixed segment comes before a wildcard in its
// place.
constexpr Route kRoutes[] = {
    {"GET", "billing/balance", balance},
    {"GET", "auth/me", me},
    {"GET", "tokens", tokens},
    {"DELETE", "tokens/*", deleteToken},

    {"GET", "vm/list", servers},
    {"POST", "vm/create", createServer},
    {"GET", "vm/*", getServer},
    {"DELETE", "vm/*", deleteServer},
    {"POST", "vm/*/start", powerServer},
    {"POST", "vm/*/stop", powerServer},
    {"POST", "vm/*/restart", powerServer},
    {"GET", "vm/*/password", serverPassword},
    {"POST", "vm/*/password", serverPassword},
    {"PATCH", "vm/*/rdns", setRdns},
    {"GET", "vm/*/vnc", console},

    {"GET", "networks/", networks},
    {"POST", "networks/create", createNetwork},
    {"DELETE", "networks/*", deleteNetwork},

    {"GET", "security-groups/", groups},
    {"POST", "security-groups/", createGroup},
    {"DELETE", "security-groups/*", deleteGroup},
    {"POST", "security-groups/*/rules", addRule},
    {"DELETE", "security-groups/*/rules/*", deleteRule},

    {"GET", "ssh-keys/", keys},
    {"POST", "ssh-keys/", addKey},
    {"DELETE", "ssh-keys/*", deleteKey},
};

}  // namespace

// Both members are set before Reset reads them, and tokens_ is kept so that each later Reset can
// register the same secrets again.
Service::Service(Seed seed, std::vector<std::string> tokens)
    : seed_(seed), tokens_(std::move(tokens)) {
  Reset();
}

// Account is a complete type at this point, which a unique_ptr to it needs in order to be
// destroyed.
Service::~Service() = default;

// Builds the new account aside and swaps it in at the end, so a concurrent request sees either the
// old account or the finished new one. As revoked starts empty, a secret whose token was deleted
// works again.
void Service::Reset() {
  auto account = std::make_unique<Account>();
  Json& s = account->state;
  s["plans"] = demoPlans();
  s["balance"] = seed_ == Seed::kDemo ? 12345 : 0;
  s["me"] = demoMe();
  s["tokens"] = Json::array();
  s["vms"] = Json::array();
  s["networks"] = Json::array();
  s["security_groups"] = Json::array();
  s["ssh_keys"] = Json::array();
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    // The secrets work in both seeds; only the demo account lists them.
    std::string id = account->uuid();
    // emplace keeps the first entry, so a secret passed twice stays tied to the id made for its
    // first occurrence.
    account->tokenIds.emplace(tokens_[i], id);
    if (seed_ != Seed::kDemo) continue;
    // With three tokens the names are "cli", "cli-2" and "cli-3". The lookup text is derived from
    // the secret by hash, so the list does not show the secret itself.
    s["tokens"].push_back({{"id", id},
                           {"name", i == 0 ? std::string("cli") : "cli-" + std::to_string(i + 1)},
                           {"lookup", "mrv_" + fnvHex(tokens_[i])},
                           {"scope", "write"},
                           {"last_used_at", "2025-03-14T09:58:12Z"},
                           {"expires_at", "2026-03-14T00:00:00Z"},
                           {"created_at", "2025-01-08T16:40:55Z"}});
  }
  if (seed_ == Seed::kDemo) {
    // This entry has no secret in tokenIds: it can be listed and deleted, but deleting it revokes
    // nothing.
    s["tokens"].push_back({{"id", account->uuid()},
                           {"name", "backup-script"},
                           {"lookup", "mrv_" + fnvHex("backup-script")},
                           {"scope", "read"},
                           {"last_used_at", nullptr},
                           {"expires_at", nullptr},
                           {"created_at", "2025-02-02T07:05:00Z"}});
    s["ssh_keys"].push_back(laptopKey());
  }
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

// Returns a copy made while the lock is held, so the caller can read it while requests go on
// changing the account.
Json Service::State() const {
  std::lock_guard lock(mutex_);
  return account_->state;
}

std::string Service::SetState(const Json& patch) {
  if (!patch.is_object()) return "state must be a JSON object";
  // All keys are checked before any value is stored, so a refused patch changes nothing. Names
  // must match exactly, including case.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (std::find(std::begin(kCollections), std::end(kCollections), it.key()) ==
        std::end(kCollections)) {
      return "unknown collection " + it.key();
    }
  }
  std::lock_guard lock(mutex_);
  // Each value replaces its whole collection; nothing is merged, and collections not named stay as
  // they are. Shapes are not checked, which is why the helpers above tolerate odd ones. The empty
  // string returned next means success.
  for (auto it = patch.begin(); it != patch.end(); ++it) account_->state[it.key()] = it.value();
  return {};
}

Reply Service::Handle(std::string_view method, std::string_view path,
                      std::string_view authorization, std::string_view body) {
  constexpr std::string_view kRoot = "/api/v1/";
  // The root needs its final slash, so "/api/v1" gives 404 here, before any token is looked at.
  if (path.substr(0, kRoot.size()) != kRoot) return notFound();
  const std::vector<std::string> seg = segments(path.substr(kRoot.size()));
  // HEAD runs the GET route and still gets its body in the Reply.
  const std::string_view m = method == "HEAD" ? std::string_view("GET") : method;

  // Held until the route has returned, so requests run one at a time and routes need no locking of
  // their own. A route must not call State, SetState or Reset, which take the same mutex.
  std::lock_guard lock(mutex_);
  Call call{*account_, account_->state, m, seg, body};
  if (const Route* r = route(kPublicRoutes, m, seg)) return r->handle(call);
  // The token is checked before the route, so an unknown route is hidden from a stranger too.
  if (!authorized(*account_, authorization)) return failure(401, "invalid or missing api token");
  if (const Route* r = route(kRoutes, m, seg)) return r->handle(call);
  // A known path with a method it does not offer ends here too: the answer is 404, not 405.
  return notFound();
}

}  // namespace morv::sim
