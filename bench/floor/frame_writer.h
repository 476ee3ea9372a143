// Floor sender: one loop's frame writes, as one sendmsg per socket or batched through io_uring.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tolvane::floor {

enum class WriteMode { kSendmsg, kUring };

// What a loop's writes came to: frames written whole, frames that did not fit (dropped), calls made.
struct WriteCounts {
  long long written = 0;
  long long dropped = 0;
  long long syscalls = 0;
};

// One per loop thread. queue() hands one frame to one socket; flush() makes sure every queued
// frame has been written (or dropped) before it returns. The frame's bytes must stay valid until then.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual void queue(int fd, std::string_view frame) = 0;
  virtual void flush() = 0;
  const WriteCounts& counts() const { return counts_; }

 protected:
  WriteCounts counts_;
};

// nullptr when the mode is not available (io_uring refused by the kernel, or not built in).
std::unique_ptr<FrameWriter> makeFrameWriter(WriteMode mode, std::size_t batch);

}  // namespace tolvane::floor
