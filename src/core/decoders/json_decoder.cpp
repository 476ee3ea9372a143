// JSON decoder: nlohmann's SAX parser feeding a Value tree, without an intermediate DOM.
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/decoders/decoders.h"
#include "core/format.h"

namespace tolvane {
namespace {

using Json = nlohmann::json;

// Builds the tree as the parser reports it; open containers sit on an explicit stack, so
// depth costs heap, not native stack, and is bounded by kMaxNesting.
class TreeBuilder {
 public:
  // The handlers answer the parser: true lets it go on, false stops it and makes sax_parse return
  // false.
  bool null() { return add(Value()); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Value(static_cast<std::int64_t>(v))); }
  // Non-negative integers arrive here. Up to 9223372036854775807 they stay integers; anything
  // larger becomes a double and may lose precision.
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(Value(static_cast<std::int64_t>(v)));
    }
    return add(Value(static_cast<double>(v)));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Value(static_cast<double>(v))); }
  bool string(Json::string_t& v) { return add(Value(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::table()); }
  // The key arrives before its value and waits in key_ for place(). A container is stored under
  // its key when it opens, so the keys inside may overwrite key_.
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::list()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

  const std::string& error() const { return error_; }
  Value takeRoot() { return std::move(root_); }

 private:
  // Stores the value in the innermost open container, or as the root when none is open, and
  // returns where it now lives, so open() can push that address.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.isList()) {
      top.append(std::move(v));
      return &top.items().back();
    }
    return &top.set(key_, std::move(v));
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value container) {
    // Only open containers count towards the limit, not the scalars in them.
    if (stack_.size() >= static_cast<std::size_t>(kMaxNesting)) return fail("nesting too deep");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  // The parser reports an end only for a container it has started, so the stack is not empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    // The first message wins, so a later report cannot hide the cause.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Value root_;
  std::vector<Value*> stack_;  // each points into its parent, which is not touched while open
  std::string key_;
  std::string error_;
};

}  // namespace

Result<Value> decodeJson(std::string_view text) {
  TreeBuilder builder;
  try {
    // A refusal by the builder and a syntax error both end here as false, with the text in
    // error(). Exceptions are turned into the same kind of error below.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
      return makeError(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
  } catch (const std::exception& e) {
    return makeError(e.what());
  }
  Value root = builder.takeRoot();
  // Lists and bare scalars parse as JSON but are refused, as callers receive a table.
  if (!root.isTable()) return makeError("the top level of the document is not an object");
  return root;
}

}  // namespace tolvane
