/*
 * Builds and searches chains of errors, where each wrapper repeats the inner message in its own
 * text.
 */
#include "util/error.hpp"

namespace morv::util {

// The outermost nonzero status wins.
int Error::FindStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->status_ != 0) return e->status_;
  }
  return 0;
}

Error Error::Wrap(std::string_view context, Error inner) {
  Error e;
  e.message_.reserve(context.size() + 2 + inner.message_.size());
  e.message_.append(context).append(": ").append(inner.message_);
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::Replaced(std::string_view from, std::string_view to) const {
  Error e = *this;
  // An empty `from` matches everywhere, so the loop would never end.
  if (from.empty()) return e;
  for (size_t at = e.message_.find(from); at != std::string::npos;
       at = e.message_.find(from, at + to.size())) {
    e.message_.replace(at, from.size(), to);
  }
  // Causes are shared and const, so masking builds new ones.
  if (cause_) e.cause_ = std::make_shared<const Error>(cause_->Replaced(from, to));
  return e;
}

}  // namespace morv::util
