// Floor sender: picks the loop's writer for the mode asked for.
#include "frame_writer.h"

#include "sendmsg_writer.h"
#ifdef TOLVANE_FLOOR_URING
#include "uring_writer.h"
#endif

namespace tolvane::floor {

std::unique_ptr<FrameWriter> makeFrameWriter(WriteMode mode, std::size_t batch) {
  if (mode == WriteMode::kSendmsg) return std::make_unique<SendmsgWriter>();
#ifdef TOLVANE_FLOOR_URING
  return UringWriter::make(batch);
#else
  (void)batch;
  return nullptr;
#endif
}

}  // namespace tolvane::floor
