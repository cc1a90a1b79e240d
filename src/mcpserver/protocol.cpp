#include "mcpserver/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "mcpserver/message.hpp"
#include "util/json_schema.hpp"
#include "util/json_writer.hpp"
#include "util/platform.hpp"
#include "util/quote.hpp"
#include "util/worker_pool.hpp"

namespace morv::mcpserver {
namespace {

// Enough threads that a few slow calls do not hold up the rest; each runs one call at a time
// on a transfer handle of its own.
constexpr size_t kWorkers = 8;
// A line longer than this is refused without being kept whole.
constexpr size_t kMaxMessageBytes = 16u << 20;
constexpr size_t kReadChunk = 64u << 10;
// How often the loop looks at the serving context when nothing else wakes it: a context that is
// cancelled from outside, or reaches its deadline, tells no one.
constexpr std::chrono::milliseconds kContextCheck{200};
// Calls accepted and not yet answered, running or waiting for a worker. At the bound no more
// messages are taken in until one ends, so a peer that sends faster than the service answers is
// slowed down instead of filling memory.
constexpr size_t kMaxCalls = 64;
// What the input is read ahead of the messages taken in, at most (give or take one read). While
// the calls are at their bound the reader goes on until it holds this much, so that a peer that
// leaves then is seen to leave as long as what it left unread fits; beyond it the peer is held
// back by the pipe, as when nothing is read.
constexpr size_t kReadAhead = 1u << 20;
// The longest text a tool call's arguments may hold anywhere, member names included; ample for
// any name, hostname or prefix a tool takes. The same bound applies to a request's id, which is
// kept for as long as its call runs.
constexpr size_t kMaxArgumentBytes = 64u << 10;
// After the end of input, how long calls still running may take to be answered before they are
// abandoned; without it a call to a service that does not answer holds the process for the whole
// request limit.
constexpr std::chrono::seconds kEndOfInputGrace{3};
constexpr std::string_view kLogLevels[] = {"debug", "info",     "notice", "warning",
                                           "error", "critical", "alert",  "emergency"};

// ---------------------------------------------------------------------------------------------
// Messages we write

std::string errorMessage(std::string_view id, int code, std::string_view message) {
  ErrorResponse r;
  r.id.json = id;
  r.error = ErrorObject{code, std::string(message)};
  return util::json::Encode(r, false);
}

std::string resultMessage(std::string_view id, std::string result) {
  Response r;
  r.id.json = id;
  r.result.json = std::move(result);
  return util::json::Encode(r, false);
}

std::string toolResultJSON(std::string_view text, bool isError,
                           const std::optional<std::string>& structured) {
  std::string out;
  util::json::Writer w(out, false);
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(text);
  w.EndObject();
  // Many clients hand the model only the text items: the record itself follows the summary,
  // as compact JSON, so that they see what a structured client sees.
  if (structured) {
    w.BeginObject();
    w.Key("type");
    w.String("text");
    w.Key("text");
    w.String(*structured);
    w.EndObject();
  }
  w.EndArray();
  if (structured) {
    w.Key("structuredContent");
    w.Raw(*structured);
  }
  if (isError) {
    w.Key("isError");
    w.Bool(true);
  }
  w.EndObject();
  return out;
}

std::string toolsListJSON(const std::vector<Tool>& tools) {
  std::string out;
  util::json::Writer w(out, false);
  w.BeginObject();
  w.Key("tools");
  w.BeginArray();
  for (const Tool& t : tools) {
    w.BeginObject();
    w.Key("name");
    w.String(t.spec.name);
    w.Key("description");
    w.String(t.spec.description);
    w.Key("inputSchema");
    util::json::WriteSchema(w, *t.input);
    if (t.output != nullptr) {
      w.Key("outputSchema");
      util::json::WriteSchema(w, *t.output);
    }
    w.Key("annotations");
    w.BeginObject();
    w.Key("readOnlyHint");
    w.Bool(t.spec.annotations.readOnly);
    w.Key("destructiveHint");
    w.Bool(t.spec.annotations.destructive);
    w.Key("idempotentHint");
    w.Bool(t.spec.annotations.idempotent);
    w.Key("openWorldHint");
    w.Bool(t.spec.annotations.openWorld);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

std::string initializeResultJSON(std::string_view version, std::string_view name,
                                 std::string_view serverVersion) {
  std::string out;
  util::json::Writer w(out, false);
  w.BeginObject();
  w.Key("protocolVersion");
  w.String(version);
  w.Key("capabilities");
  w.BeginObject();
  w.Key("logging");
  w.BeginObject();
  w.EndObject();
  w.Key("tools");
  w.BeginObject();
  w.Key("listChanged");
  w.Bool(true);
  w.EndObject();
  w.EndObject();
  w.Key("serverInfo");
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("version");
  w.String(serverVersion);
  w.EndObject();
  w.EndObject();
  return out;
}

// The arguments of a call that gives none, or null: an empty object.
util::json::Value noArguments() {
  static const util::json::Document empty = std::move(*util::json::Document::Parse("{}"));
  return empty.Root();
}

// ---------------------------------------------------------------------------------------------
// One connection

using ReadFn = std::function<util::Result<size_t>(char* data, size_t size)>;

// What the reader thread hands the serving loop, with the one lock and condition variable
// through which everything the loop waits for wakes it: input read, a call that ends, a write
// that fails, an interrupt. The reader thread keeps it alive for as long as it runs, which may
// be after the session is over.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;     // read and not yet taken
  size_t held = 0;                    // the bytes in chunks
  bool ended = false;                 // the input ended after chunks
  std::optional<util::Error> failed;  // reading failed after chunks
  bool closed = false;                // the session is over: no more reading
  uint64_t wakes = 0;                 // counts the changes the loop waits for

  void Wake() {
    {
      std::lock_guard lock(mu);
      ++wakes;
    }
    cv.notify_all();
  }
};

// The reader thread's life: read while less than kReadAhead waits to be taken, until the input
// ends or fails, or the session is over.
void readInput(Inbox& in, const ReadFn& read) {
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    {
      std::unique_lock lock(in.mu);
      in.cv.wait(lock, [&] { return in.closed || in.held < kReadAhead; });
      if (in.closed) return;
    }
    util::Result<size_t> got = read(chunk.data(), chunk.size());
    const bool last = !got || *got == 0;
    {
      std::lock_guard lock(in.mu);
      if (in.closed) return;
      if (!got) {
        in.failed = std::move(got.error());
      } else if (*got == 0) {
        in.ended = true;
      } else {
        const size_t n = std::min(*got, chunk.size());
        in.chunks.emplace_back(chunk.data(), n);
        in.held += n;
      }
      ++in.wakes;
    }
    in.cv.notify_all();
    if (last) return;
  }
}

struct Call {
  std::string id;
  const Tool* tool = nullptr;
  std::shared_ptr<void> input;  // the tool's input record
  client::Context ctx = client::Context::WithCancel();
};

class Session {
public:
  Session(const std::vector<Tool>& tools, std::string_view name, std::string_view version,
          const client::Context& ctx, const Streams& io)
      : tools_(tools), name_(name), version_(version), ctx_(ctx), io_(io),
        toolsList_(toolsListJSON(tools)), pool_(kWorkers) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  util::Status Run();

private:
  util::Status startReader();
  bool atCallBound();
  bool callsDone();
  void takeLines(bool atEnd);
  void handleLine(std::string_view line);
  void handleRequest(const Message& m);
  void handleNotification(const Message& m);
  void callTool(const Message& m);
  void runCall(const std::shared_ptr<Call>& call);
  void send(std::string message);
  void abandonCalls();
  util::Status stop(util::Error why);

  const std::vector<Tool>& tools_;
  std::string_view name_;
  std::string_view version_;
  client::Context ctx_;
  const Streams& io_;
  std::string toolsList_;

  std::shared_ptr<Inbox> in_ = std::make_shared<Inbox>();
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;  // under in_->mu

  std::mutex writeMu_;
  std::optional<util::Error> writeError_;  // under writeMu_
  std::atomic<bool> writeFailed_{false};

  std::string buf_;          // input taken and not yet handled
  size_t scanned_ = 0;       // buf_ holds no line feed before this offset
  bool waiting_ = false;     // buf_ holds lines that wait for a call to end
  bool discarding_ = false;  // inside a line that was too long
  util::WorkerPool pool_;    // last: its threads end before the members they use
};

Session::~Session() {
  {
    std::lock_guard lock(in_->mu);
    in_->closed = true;
  }
  in_->cv.notify_all();
}

// The reader is detached rather than joined: it may be blocked in a read that nothing portable
// can interrupt (a console, a pipe whose writer stays), and a joined reader would then hold the
// process until the peer writes or leaves. Everything it touches is its own (the inbox it shares,
// a copy of the read function), so it may outlive the session, and the process ends whatever it
// is blocked in.
util::Status Session::startReader() {
  try {
    std::thread([in = in_, read = io_.read] { readInput(*in, read); }).detach();
  } catch (const std::system_error& e) {
    return util::Errorf("reading standard input: {}", e.what());
  }
  return util::Ok();
}

util::Status Session::Run() {
  std::optional<util::InterruptWatch> interrupts;
  if (io_.cancelOnInterrupt) {
    interrupts.emplace([ctx = ctx_, in = in_] {
      ctx.Cancel();
      in->Wake();
    });
  }
  MORV_TRY(startReader());
  // Every byte of the input has been taken, and its end.
  bool atEnd = false;
  // The reader met the end of the input (or an error): what came before it is still taken as
  // slots free up, but the grace period has begun.
  bool ending = false;
  std::chrono::steady_clock::time_point abandonAt;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(in_->mu);
      seen = in_->wakes;
    }
    if (ctx_.Cancelled()) return stop(util::Error(std::string(client::kContextCanceled)));
    if (writeFailed_.load()) {
      std::unique_lock lock(writeMu_);
      util::Error why = *writeError_;
      lock.unlock();
      return stop(std::move(why));
    }
    if (waiting_) takeLines(atEnd);
    if (atEnd && !waiting_ && callsDone()) {
      pool_.Stop();
      return util::Ok();
    }
    const auto now = std::chrono::steady_clock::now();
    if (ending && now >= abandonAt) {
      // The peer is gone; what it still waits for is abandoned, and that is no failure.
      abandonCalls();
      return util::Ok();
    }

    const bool taking = !atEnd && !waiting_ && !atCallBound();
    std::string chunk;
    std::optional<util::Error> failed;
    bool endTaken = false;
    {
      std::unique_lock lock(in_->mu);
      if (!ending && (in_->ended || in_->failed)) {
        ending = true;
        abandonAt = now + kEndOfInputGrace;
      }
      if (taking && !in_->chunks.empty()) {
        chunk = std::move(in_->chunks.front());
        in_->chunks.pop_front();
        in_->held -= chunk.size();
      } else if (taking && in_->failed) {
        failed = in_->failed;
      } else if (taking && in_->ended) {
        endTaken = true;
      } else {
        auto until = now + kContextCheck;
        if (ending) until = std::min(until, abandonAt);
        in_->cv.wait_until(lock, until, [&] { return in_->wakes != seen; });
        continue;
      }
    }
    if (failed) return stop(std::move(*failed));
    if (endTaken) {
      atEnd = true;
    } else {
      // The reader may wait for room.
      in_->cv.notify_all();
      buf_.append(chunk);
    }
    takeLines(atEnd);
  }
}

bool Session::atCallBound() {
  std::lock_guard lock(in_->mu);
  return calls_.size() >= kMaxCalls;
}

// Every call taken in has its answer (or was cancelled): at most its worker is still sending it.
bool Session::callsDone() {
  std::lock_guard lock(in_->mu);
  return calls_.empty();
}

// Handles the whole lines at the front of buf_ (and, at the end of input, the unterminated
// rest) until the calls reach their bound; what is left waits in buf_ (waiting_) until a call
// ends.
void Session::takeLines(bool atEnd) {
  size_t start = 0;
  waiting_ = false;
  for (;;) {
    const size_t nl = buf_.find('\n', std::max(scanned_, start));
    if (nl == std::string::npos) break;
    if (atCallBound()) {
      waiting_ = true;
      break;
    }
    if (!discarding_) {
      std::string_view line(buf_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handleLine(line);
    }
    discarding_ = false;
    start = nl + 1;
  }
  buf_.erase(0, start);
  if (waiting_) {
    scanned_ = 0;
    return;
  }
  scanned_ = buf_.size();
  if (!discarding_ && buf_.size() > kMaxMessageBytes) {
    send(errorMessage("null", kParseError, "parse error: message too long"));
    discarding_ = true;
  }
  if (discarding_) {
    buf_.clear();
    scanned_ = 0;
  }
  if (atEnd) {
    if (!discarding_ && !buf_.empty()) {
      if (atCallBound()) {
        waiting_ = true;
        return;
      }
      handleLine(buf_);
    }
    buf_.clear();
    scanned_ = 0;
    discarding_ = false;
  }
}

void Session::handleLine(std::string_view line) {
  bool blank = true;
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') {
      blank = false;
      break;
    }
  }
  if (blank) return;
  auto parsed = ParseMessage(line);
  if (!parsed) {
    send(errorMessage(parsed.error().id, parsed.error().code, parsed.error().message));
    return;
  }
  switch (parsed->kind) {
  case Message::Kind::kRequest:
    handleRequest(*parsed);
    return;
  case Message::Kind::kNotification:
    handleNotification(*parsed);
    return;
  case Message::Kind::kResponse:
    return;  // we send no requests, so nothing awaits an answer
  }
}

void Session::handleRequest(const Message& m) {
  const std::string& id = m.id;
  if (m.hasParams && !m.paramsIsObject) {
    send(errorMessage(id, kInvalidParams, "invalid params: \"params\" must be an object"));
    return;
  }
  if (m.method == "initialize") {
    const Param* asked = m.Find("protocolVersion");
    if (asked == nullptr || asked->type != JsonType::kString) {
      send(
          errorMessage(id, kInvalidParams, "invalid params: \"protocolVersion\" must be a string"));
      return;
    }
    std::string_view version = kProtocolVersions[0];
    for (std::string_view v : kProtocolVersions) {
      if (v == asked->text) version = v;
    }
    send(resultMessage(id, initializeResultJSON(version, name_, version_)));
  } else if (m.method == "ping") {
    send(resultMessage(id, "{}"));
  } else if (m.method == "tools/list") {
    send(resultMessage(id, toolsList_));
  } else if (m.method == "tools/call") {
    callTool(m);
  } else if (m.method == "logging/setLevel") {
    const Param* level = m.Find("level");
    bool known = false;
    for (std::string_view l : kLogLevels) {
      if (level != nullptr && level->type == JsonType::kString && level->text == l) known = true;
    }
    if (!known) {
      send(errorMessage(id, kInvalidParams,
                        "invalid params: \"level\" must be one of debug, info, notice, warning, "
                        "error, critical, alert, emergency"));
      return;
    }
    // Nothing is logged to the peer, so every level is already honoured.
    send(resultMessage(id, "{}"));
  } else {
    send(errorMessage(id, kMethodNotFound,
                      fmt::format("method not found: {}", util::Quote(m.method))));
  }
}

void Session::handleNotification(const Message& m) {
  if (m.method != "notifications/cancelled" || !m.paramsIsObject) return;
  const Param* target = m.Find("requestId");
  if (target == nullptr) return;
  std::lock_guard lock(in_->mu);
  auto it = calls_.find(target->json);
  if (it != calls_.end()) it->second->ctx.Cancel();
}

void Session::callTool(const Message& m) {
  const Param* name = m.Find("name");
  if (name == nullptr || name->type != JsonType::kString) {
    send(errorMessage(m.id, kInvalidParams, "invalid params: \"name\" must be a string"));
    return;
  }
  const Tool* tool = nullptr;
  for (const Tool& t : tools_) {
    if (t.spec.name == name->text) tool = &t;
  }
  if (tool == nullptr) {
    send(errorMessage(m.id, kInvalidParams,
                      fmt::format("unknown tool {}", util::Quote(name->text))));
    return;
  }
  if (m.id.size() > kMaxArgumentBytes) {
    send(errorMessage(m.id, kInvalidRequest,
                      fmt::format("invalid request: an id of {} bytes, more than the {} allowed",
                                  m.id.size(), kMaxArgumentBytes)));
    return;
  }
  auto call = std::make_shared<Call>();
  call->id = m.id;
  call->tool = tool;
  const Param* args = m.Find("arguments");
  // The arguments are read where the message's parse left them: checked, then stored in one walk.
  const util::json::Value arguments =
      args == nullptr || args->type == JsonType::kNull ? noArguments() : *args->value;
  if (auto st = LimitStrings(arguments, kMaxArgumentBytes); !st) {
    send(errorMessage(m.id, kInvalidParams,
                      fmt::format("invalid params: \"arguments\": {}", st.error().Message())));
    return;
  }
  call->input = tool->newInput();
  if (auto st = DecodeArguments(arguments, *tool->input, call->input.get()); !st) {
    send(resultMessage(m.id, toolResultJSON(st.error().Message(), true, std::nullopt)));
    return;
  }
  bool taken = false;
  {
    std::lock_guard lock(in_->mu);
    taken = calls_.emplace(call->id, call).second;
  }
  if (!taken) {
    send(errorMessage(m.id, kInvalidRequest,
                      fmt::format("invalid request: request id {} is already in use", m.id)));
    return;
  }
  pool_.Submit([this, call] { runCall(call); });
}

void Session::runCall(const std::shared_ptr<Call>& call) {
  std::string response;
  if (!call->ctx.Cancelled()) {
    auto result = call->tool->handler(call->ctx, call->input.get());
    if (!result) {
      response =
          resultMessage(call->id, toolResultJSON(result.error().Message(), true, std::nullopt));
    } else if (call->tool->output != nullptr) {
      util::Status fits = result->structured ? Validate(*result->structured, *call->tool->output)
                                             : util::Status(util::Error("no structured content"));
      if (fits) {
        response = resultMessage(call->id, toolResultJSON(result->text, false, result->structured));
      } else {
        response = errorMessage(call->id, kInternalError,
                                fmt::format("invalid structured content for tool {}: {}",
                                            call->tool->spec.name, fits.error().Message()));
      }
    } else {
      response = resultMessage(call->id, toolResultJSON(result->text, false, std::nullopt));
    }
  }
  {
    std::lock_guard lock(in_->mu);
    calls_.erase(call->id);
    ++in_->wakes;
  }
  in_->cv.notify_all();
  // A cancelled call is not answered: the peer gave up on it, or the server is going away.
  if (call->ctx.Cancelled()) return;
  send(std::move(response));
}

// Every message goes out with the runes that act unseen escaped, whoever wrote its parts (our
// records, a tool's summary, the id the peer sent): a peer that splits lines on U+0085, or shows
// the text to a person, gets the same values with nothing hidden in them.
void Session::send(std::string message) {
  message = util::json::EscapeVisible(message);
  message.push_back('\n');
  std::lock_guard lock(writeMu_);
  if (writeError_) return;
  if (util::Status st = io_.write(message); !st) {
    writeError_ = std::move(st.error());
    writeFailed_.store(true);
    in_->Wake();
  }
}

void Session::abandonCalls() {
  {
    std::lock_guard lock(in_->mu);
    for (auto& [id, call] : calls_) call->ctx.Cancel();
  }
  pool_.Stop();
}

util::Status Session::stop(util::Error why) {
  abandonCalls();
  return why;
}

}  // namespace

util::Status Server::Run(const client::Context& ctx, const Streams& streams) const {
  Session session(tools_, name_, version_, ctx, streams);
  return session.Run();
}

}  // namespace morv::mcpserver
