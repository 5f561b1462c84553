/*
 * Carries Windows-style messages as Qt events and shows message boxes. PostMessage queues an event
 * for the target's event loop, while SendMessage delivers one before it returns; both reach
 * MessageWindow::event, which unpacks the event for its handler. Message boxes go to the installed
 * seam, or to a QMessageBox whose answer is mapped to the ID constants.
 */
#include "platform/mfc/messages.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace mfc {

QEvent::Type MessageEvent::Kind() {
  // Registered once and kept, because each registerEventType call hands out a new number and
  // senders and receivers must compare the same one.
  static const QEvent::Type kind = static_cast<QEvent::Type>(QEvent::registerEventType());
  return kind;
}

bool PostMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (target == nullptr) return false;
  // The event must be on the heap: Qt's queue takes ownership and deletes it after delivery.
  QCoreApplication::postEvent(target, new MessageEvent(message, wParam, lParam));
  return true;
}

bool SendMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (target == nullptr) return false;
  MessageEvent event(message, wParam, lParam);
  // Taken only when a handler accepts it: a plain object answers nothing.
  event.ignore();
  QCoreApplication::sendEvent(target, &event);
  return event.isAccepted();
}

bool MessageWindow::event(QEvent* event) {
  if (event->type() == MessageEvent::Kind()) {
    const auto* message = static_cast<MessageEvent*>(event);
    if (handler_) handler_(message->Message(), message->WParam(), message->LParam());
    // Accepted even with an empty handler, so SendMessage reports true for any MessageWindow.
    event->accept();
    return true;
  }
  return QObject::event(event);
}

namespace {

int ShowQMessageBox(QWidget* parent, const CString& text, const CString& caption, unsigned type) {
  QMessageBox box(parent);
  box.setText(ToQString(text.Str()));
  box.setWindowTitle(ToQString(caption.Str()));
  // The type packs separate fields: 0x124 has icon bits 0x20 (question), button bits 0x4 (yes and
  // no) and the 0x100 flag, which makes No the default.
  switch (type & 0xF0) {
    case MB_ICONERROR:
      box.setIcon(QMessageBox::Critical);
      break;
    case MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case MB_ICONWARNING:
      box.setIcon(QMessageBox::Warning);
      break;
    case MB_ICONINFORMATION:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  switch (type & 0xF) {
    case MB_OKCANCEL:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      if ((type & MB_DEFBUTTON2) != 0) box.setDefaultButton(QMessageBox::Cancel);
      return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
    case MB_YESNO:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      if ((type & MB_DEFBUTTON2) != 0) box.setDefaultButton(QMessageBox::No);
      return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    case MB_YESNOCANCEL: {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      const int risposta = box.exec();
      // Any answer other than Yes or No, such as closing the box, counts as cancel.
      return risposta == QMessageBox::Yes ? IDYES : risposta == QMessageBox::No ? IDNO : IDCANCEL;
    }
    default:
      box.setStandardButtons(QMessageBox::Ok);
      box.exec();
      return IDOK;
  }
}

MessageBoxSeam& Seam() {
  static MessageBoxSeam seam;
  return seam;
}

}  // namespace

MessageBoxSeam SetMessageBoxSeam(MessageBoxSeam seam) {
  MessageBoxSeam old = std::move(Seam());
  Seam() = std::move(seam);
  return old;
}

int MessageBox(QWidget* parent, const CString& text, const CString& caption, unsigned type) {
  if (Seam()) return Seam()(parent, text, caption, type);
  return ShowQMessageBox(parent, text, caption, type);
}

int AfxMessageBox(const CString& text, unsigned type) {
  return MessageBox(nullptr, text, "Velomarch", type);
}

}  // namespace mfc
