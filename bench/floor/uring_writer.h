// Floor sender: a loop's frames queued as io_uring sends and submitted together, one system
// call per batch instead of one per socket.
#pragma once

#include <liburing.h>

#include "frame_writer.h"

namespace tolvane::floor {

class UringWriter final : public FrameWriter {
 public:
  static std::unique_ptr<UringWriter> make(std::size_t batch);
  ~UringWriter() override;
  void queue(int fd, std::string_view frame) override;
  void flush() override;

 private:
  UringWriter() = default;
  // Submits what is queued and waits for all of it to complete.
  void submitAndReap();
  void count(const io_uring_cqe* cqe);

  io_uring ring_{};
  std::size_t queued_ = 0;
};

}  // namespace tolvane::floor
