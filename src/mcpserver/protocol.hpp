#pragma once

// The agent protocol's server side: JSON-RPC 2.0 over a pair of streams, one message per line,
// with the initialize handshake, ping, tools/list, tools/call, logging/setLevel and cancellation.
// Tools are registered with typed input and output records; their schemas, the checking of
// arguments and the encoding of results all come from the records' declarations.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/platform.hpp"
#include "util/wire.hpp"

namespace morv::mcpserver {

/// The protocol versions served, newest first. A client asking for another gets the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

/// What a tool does to the account, told to hosts so that they can decide which calls need a
/// person's approval.
struct ToolAnnotations {
  bool readOnly = false;
  bool destructive = true;  ///< may change or remove what exists (only additive when false)
  bool idempotent = false;  ///< a repeated call with the same arguments changes nothing more
  bool openWorld = false;   ///< reaches beyond the account
};

/// A tool as the peer sees it, without its handler.
struct ToolSpec {
  std::string name;
  std::string description;
  ToolAnnotations annotations;
};

/// A tool's answer: the one-line summary and, for a tool with an output record, that record as
/// compact JSON, sent both as the structured content and as a second text item.
struct ToolResult {
  std::string text;
  std::optional<std::string> structured;
};

/// Runs one call with its input: a record of the tool's input type, decoded from arguments that
/// passed the input schema. An error becomes a tool result with isError, its message as the text.
using ToolHandler =
    std::function<util::Result<ToolResult>(const client::Context&, const void* input)>;

struct Tool {
  ToolSpec spec;
  const util::wire::TypeInfo* input = nullptr;
  const util::wire::TypeInfo* output = nullptr;  ///< nullptr: no output schema, text only
  /// A new input record holding its defaults, for a call's arguments to be decoded into.
  std::function<std::shared_ptr<void>()> newInput;
  ToolHandler handler;
};

/// What a server speaks through.
struct Streams {
  /// Reads up to `size` bytes of the peer's messages, waiting for at least one: the number
  /// read, 0 at the end. It is called on a thread of its own, which Run does not wait for: Run
  /// may return while a call of it is under way, and after that call no other is made, so what
  /// it reads from must outlive it.
  std::function<util::Result<size_t>(char* data, size_t size)> read = util::ReadStdin;
  /// Writes all of `bytes` to the peer; called by one thread at a time.
  std::function<util::Status(std::string_view bytes)> write = [](std::string_view bytes) {
    return util::WriteStream(util::Stream::kOut, bytes);
  };
  /// Whether an interrupt (util::InterruptWatch) cancels the serving context while Run runs.
  /// A peer that stops reading then makes a write fail instead of ending the process.
  bool cancelOnInterrupt = false;
};

class Server {
public:
  /// The implementation's name and version, as the initialize result names them.
  Server(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  /// Tools are listed in the order they were added.
  void AddTool(Tool tool) { tools_.push_back(std::move(tool)); }
  [[nodiscard]] const std::vector<Tool>& Tools() const { return tools_; }

  /// Serves until the input ends (then calls still running are answered when they finish within
  /// a short grace period and abandoned after it; the result is success) or `ctx` is cancelled
  /// (calls are cancelled and joined, none is answered; "context canceled"). Malformed messages
  /// are answered with JSON-RPC errors and serving goes on; arguments holding a string longer
  /// than the server allows are refused as invalid params. While as many calls as the server
  /// runs at once are unanswered, no more messages are taken in; the input is read ahead by at
  /// most a megabyte meanwhile, so the end of input is seen then too unless the peer sent more
  /// than that before it left. Other errors: those of the streams (by default "reading standard
  /// input: <reason>", "writing standard output: <reason>").
  util::Status Run(const client::Context& ctx, const Streams& streams) const;

private:
  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
};

/// A typed tool's answer: the summary and the output record.
template <class Out>
struct Reply {
  std::string text;
  Out out;
};

/// Adds a tool whose handler takes an `In` and answers a Reply<Out>:
/// Result<Reply<Out>>(const client::Context&, const In&).
template <class In, class Out, class F>
void AddTool(Server& server, ToolSpec spec, F handler) {
  server.AddTool(
      Tool{std::move(spec), &util::wire::TypeOf<In>(), &util::wire::TypeOf<Out>(),
           [] { return std::shared_ptr<void>(std::make_shared<In>()); },
           [h = std::move(handler)](const client::Context& ctx,
                                    const void* input) -> util::Result<ToolResult> {
             MORV_TRY_ASSIGN(Reply<Out> reply, h(ctx, *static_cast<const In*>(input)));
             return ToolResult{std::move(reply.text), util::json::Encode(reply.out, false)};
           }});
}

/// Adds a tool without output record, whose handler answers the summary alone:
/// Result<std::string>(const client::Context&, const In&).
template <class In, class F>
void AddTextTool(Server& server, ToolSpec spec, F handler) {
  server.AddTool(Tool{std::move(spec), &util::wire::TypeOf<In>(), nullptr,
                      [] { return std::shared_ptr<void>(std::make_shared<In>()); },
                      [h = std::move(handler)](const client::Context& ctx,
                                               const void* input) -> util::Result<ToolResult> {
                        MORV_TRY_ASSIGN(std::string text, h(ctx, *static_cast<const In*>(input)));
                        return ToolResult{std::move(text), std::nullopt};
                      }});
}

}  // namespace morv::mcpserver
