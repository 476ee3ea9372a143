// The error category of the mailbox.
#include "fanout/mailbox.h"

#include <string>

namespace tolvane {

namespace {

// Turns MailboxErrc values into readable text; make_error_code attaches the single shared instance
// to each code.
class MailboxCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tolvane.mailbox"; }
  std::string message(int ev) const override {
    if (ev == static_cast<int>(MailboxErrc::closed)) return "mailbox closed";
    return "unknown mailbox error";
  }
};

}  // namespace

const boost::system::error_category& mailboxCategory() {
  // Categories without an id compare by address, so every code must refer to this one object,
  // built thread-safely on first call.
  static const MailboxCategory category;
  return category;
}

}  // namespace tolvane
