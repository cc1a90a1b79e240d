#include "stack/stack_yaml.hpp"

#include <exception>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace morv::stack::yaml {
namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

util::Error yamlError(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return util::Errorf("yaml: {}", what);
  return util::Errorf("yaml: line {}: {}", mark.line + 1, what);
}

// Collects the parser's events into a Document. After the first problem every later event is
// dropped: the parser still runs to the end of the document, but nothing grows.
class Builder final : public YAML::EventHandler {
public:
  Document Take() { return std::move(doc_); }
  const std::optional<util::Error>& Failure() const { return failure_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(Node{NodeKind::kNull, mark.line + 1, {}, false, {}, {}}, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (failure_) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      failure_ = yamlError(mark, "unknown anchor");
      return;
    }
    attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (failure_) return;
    // A stack holds text. Binary data has no place in it, and the library's base64 decoder
    // cannot be trusted with arbitrary bytes, so such a scalar never gets near it.
    if (tag == kBinaryTag) {
      failure_ = yamlError(mark, "binary data (!!binary) is not allowed");
      return;
    }
    // "?" marks a plain scalar and "!" a quoted or block one, both without a tag of their own.
    const bool plain = tag == "?";
    std::string explicitTag = (tag == "?" || tag == "!") ? std::string() : tag;
    add(Node{NodeKind::kScalar, mark.line + 1, value, plain, std::move(explicitTag), {}}, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, NodeKind::kSequence, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, NodeKind::kMapping, anchor);
  }
  void OnMapEnd() override { close(); }

private:
  size_t add(Node node, YAML::anchor_t anchor) {
    if (failure_) return 0;
    const size_t index = doc_.nodes.size();
    doc_.nodes.push_back(std::move(node));
    if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
    attach(index);
    return index;
  }

  void attach(size_t index) {
    if (open_.empty()) {
      doc_.root = index;
    } else {
      doc_.nodes[open_.back()].items.push_back(index);
    }
  }

  void open(const YAML::Mark& mark, NodeKind kind, YAML::anchor_t anchor) {
    if (failure_) return;
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      failure_ = yamlError(mark, fmt::format("nesting deeper than {} levels", kMaxDepth));
      return;
    }
    open_.push_back(add(Node{kind, mark.line + 1, {}, false, {}, {}}, anchor));
  }

  void close() {
    if (failure_ || open_.empty()) return;
    open_.pop_back();
  }

  Document doc_;
  std::vector<size_t> open_;
  std::unordered_map<YAML::anchor_t, size_t> anchors_;
  std::optional<util::Error> failure_;
};

}  // namespace

util::Result<Document> ParseFirstDocument(std::string_view text) {
  Builder builder;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return util::Error("EOF");
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard, far past ours; its words ("bad file") would only mislead.
    if (builder.Failure()) return *builder.Failure();
    return yamlError(e.mark, fmt::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const YAML::Exception& e) {
    if (builder.Failure()) return *builder.Failure();
    return yamlError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return util::Errorf("yaml: {}", e.what());
  }
  if (builder.Failure()) return *builder.Failure();
  return builder.Take();
}

}  // namespace morv::stack::yaml
