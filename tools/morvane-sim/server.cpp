/*
 * Answers the simulator's HTTP requests and lets tests watch and disturb them. Each request ends
 * up in dispatch, where paths under /_sim/ go to the test hooks; the rest are logged, counted,
 * perhaps delayed, offered to the stored faults and, if no fault answers, passed to the Service.
 * CountingQueue wraps the library's thread pool to count connections and clears the thread-local
 * flag that dispatch reads. Worker threads share the request log and the fault list under mutex_,
 * while the counters and the listening port are atomic. The port must be the one really bound
 * before a reset fault can find its connection.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

namespace morv::sim {

namespace {

// Set per connection by the counting queue: whether this connection has carried an API
// request yet. Every request of a connection runs on the thread that took its task.
thread_local bool tlApiSeen = false;

// Headers that the HTTP library adds to each request for its own bookkeeping; no client sent
// them.
bool synthetic(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, status, Json{{"error", message}});
}

// Reads the optional member `key` of a fault; a present member of the wrong type is an error.
template <class T>
bool faultField(const Json& obj, const char* key, std::optional<T>& out, std::string& err) {
  auto it = obj.find(key);
  // A null member counts as absent: `out` stays empty and the call succeeds.
  if (it == obj.end() || it->is_null()) return true;
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = it->is_boolean();
  } else {
    // Only JSON integers pass, so 500 is accepted but 500.0 and "500" are errors.
    ok = it->is_number_integer();
  }
  if (!ok) {
    err = std::string("fault member ") + key + " has the wrong type";
    return false;
  }
  out = it->template get<T>();
  return true;
}

std::optional<Fault> parseFault(const Json& obj, std::string& err) {
  if (!obj.is_object()) {
    err = "a fault must be a JSON object";
    return std::nullopt;
  }
  Fault f;
  std::optional<std::string> path, contentType, redirectTo, bodyContains;
  std::optional<std::int64_t> status, delay, redirectStatus;
  std::optional<bool> reset;
  // The chain stops at the first member that fails, so `err` names that one.
  if (!faultField(obj, "method", f.method, err) || !faultField(obj, "path", path, err) ||
      !faultField(obj, "status", status, err) || !faultField(obj, "body", f.body, err) ||
      !faultField(obj, "content_type", contentType, err) ||
      !faultField(obj, "delay_ms", delay, err) ||
      !faultField(obj, "oversize_bytes", f.oversizeBytes, err) ||
      !faultField(obj, "redirect_to", redirectTo, err) ||
      !faultField(obj, "redirect_status", redirectStatus, err) ||
      !faultField(obj, "reset", reset, err) || !faultField(obj, "times", f.times, err) ||
      !faultField(obj, "body_contains", bodyContains, err)) {
    return std::nullopt;
  }
  if (!path || path->empty()) {
    err = "a fault needs a path";
    return std::nullopt;
  }
  f.path = *path;
  // Absent members keep the defaults of Fault. The status in particular stays empty, which
  // DelayOnly and apply both tell apart from a status that was given.
  if (status) f.status = static_cast<int>(*status);
  if (contentType) f.contentType = *contentType;
  f.delayMs = delay.value_or(0);
  f.redirectTo = redirectTo;
  if (redirectStatus) f.redirectStatus = static_cast<int>(*redirectStatus);
  f.reset = reset.value_or(false);
  f.bodyContains = bodyContains.value_or("");
  return f;
}

// Whether a request makes a record: POST vm/create, networks/create, security-groups/,
// security-groups/<id>/rules or ssh-keys/ below the API root.
bool createsRecord(const std::string& method, const std::string& path) {
  constexpr std::string_view kRoot = "/api/v1/";
  if (method != "POST" || path.rfind(kRoot, 0) != 0) return false;
  const std::string_view rest = std::string_view(path).substr(kRoot.size());
  if (rest == "vm/create" || rest == "networks/create" || rest == "security-groups/" ||
      rest == "ssh-keys/") {
    return true;
  }
  constexpr std::string_view kGroups = "security-groups/";
  constexpr std::string_view kRules = "/rules";
  // The length test comes first because the subtraction below would wrap around for a shorter
  // string. The two affixes take 16 + 6 = 22 characters, so "security-groups/7/rules" (23) leaves
  // the id "7", "security-groups//rules" (22) has no id and is refused, and
  // "security-groups/7/x/rules" is refused for the slash within "7/x".
  return rest.size() > kGroups.size() + kRules.size() &&
         rest.substr(0, kGroups.size()) == kGroups &&
         rest.substr(rest.size() - kRules.size()) == kRules &&
         rest.substr(kGroups.size(), rest.size() - kGroups.size() - kRules.size()).find('/') ==
             std::string_view::npos;
}

}  // namespace

// Tells whether the fault leaves the answer to the API. A content type or a redirect status on its
// own changes nothing here, since each matters only together with another member. A new member
// that makes a fault answer by itself must be added to this test, or dispatch will pass such
// requests on to the service.
bool Fault::DelayOnly() const {
  return !status && !body && !oversizeBytes && !redirectTo && !reset;
}

// A task queue that counts connections on their way to the pool. The server enqueues one task per
// accepted connection, and that task serves all requests the connection carries, so counting tasks
// counts connections.
class Frontend::CountingQueue : public httplib::TaskQueue {
public:
  CountingQueue(std::size_t threads, Frontend& frontend) : pool_(threads), frontend_(frontend) {}

  void enqueue(std::function<void()> fn) override {
    // Counted before a worker is free, so a connection that still waits in the pool's queue is
    // included.
    ++frontend_.accepted_;
    pool_.enqueue([fn = std::move(fn)] {
      // Pool threads are reused. Without this reset, a connection served by a thread whose
      // previous one had carried an API request would not be counted.
      tlApiSeen = false;
      fn();
    });
  }

  void shutdown() override { pool_.shutdown(); }

private:
  httplib::ThreadPool pool_;
  Frontend& frontend_;
};

Frontend::Frontend(Service& service, int listenPort) : service_(service), listenPort_(listenPort) {}

httplib::TaskQueue* Frontend::NewTaskQueue(std::size_t threads) {
  // The server takes ownership of the queue and deletes it when it stops listening. The queue
  // refers back to this Frontend, which therefore has to outlive the server's run.
  return new CountingQueue(threads, *this);
}

void Frontend::Install(httplib::Server& server) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  // The router matches the decoded path, which may hold any byte; routing by the raw path
  // happens in dispatch.
  const std::string any = "[\\s\\S]*";
  server.Get(any, handler)
      .Post(any, handler)
      .Put(any, handler)
      .Patch(any, handler)
      .Delete(any, handler)
      .Options(any, handler);
  // The library insists on a length for POST, PUT and PATCH bodies and refuses a request that
  // has none; HTTP clients send body-less POSTs that way, so such a request is answered here,
  // before the library tries to read a body, as one with an empty body.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A request with either header goes on to the router, whose handler calls dispatch once the
    // body is read. One with neither, such as a usual GET, is finished here. Each request thus
    // passes through dispatch by one route and is logged once.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& ep) {
        // This text remains when the thrown object is not a std::exception.
        std::string what = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        sendError(res, 500, what);
      });
}

void Frontend::dispatch(const httplib::Request& req, httplib::Response& res) {
  // The raw target keeps the percent escapes that the library decodes in req.path, so the log and
  // the fault paths see what the client sent.
  const std::string& target = req.target.empty() ? req.path : req.target;
  const auto q = target.find('?');
  // Without a "?" q is npos and the whole target is the path. "/api/v1/vms?limit=5" gives the path
  // "/api/v1/vms" and the query "limit=5".
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

  // Hooks return before the log, the counter and the faults, so a test's own calls do not disturb
  // what it measures, and a fault cannot block the call that clears it.
  if (path == "/_sim" || path.rfind("/_sim/", 0) == 0) {
    hooks(req, res, path);
    return;
  }

  // Logged before any delay or fault, so a test can see a request that is still held, and one that
  // a fault answers as well.
  record(req, path, query);
  // Three API requests over one kept-alive connection add 1, not 3.
  if (!tlApiSeen) {
    tlApiSeen = true;
    ++apiConnections_;
  }

  if (createDelay_.count() > 0 && createsRecord(req.method, path)) {
    std::this_thread::sleep_for(createDelay_);
  }

  // takeFault returns a copy and has released the lock by now, so the sleep does not hold up other
  // requests. This delay comes on top of the create delay: 200 ms and 300 ms hold a matching
  // create for 500 ms.
  if (auto fault = takeFault(req.method, path, req.body)) {
    if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (!fault->DelayOnly()) {
      apply(*fault, req, res);
      return;
    }
  }

  Reply reply = service_.Handle(req.method, path, req.get_header_value("Authorization"), req.body);
  res.status = reply.status;
  // A 204 response must not carry a body.
  if (reply.status != 204) res.set_content(reply.body, "application/json");
}

void Frontend::record(const httplib::Request& req, const std::string& path,
                      const std::string& query) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    // The object has one slot per lower-case name, so a repeated header keeps the value seen last.
    if (!synthetic(name)) headers[lower(name)] = value;
  }
  Json entry = {{"method", req.method},
                {"path", path},
                {"query", query},
                {"headers", std::move(headers)},
                {"body", req.body}};
  // The entry is built before the lock is taken, which keeps the locked part down to the append.
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
}

std::optional<Fault> Frontend::takeFault(const std::string& method, const std::string& path,
                                         const std::string& body) {
  // The search and the countdown share one lock, so two requests at the same moment cannot both
  // use up the last turn of a fault.
  std::lock_guard lock(mutex_);
  for (Fault& f : faults_) {
    if (f.path != path || (f.method && *f.method != method)) continue;
    if (!f.bodyContains.empty() && body.find(f.bodyContains) == std::string::npos) continue;
    // A used-up fault stays in the list but is passed over, so a later fault for the same path
    // gets its turn. With times 2, two matching requests take it to 1 and then 0, and the third
    // goes past it. Without times it matches until it is cleared.
    if (f.times && *f.times <= 0) continue;
    if (f.times) --*f.times;
    return f;
  }
  return std::nullopt;
}

void Frontend::apply(const Fault& fault, const httplib::Request& req, httplib::Response& res) {
  // The first kind that is set wins: reset, then redirect, then oversize, then a plain body. A
  // redirect uses its own status and ignores the fault's `status`.
  if (fault.reset) {
    resetConnection(req);
    // The connection is already shut down, so this status does not reach the client.
    res.status = 500;
    return;
  }
  if (fault.redirectTo) {
    res.status = fault.redirectStatus;
    res.set_header("Location", *fault.redirectTo);
    return;
  }
  res.status = fault.status.value_or(200);
  if (fault.oversizeBytes) {
    // A JSON array that never closes: a reader that stops at its cap sees valid JSON so far.
    auto size = static_cast<std::size_t>(std::max<std::int64_t>(*fault.oversizeBytes, 0));
    std::string content;
    // Appending two characters at a time can overshoot by one, which the resize cuts off. For size
    // 4 the text grows to "[0,0," and ends as "[0,0". A negative size was raised to 0 above and
    // gives an empty body.
    content.reserve(size + 2);
    if (size > 0) content.push_back('[');
    while (content.size() < size) content.append("0,");
    content.resize(size);
    res.set_content(content, fault.contentType.c_str());
    return;
  }
  res.set_content(fault.body.value_or(""), fault.contentType.c_str());
}

// The HTTP library does not hand its socket to handlers, so the connection is found by its
// two ports among the process's descriptors and shut down; the library's answer then goes
// nowhere and the client sees the connection end without a response.
void Frontend::resetConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int dirFd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    const int fd = static_cast<int>(value);
    // The directory stream being read has a descriptor in this listing too.
    if (fd == dirFd) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != listenPort_.load()) {
      continue;
    }
    // getsockname has overwritten len, so it is set again for the second address.
    len = sizeof peer;
    // The listening socket has the same local port but no peer, so getpeername fails and it is
    // passed over. Among accepted connections the peer's port tells them apart, as all clients are
    // on the same loopback address.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        ntohs(peer.sin_port) != req.remote_port) {
      continue;
    }
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // Shut down but not closed: the descriptor still belongs to the library, which closes it
    // itself. A close here would free the number for another connection while the library goes on
    // using it.
    shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

void Frontend::hooks(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  const std::string& m = req.method;
  if (path == "/_sim/requests" && m == "GET") {
    // The lock is held while the log is turned into text, since another worker may append to it at
    // any moment.
    std::lock_guard lock(mutex_);
    sendJson(res, 200, requests_);
    return;
  }
  if (path == "/_sim/requests" && m == "DELETE") {
    std::lock_guard lock(mutex_);
    requests_ = Json::array();
    res.status = 204;
    return;
  }
  if (path == "/_sim/faults" && m == "POST") {
    Json body = Json::parse(req.body, nullptr, false);
    std::string err;
    auto fault = parseFault(body, err);
    if (!fault) {
      // A discarded body also fails parseFault, as it is not an object, but the client is told the
      // more exact reason.
      sendError(res, 400, body.is_discarded() ? "invalid JSON body" : err);
      return;
    }
    // Taken after parsing, so a refused fault never touches the list. Faults are tried in the
    // order they were added, and the reply gives the new length of the list, used-up ones
    // included.
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(*fault));
    sendJson(res, 201, Json{{"faults", faults_.size()}});
    return;
  }
  if (path == "/_sim/faults" && m == "DELETE") {
    std::lock_guard lock(mutex_);
    faults_.clear();
    res.status = 204;
    return;
  }
  if (path == "/_sim/state" && m == "GET") {
    sendJson(res, 200, service_.State());
    return;
  }
  if (path == "/_sim/state" && m == "PUT") {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      sendError(res, 400, "invalid JSON body");
      return;
    }
    // An empty string means success; any other is the reason, sent back with status 400.
    if (std::string err = service_.SetState(body); !err.empty()) {
      sendError(res, 400, err);
      return;
    }
    sendJson(res, 200, service_.State());
    return;
  }
  if (path == "/_sim/connections" && m == "GET") {
    sendJson(res, 200, Json{{"accepted", accepted_.load()}, {"api", apiConnections_.load()}});
    return;
  }
  if (path == "/_sim/reset" && m == "POST") {
    // Resets the service's data, the log and the faults. The connection counters keep running, so
    // a test that counts connections across a reset has to compare with an earlier reading.
    service_.Reset();
    std::lock_guard lock(mutex_);
    requests_ = Json::array();
    faults_.clear();
    res.status = 204;
    return;
  }
  // A known hook path with a method it does not take ends here as well, with 404 and not 405.
  sendError(res, 404, "not found");
}

}  // namespace morv::sim
