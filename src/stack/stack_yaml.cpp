#include "stack/stack_yaml.hpp"

namespace morv::stack::yaml {

util::Result<Document> ParseFirstDocument(std::string_view text) {
  // A stack holds text: binary data has no place in it.
  MORV_TRY_ASSIGN(Document doc, util::yaml::Parse(text, util::yaml::Limits{.maxDepth = kMaxDepth,
                                                                           .refuseBinary = true}));
  if (doc.Empty()) return util::Error("EOF");
  return doc;
}

}  // namespace morv::stack::yaml
