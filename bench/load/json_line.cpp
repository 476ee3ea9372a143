// JSON text: strings escaped per RFC 8259, non-finite numbers written as null.
#include "json_line.h"

#include <cmath>
#include <cstdio>

namespace tolvane::load {

// Builds the JSON text by appending to out_, with no tree in between. closers_ and first_ are
// stacks of equal depth: open() pushes to both, close() pops both, and first_ tells whether the
// current level still needs no comma. Named values go through key(), array items through
// element(). finish() must be the last call, since it empties the stacks that separator() reads.
void JsonLine::open(char bracket) {
  out_.push_back(bracket);
  closers_.push_back(bracket == '{' ? '}' : ']');
  first_.push_back(true);
}

void JsonLine::separator() {
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void JsonLine::key(std::string_view k) {
  separator();
  appendQuoted(out_, k);
  out_.push_back(':');
}

void JsonLine::appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

JsonLine& JsonLine::object(std::string_view k) {
  key(k);
  open('{');
  return *this;
}

JsonLine& JsonLine::array(std::string_view k) {
  key(k);
  open('[');
  return *this;
}

JsonLine& JsonLine::element() {
  // An array item takes a comma but no key, so element() belongs directly inside an array().
  separator();
  open('{');
  return *this;
}

JsonLine& JsonLine::close() {
  if (closers_.size() <= 1) return *this;  // the outer object closes in finish()
  out_.push_back(closers_.back());
  closers_.pop_back();
  first_.pop_back();
  return *this;
}

JsonLine& JsonLine::field(std::string_view k, std::string_view value) {
  key(k);
  appendQuoted(out_, value);
  return *this;
}

JsonLine& JsonLine::field(std::string_view k, double value) {
  key(k);
  if (!std::isfinite(value)) {
    out_.append("null");
    return *this;
  }
  char buf[32];
  // Ten significant digits: 1234567.89123 is written as 1234567.891.
  std::snprintf(buf, sizeof buf, "%.10g", value);
  out_.append(buf);
  return *this;
}

JsonLine& JsonLine::field(std::string_view k, std::int64_t value) {
  key(k);
  out_.append(std::to_string(value));
  return *this;
}

JsonLine& JsonLine::field(std::string_view k, std::uint64_t value) {
  key(k);
  out_.append(std::to_string(value));
  return *this;
}

JsonLine& JsonLine::field(std::string_view k, bool value) {
  key(k);
  out_.append(value ? "true" : "false");
  return *this;
}

std::string JsonLine::finish() {
  while (!closers_.empty()) {
    // Taking closers from the back ends the innermost level first.
    out_.push_back(closers_.back());
    closers_.pop_back();
    first_.pop_back();
  }
  return std::move(out_);
}

}  // namespace tolvane::load
