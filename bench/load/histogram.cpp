// Histogram buckets: values below 2^(kSubBits+1) exactly, above that kSubBits significant bits.
#include "histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tolvane::load {

// Counts values in buckets that widen as the values grow, so a quantile needs one scan of a
// fixed-size array. bucketOf() and bucketLow() mirror each other: 1000 has msb 9 and shift 3,
// which gives 4 * 64 + 61 = bucket 317, covering 1000 to 1007. record() and merge() also keep the
// exact extremes, and quantile() uses them as bounds.
int Histogram::bucketOf(std::uint64_t value) {
  constexpr std::uint64_t kSub = 1u << kSubBits;
  if (value < 2 * kSub) return static_cast<int>(value);
  const int msb = 63 - std::countl_zero(value);
  const int shift = msb - kSubBits;
  return (shift + 1) * static_cast<int>(kSub) + static_cast<int>((value >> shift) - kSub);
}

std::uint64_t Histogram::bucketLow(int bucket) {
  constexpr int kSub = 1 << kSubBits;
  if (bucket < 2 * kSub) return static_cast<std::uint64_t>(bucket);
  const int shift = bucket / kSub - 1;
  return static_cast<std::uint64_t>(bucket % kSub + kSub) << shift;
}

std::uint64_t Histogram::bucketHigh(int bucket) {
  if (bucket + 1 >= kBuckets) return ~std::uint64_t{0};
  return bucketLow(bucket + 1) - 1;
}

void Histogram::record(std::uint64_t value) {
  ++buckets_[static_cast<std::size_t>(bucketOf(value))];
  ++count_;
  sum_ += value;
  max_ = std::max(max_, value);
  min_ = std::min(min_, value);
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  max_ = std::max(max_, other.max_);
  // An empty histogram has min_ at all ones and max_ at 0, so merging one changes neither extreme.
  min_ = std::min(min_, other.min_);
}

std::uint64_t Histogram::quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // Ranks start at 1: q 0.5 of 4 values looks for the 2nd, q 0 for the smallest.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += buckets_[static_cast<std::size_t>(b)];
    if (seen >= rank) {
      const std::uint64_t low = bucketLow(b);
      const std::uint64_t mid = low + (bucketHigh(b) - low) / 2;
      // A single value of 1000 has the midpoint 1003; the clamp brings it back to 1000.
      return std::clamp(mid, min(), max_);
    }
  }
  return max_;
}

}  // namespace tolvane::load
