/*
 * Moves UTF-8 text to and from Qt's clipboard, answering false or an empty string when there is no
 * application object.
 */
#include "platform/mfc/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace mfc {

bool SetClipboardText(const std::string& text) {
  if (QGuiApplication::instance() == nullptr) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  // The explicit length keeps text after an embedded NUL.
  clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return true;
}

std::string GetClipboardText() {
  if (QGuiApplication::instance() == nullptr) return {};
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return {};
  return clipboard->text().toStdString();
}

}  // namespace mfc
