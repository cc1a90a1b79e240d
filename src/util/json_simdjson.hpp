#pragma once

// The JSON adapter's private header, the only one that includes the parser's: the record reader
// (json_reader.cpp) and the document view (json_document.cpp) are its two halves, and nothing
// else may include this. Only the parser's error-code interface is used, so no exception leaves
// it; each caller turns a code into an error value with Reason.

#include <simdjson.h>

#include <string_view>

#include "util/json_reader.hpp"

namespace morv::util::json::adapter {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;

static_assert(Buffer::kPadding >= simdjson::SIMDJSON_PADDING,
              "a Buffer must leave the parser room to read past its end");

/// The parser's words for an error, e.g. "The input is not valid UTF-8".
inline std::string_view Reason(simdjson::error_code code) { return simdjson::error_message(code); }

}  // namespace morv::util::json::adapter
