// The Prometheus text exposition format (version 0.0.4): families, samples, labels and their escapes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane {

// The Content-Type of a page in this format.
inline constexpr std::string_view kPrometheusTextType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

// Appends to a page one family at a time: its HELP and TYPE lines, then its samples. Names
// and label names are the caller's constants; help texts and label values are escaped.
class PromText {
 public:
  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::int64_t value) { sample(name, {}, value); }
  void sample(std::string_view name, double value) { sample(name, {}, value); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::initializer_list<Label> labels);
  std::string out_;
};

// A double as the format writes it: shortest round-trip digits, "+Inf", "-Inf" or "NaN".
std::string promNumber(double value);

}  // namespace tolvane
