#pragma once

// The peer's messages and ours: one JSON-RPC 2.0 message per line. Reading checks the envelope
// and tool arguments against the schema of their record; this file's functions are the only
// place that parses JSON text of the agent protocol. What we write is declared as records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.hpp"
#include "util/json_document.hpp"
#include "util/wire.hpp"

namespace morv::mcpserver {

/// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

using JsonType = util::json::Type;

/// One member of a message's params object.
struct Param {
  std::string key;
  JsonType type = JsonType::kNull;
  std::string json;  ///< the value as compact JSON text
  std::string text;  ///< the value of a string, unescaped; empty otherwise
  /// The value itself, valid while its message's document lives.
  std::optional<util::json::Value> value;
};

/// A message that is well-formed JSON-RPC 2.0.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  std::string id;  ///< a request's id as compact JSON text: a number or a string, echoed as is
  std::string method;
  /// Whether params was given as something other than null, and whether that was an object
  /// (whose members are then in `params`, in the order received).
  bool hasParams = false;
  bool paramsIsObject = false;
  std::vector<Param> params;
  /// The parsed line the params' values are views of, shared by copies of the message.
  std::shared_ptr<const util::json::Document> document;

  /// The first member named `key`, or nullptr.
  [[nodiscard]] const Param* Find(std::string_view key) const;
};

/// The error member of an error response.
struct ErrorObject {
  int64_t code = 0;
  std::string message;

  static constexpr std::string_view kName = "error";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("code", &ErrorObject::code),
                      util::wire::Field("message", &ErrorObject::message));
};

/// The answer to a request that failed. `id` is the request's id as received ("null" when it
/// could not be told).
struct ErrorResponse {
  std::string jsonrpc = "2.0";
  util::wire::RawJSON id;
  ErrorObject error;

  static constexpr std::string_view kName = "ErrorResponse";
  static constexpr auto kFields =
      std::make_tuple(util::wire::Field("jsonrpc", &ErrorResponse::jsonrpc),
                      util::wire::Field("id", &ErrorResponse::id),
                      util::wire::Field("error", &ErrorResponse::error));
};

/// The answer to a request that succeeded; `result` is compact JSON text.
struct Response {
  std::string jsonrpc = "2.0";
  util::wire::RawJSON id;
  util::wire::RawJSON result;

  static constexpr std::string_view kName = "Response";
  static constexpr auto kFields = std::make_tuple(util::wire::Field("jsonrpc", &Response::jsonrpc),
                                                  util::wire::Field("id", &Response::id),
                                                  util::wire::Field("result", &Response::result));
};

/// Why a line is no acceptable message: the error to answer with, and the id to answer to
/// ("null" when it could not be told).
struct MessageError {
  int code = kInvalidRequest;
  std::string message;
  std::string id = "null";
};

/// Reads one line. Errors: kParseError "parse error: <reason>" for text that is not JSON;
/// kInvalidRequest "invalid request: <reason>" for JSON that is no single JSON-RPC 2.0 message
/// (a batch, a non-object, a missing or wrong "jsonrpc", a "method" that is no string, an id that
/// is neither a string nor a number).
tl::expected<Message, MessageError> ParseMessage(std::string_view line);

/// Checks JSON text against the schema that util::json::Schema generates for `type` (the same
/// walk as DecodeArguments, storing nothing): JSON types
/// (an integer is a number without fraction or exponent that fits 64 bits), required and
/// unexpected properties. Errors name the first fault found: "invalid JSON: <reason>",
/// "got <json type>, want <schema type>", "property \"a.b[2]\": got <json type>, want <type>",
/// "property \"p\": <number> is out of range", "unexpected property \"a.x\"",
/// "missing required property \"a.b\"".
util::Status Validate(std::string_view json, const util::wire::TypeInfo& type);

/// Checks that no string in JSON text, member names included, is longer than `maxBytes` bytes
/// (after unescaping). Errors: "invalid JSON: <reason>", "property \"a.b\": a string of <n>
/// bytes, more than the <max> allowed", "property \"a\": a member name of <n> bytes, more than
/// the <max> allowed" (the path is empty at the top level and leaves the too long name out).
util::Status LimitStrings(std::string_view json, size_t maxBytes);
/// LimitStrings on a value already parsed.
util::Status LimitStrings(const util::json::Value& value, size_t maxBytes);

/// Checks arguments as Validate does and stores them in `out`, a record described by `type`,
/// in the same walk. Errors: those of Validate, wrapped as "validating \"arguments\": <reason>".
util::Status DecodeArguments(const util::json::Value& arguments, const util::wire::TypeInfo& type,
                             void* out);
/// DecodeArguments on JSON text.
util::Status DecodeArguments(std::string_view arguments, const util::wire::TypeInfo& type,
                             void* out);

}  // namespace morv::mcpserver
