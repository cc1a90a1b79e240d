#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

#include "service.hpp"

namespace morv::sim {

/// A programmed misbehaviour: the first active fault whose method and raw path match a request
/// answers it in place of the API.
struct Fault {
  std::optional<std::string> method;  // any method when absent
  std::string path;                   // raw path as on the request line, without the query
  std::optional<int> status;
  std::optional<std::string> body;  // sent byte for byte
  std::string contentType = "application/json";
  std::int64_t delayMs = 0;
  std::optional<std::int64_t> oversizeBytes;
  std::optional<std::string> redirectTo;
  int redirectStatus = 302;
  bool reset = false;
  std::optional<std::int64_t> times;  // unlimited when absent
  std::string bodyContains;           // matches only requests whose body holds this text

  /// True when the fault only slows the request down and the API still answers it.
  bool DelayOnly() const;
};

/// The HTTP face of the service: it records API requests, applies faults, answers the /_sim/
/// hooks and passes everything else to the Service. Thread-safe.
class Frontend {
public:
  Frontend(Service& service, int listenPort);

  /// Registers the catch-all handlers on `server`.
  void Install(httplib::Server& server);

  /// A task queue that counts accepted connections: the server hands it exactly one task per
  /// accepted TCP connection, and runs every request of that connection inside that task.
  httplib::TaskQueue* NewTaskQueue(std::size_t threads);

  void SetListenPort(int port) { listenPort_ = port; }

  /// Holds every request that creates a record (a server, network, firewall group, rule or
  /// key) this long before the service answers it; the service stays free for other requests
  /// meanwhile, as a real one does while a machine is being made.
  void SetCreateDelay(std::chrono::milliseconds delay) { createDelay_ = delay; }

private:
  class CountingQueue;

  void dispatch(const httplib::Request& req, httplib::Response& res);
  void hooks(const httplib::Request& req, httplib::Response& res, const std::string& path);
  void record(const httplib::Request& req, const std::string& path, const std::string& query);
  std::optional<Fault> takeFault(const std::string& method, const std::string& path,
                                 const std::string& body);
  void apply(const Fault& fault, const httplib::Request& req, httplib::Response& res);
  void resetConnection(const httplib::Request& req);

  Service& service_;
  std::atomic<int> listenPort_;
  std::chrono::milliseconds createDelay_{0};
  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> apiConnections_{0};
  std::mutex mutex_;  // guards requests_ and faults_
  Json requests_ = Json::array();
  std::list<Fault> faults_;
};

}  // namespace morv::sim
