// morvane-sim: a local, deterministic stand-in for the morvane API, for demos and end-to-end
// tests. It listens on 127.0.0.1 only and keeps everything in memory.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <openssl/ssl.h>

#include "server.hpp"
#include "service.hpp"

namespace {

constexpr const char* kUsage =
    "usage: morvane-sim [--port N] [--token T]... [--seed demo|empty]\n"
    "                   [--tls-cert FILE --tls-key FILE [--tls-version 1.1|1.2|1.3]]\n"
    "                   [--max-threads N] [--create-delay DURATION]\n"
    "                   [--exit-on-stdin-eof]\n"
    "\n"
    "Serves the morvane API on 127.0.0.1 from memory. Tokens come from --token and from\n"
    "MORVANE_SIM_TOKENS (comma-separated); without either the token is demo-token.\n"
    "Test hooks live under /_sim/ and need no token. --create-delay (e.g. 200ms or 2s) holds\n"
    "each request that creates a record that long before it is answered.\n";

struct Options {
  int port = 0;
  std::vector<std::string> tokens;
  morv::sim::Seed seed = morv::sim::Seed::kDemo;
  std::string tlsCert;
  std::string tlsKey;
  int tlsVersion = 0;  // the only protocol version served, e.g. TLS1_2_VERSION; 0 for any
  std::size_t maxThreads = 16;
  bool exitOnStdinEof = false;
  std::chrono::milliseconds createDelay{0};
};

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "morvane-sim: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

long parseNumber(const std::string& flag, const std::string& text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
    usageError(flag + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               ", got \"" + text + "\"");
  }
  return v;
}

// "200ms", "2s" or "0": a whole number of milliseconds or seconds, at most a minute.
std::chrono::milliseconds parseDuration(const std::string& flag, const std::string& text) {
  std::string digits = text;
  long scale = 1;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
    digits = text.substr(0, text.size() - 2);
  } else if (text.size() > 1 && text.back() == 's') {
    digits = text.substr(0, text.size() - 1);
    scale = 1000;
  } else if (text != "0") {
    usageError(flag + " needs a duration such as 200ms or 2s, got \"" + text + "\"");
  }
  return std::chrono::milliseconds(parseNumber(flag, digits, 0, 60000 / scale) * scale);
}

void splitTokens(std::string_view list, std::vector<std::string>& out) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    auto next = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--port") {
      o.port = static_cast<int>(parseNumber(arg, next(), 0, 65535));
    } else if (arg == "--token") {
      std::string t = next();
      if (t.empty()) usageError("--token needs a non-empty value");
      o.tokens.push_back(t);
    } else if (arg == "--seed") {
      std::string s = next();
      if (s == "demo") {
        o.seed = morv::sim::Seed::kDemo;
      } else if (s == "empty") {
        o.seed = morv::sim::Seed::kEmpty;
      } else {
        usageError("--seed must be demo or empty, got \"" + s + "\"");
      }
    } else if (arg == "--tls-cert") {
      o.tlsCert = next();
    } else if (arg == "--tls-key") {
      o.tlsKey = next();
    } else if (arg == "--tls-version") {
      std::string v = next();
      if (v == "1.1") {
        o.tlsVersion = TLS1_1_VERSION;
      } else if (v == "1.2") {
        o.tlsVersion = TLS1_2_VERSION;
      } else if (v == "1.3") {
        o.tlsVersion = TLS1_3_VERSION;
      } else {
        usageError("--tls-version must be 1.1, 1.2 or 1.3, got \"" + v + "\"");
      }
    } else if (arg == "--max-threads") {
      o.maxThreads = static_cast<std::size_t>(parseNumber(arg, next(), 1, 1024));
    } else if (arg == "--create-delay") {
      o.createDelay = parseDuration(arg, next());
    } else if (arg == "--exit-on-stdin-eof" && !inlineValue) {
      o.exitOnStdinEof = true;
    } else {
      usageError("unknown argument \"" + std::string(argv[i]) + "\"");
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) usageError("--tls-cert and --tls-key go together");
  if (o.tlsVersion != 0 && o.tlsCert.empty()) usageError("--tls-version needs --tls-cert");
  if (const char* env = std::getenv("MORVANE_SIM_TOKENS")) splitTokens(env, o.tokens);
  if (o.tokens.empty()) o.tokens.emplace_back("demo-token");
  return o;
}

// Ends the process at the first stop request. The server is asked to stop and main leaves as
// soon as the workers are done; a worker that waits on an idle keep-alive connection could hold
// that for seconds, so this thread ends the process shortly after in any case.
std::atomic<bool> gStopping{false};

void stopAndExit(httplib::Server& server) {
  static std::once_flag once;
  std::call_once(once, [&] {
    gStopping = true;
    server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::fflush(stdout);
    std::_Exit(0);
  });
}

// Pins the protocol to `version`, so that tests can meet a server that speaks only an old or
// only the newest one. TLS 1.1 signs its handshake with SHA-1, which every security level above
// 0 forbids, so that version also lowers the level.
bool onlyVersion(httplib::Server& server, int version) {
  SSL_CTX* ctx = static_cast<httplib::SSLServer&>(server).ssl_context();
  if (version < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1) return false;
  }
  return SSL_CTX_set_min_proto_version(ctx, version) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, version) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);

  // Block the stop signals in every thread; one thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const bool tls = !opts.tlsCert.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server = std::make_unique<httplib::SSLServer>(opts.tlsCert.c_str(), opts.tlsKey.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "morvane-sim: could not load the TLS certificate %s or key %s\n",
                 opts.tlsCert.c_str(), opts.tlsKey.c_str());
    return 1;
  }
  if (opts.tlsVersion != 0 && !onlyVersion(*server, opts.tlsVersion)) {
    std::fprintf(stderr, "morvane-sim: could not limit TLS to one version\n");
    return 1;
  }

  morv::sim::Service service(opts.seed, opts.tokens);
  morv::sim::Frontend frontend(service, opts.port);
  frontend.SetCreateDelay(opts.createDelay);
  frontend.Install(*server);
  server->new_task_queue = [&frontend, n = opts.maxThreads] { return frontend.NewTaskQueue(n); };
  server->set_keep_alive_max_count(1000);
  // Small answers go out at once instead of waiting for the peer's delayed acknowledgement.
  server->set_tcp_nodelay(true);
  // The library's default asks for SO_REUSEPORT, which lets a second copy listen on a port the
  // first one holds and take a share of its connections. SO_REUSEADDR alone still lets a
  // restarted service take back a port whose old connections linger in TIME_WAIT.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  int port = opts.port;
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "morvane-sim: could not listen on 127.0.0.1:%d: %s\n", opts.port,
                 std::strerror(errno));
    return 1;
  }
  frontend.SetListenPort(port);

  std::thread([&server, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stopAndExit(*server);
  }).detach();
  if (opts.exitOnStdinEof) {
    std::thread([&server] {
      char buf[512];
      for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      stopAndExit(*server);
    }).detach();
  }

  std::printf("listening on %s://127.0.0.1:%d\n", tls ? "https" : "http", port);
  std::fflush(stdout);

  const bool listened = server->listen_after_bind();
  if (!gStopping) {
    std::fputs(listened ? "morvane-sim: the server stopped unexpectedly\n"
                        : "morvane-sim: could not accept connections\n",
               stderr);
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);
}
