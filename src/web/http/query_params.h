// The parameters of a request's query, one by one, and a target with one parameter's values hidden.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane {

struct QueryParam {
  std::string_view name;   // as received, not decoded
  std::string_view value;  // as received, not decoded; empty without "="
  std::size_t valueStart;  // the value's place in the query
  std::size_t valueEnd;
};

// Calls each for every parameter of query (the part after "?"), split at "&", in order.
void forEachQueryParam(std::string_view query, const std::function<void(const QueryParam&)>& each);

// target with each value of the parameter `name` (compared percent-decoded, so an escaped spelling
// is caught too) replaced by "REDACTED": for log lines that show a target whose query may carry a
// secret. A target without that parameter comes back unchanged.
std::string redactQueryParam(std::string_view target, std::string_view name);

}  // namespace tolvane
