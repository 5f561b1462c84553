/*
 * Passes a beep request to the installed function, or to the application's beep while none is
 * installed.
 */
#include "platform/mfc/message_beep.h"

#include <QApplication>
#include <utility>

namespace mfc {
namespace {
MessageBeepSeam& Seam() {
  static MessageBeepSeam seam;
  return seam;
}
}  // namespace

MessageBeepSeam SetMessageBeepSeam(MessageBeepSeam seam) {
  return std::exchange(Seam(), std::move(seam));
}

void MessageBeep(unsigned type) {
  if (Seam()) {
    Seam()(type);
    return;
  }
  QApplication::beep();
}

}  // namespace mfc
