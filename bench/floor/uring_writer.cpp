// Floor sender: a loop's frames queued as io_uring sends and submitted together, one system
// call per batch instead of one per socket.
#include "uring_writer.h"

#include <sys/socket.h>

namespace tolvane::floor {

std::unique_ptr<UringWriter> UringWriter::make(std::size_t batch) {
  std::unique_ptr<UringWriter> writer(new UringWriter());
  // The completion queue is twice the submission queue by default: one batch always fits.
  if (io_uring_queue_init(static_cast<unsigned>(batch), &writer->ring_, 0) < 0) return nullptr;
  return writer;
}

UringWriter::~UringWriter() { io_uring_queue_exit(&ring_); }

void UringWriter::queue(int fd, std::string_view frame) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  if (sqe == nullptr) {
    submitAndReap();
    sqe = io_uring_get_sqe(&ring_);
  }
  io_uring_prep_send(sqe, fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  io_uring_sqe_set_data64(sqe, frame.size());
  ++queued_;
}

void UringWriter::flush() {
  if (queued_ > 0) submitAndReap();
}

// A send that wrote less than its whole frame left a broken frame, so it counts as dropped.
void UringWriter::count(const io_uring_cqe* cqe) {
  if (cqe->res == static_cast<int>(io_uring_cqe_get_data64(cqe)))
    ++counts_.written;
  else
    ++counts_.dropped;
}

void UringWriter::submitAndReap() {
  // One call submits the batch and waits for every completion: with MSG_DONTWAIT each send
  // finishes inline during the submit, so the wait costs nothing more.
  io_uring_submit_and_wait(&ring_, static_cast<unsigned>(queued_));
  ++counts_.syscalls;
  io_uring_cqe* cqe = nullptr;
  unsigned head = 0;
  unsigned seen = 0;
  io_uring_for_each_cqe(&ring_, head, cqe) {
    count(cqe);
    ++seen;
  }
  io_uring_cq_advance(&ring_, seen);
  queued_ -= seen;
  // Completions still missing (none expected) are waited for one at a time.
  while (queued_ > 0) {
    if (io_uring_wait_cqe(&ring_, &cqe) < 0) break;
    count(cqe);
    io_uring_cqe_seen(&ring_, cqe);
    --queued_;
    ++counts_.syscalls;
  }
}

}  // namespace tolvane::floor
