#pragma once
// Posted window messages, delivered in posting order through the receiver's event queue,
// and message boxes through a seam (a QMessageBox by default; tests answer instead).
#include <QEvent>
#include <QObject>
#include <cstdint>
#include <functional>

#include "platform/mfc/cstring.h"

class QWidget;

namespace mfc {

inline constexpr uint32_t WM_USER = 0x0400;

class MessageEvent : public QEvent {
 public:
  MessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
      : QEvent(Kind()), message_(message), wParam_(wParam), lParam_(lParam) {}
  static QEvent::Type Kind();
  uint32_t Message() const { return message_; }
  uintptr_t WParam() const { return wParam_; }
  intptr_t LParam() const { return lParam_; }

 private:
  uint32_t message_;
  uintptr_t wParam_;
  intptr_t lParam_;
};

// PostMessage: false when there is no target.
bool PostMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam);
// SendMessage: delivered at once; whether the target took it (accepted the event, as a
// MessageWindow does; false without a target).
bool SendMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam);
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uintptr_t MAKEWPARAM(int low, int high) {
  return (static_cast<uintptr_t>(low) & 0xFFFF) | ((static_cast<uintptr_t>(high) & 0xFFFF) << 16);
}

// A window that only takes messages, handing each to its handler.
class MessageWindow : public QObject {
 public:
  using Handler = std::function<void(uint32_t message, uintptr_t wParam, intptr_t lParam)>;
  explicit MessageWindow(Handler handler) : handler_(std::move(handler)) {}
  bool event(QEvent* event) override;

 private:
  Handler handler_;
};

// Answers of message boxes.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;  // the second button (No, Cancel) the default

using MessageBoxSeam =
    std::function<int(QWidget* parent, const CString& text, const CString& caption, unsigned type)>;
// Replaces how message boxes are shown; returns the previous seam. An empty seam restores
// the QMessageBox.
MessageBoxSeam SetMessageBoxSeam(MessageBoxSeam seam);
int MessageBox(QWidget* parent, const CString& text, const CString& caption, unsigned type);
int AfxMessageBox(const CString& text, unsigned type = MB_OK);

}  // namespace mfc
