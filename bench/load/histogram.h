// A log-linear histogram of non-negative values (64 sub-buckets per power of two, about 1.6% error).
#pragma once

#include <array>
#include <cstdint>

namespace tolvane::load {

class Histogram {
 public:
  void record(std::uint64_t value);
  void merge(const Histogram& other);
  void reset() { *this = Histogram(); }

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  std::uint64_t min() const { return count_ ? min_ : 0; }
  double mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0; }
  // The value at quantile q in [0, 1]: the middle of its bucket, never above the largest recorded value.
  std::uint64_t quantile(double q) const;

  static constexpr int kSubBits = 6;
  static constexpr int kBuckets = (64 - kSubBits + 1) * (1 << kSubBits);
  static int bucketOf(std::uint64_t value);
  static std::uint64_t bucketLow(int bucket);
  static std::uint64_t bucketHigh(int bucket);

 private:
  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t min_ = ~std::uint64_t{0};
};

}  // namespace tolvane::load
