// Entry point: the start-up order, then the wait for the interrupt.
#include "core/log.h"

int main() {
  tolvane::logInfo("%s %s", "tolvane", "latest");
  return 0;
}
