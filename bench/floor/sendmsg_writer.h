// Floor sender: the plain path, each frame written at once with its own sendmsg.
#pragma once

#include "frame_writer.h"

namespace tolvane::floor {

class SendmsgWriter final : public FrameWriter {
 public:
  void queue(int fd, std::string_view frame) override;
  void flush() override;
};

}  // namespace tolvane::floor
