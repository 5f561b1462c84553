/*
 * Appends coloured text to a read-only pane and trims it to a fixed number of lines. Each append
 * writes at the document's end through a separate cursor and then removes the surplus from the
 * top, so the user's own cursor does not decide where text lands.
 */
#include "platform/mfc/rich_edit.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace mfc {

RichEditCtrl::RichEditCtrl(QWidget* parent, int massimoLinee)
    : QTextEdit(parent), massimo_(massimoLinee) {
  setReadOnly(true);
  setAcceptRichText(false);
  setLineWrapMode(QTextEdit::NoWrap);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void RichEditCtrl::AppendColoured(const CString& testo, COLORREF colore) {
  QTextCursor cursore(document());
  cursore.movePosition(QTextCursor::End);
  QTextCharFormat formato;
  formato.setForeground(QColor(GetRValue(colore), GetGValue(colore), GetBValue(colore)));
  QString t = ToQString(testo.Str());
  // The pair has to go first, or "\r\n" would turn into two line breaks.
  t.replace("\r\n", "\n");
  t.replace('\r', '\n');
  cursore.insertText(t, formato);
  DropOldLines();
}

// The document's blocks are the lines: a text ending in a line break ends with an empty one.
int RichEditCtrl::GetLineCount() const { return document()->blockCount(); }

void RichEditCtrl::DropOldLines() {
  const int oltre = GetLineCount() - massimo_;
  if (oltre <= 0) return;
  QTextCursor cursore(document());
  cursore.movePosition(QTextCursor::Start);
  // With a cap of 5000 and 5003 blocks, oltre is 3: the selection ends at the start of the fourth
  // block, so three lines go together with their breaks.
  cursore.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, oltre);
  cursore.removeSelectedText();
}

void RichEditCtrl::LineScroll(int linee) {
  ++scrolled_;
  QScrollBar* barra = verticalScrollBar();
  const int passo = fontMetrics().lineSpacing();
  // The bar counts pixels, hence the line spacing as factor; setValue holds the result within the
  // bar's range.
  barra->setValue(barra->value() + linee * (passo > 0 ? passo : 1));
}

int RichEditCtrl::GetFirstVisibleLine() const {
  const QTextCursor cursore = cursorForPosition(QPoint(0, 0));
  return cursore.blockNumber();
}

void RichEditCtrl::HideSelection() {
  QTextCursor cursore = textCursor();
  cursore.clearSelection();
  cursore.movePosition(QTextCursor::End);
  setTextCursor(cursore);
}

void RichEditCtrl::Clear() {
  QTextCursor cursore(document());
  cursore.select(QTextCursor::Document);
  cursore.removeSelectedText();
}

}  // namespace mfc
