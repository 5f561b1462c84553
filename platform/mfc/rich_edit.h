#pragma once
// A rich edit control on QTextEdit, the part a trace pane needs: read-only multi-line text with
// a vertical scroll bar, text appended at the end in a colour of its own, the selection hidden,
// lines scrolled one by one, the whole text emptied. The pane keeps its newest lines only
// (a cap on lines), so a long run cannot grow it without end.
#include <QTextEdit>

#include "platform/mfc/cstring.h"

namespace mfc {

class RichEditCtrl : public QTextEdit {
 public:
  explicit RichEditCtrl(QWidget* parent, int massimoLinee = 5000);

  // Appends text at the end in colour; lines past the cap are dropped from the top.
  void AppendColoured(const CString& testo, COLORREF colore);
  // The lines of the text (EM_GETLINECOUNT: the empty line after a last "\r\n" counts).
  int GetLineCount() const;
  // Scrolls by lines (EM_LINESCROLL); the first visible line after it.
  void LineScroll(int linee);
  int GetFirstVisibleLine() const;
  void HideSelection();
  // Selects everything and replaces it with nothing.
  void Clear();
  int LinesScrolled() const { return scrolled_; }  // LineScroll calls so far

 private:
  void DropOldLines();

  int massimo_;
  int scrolled_ = 0;
};

}  // namespace mfc
