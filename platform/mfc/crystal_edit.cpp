/*
 * Builds a source-text editor on Qt's plain text widget. CCrystalTextBuffer owns the document, its
 * line-end style and the per-line flags; views attach to it and share that document. Each attached
 * view has a highlighter that feeds every line through the view's ParseLine, passing the end state
 * of one line to the next, while breakpoint and execution lines are drawn as extra selections.
 * CCrystalEditView adds find, replace, bookmarks and printing, mostly reached through OnCommand.
 * Setting a flag redraws nothing by itself: UpdateLineMarks or InvalidateLines has to follow on
 * the views.
 */
#include "platform/mfc/crystal_edit.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPageLayout>
#include <QPrinter>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

#include "platform/mfc/dialog.h"
#include "platform/mfc/sys_colors.h"

namespace mfc {
namespace {

// The flags of one line, kept with its block so they move with it as lines are edited.
class LineData : public QTextBlockUserData {
 public:
  uint32_t flags = 0;
};

// The cast is unchecked, so nothing but LineData may be set as user data on these blocks. A line
// without data has no flags.
uint32_t FlagsOf(const QTextBlock& block) {
  const auto* data = static_cast<const LineData*>(block.userData());
  return data ? data->flags : 0;
}

const char* LineEnd(CrlfStyle style) {
  switch (style) {
    case CrlfStyle::Unix:
      return "\n";
    case CrlfStyle::Mac:
      return "\r";
    case CrlfStyle::Dos:
    default:
      return "\r\n";
  }
}

// The find and replace dialogs of the kit.
class FindDialog : public Dialog {
 public:
  FindDialog(QWidget* parent, bool replace)
      : Dialog(replace ? 8602 : 8601, parent), replace_(replace) {}
  // The caller fills these before DoModal; OnInitDialog copies them into the controls and OnOK
  // reads them back, so after a cancel they are unchanged.
  CString what, with;
  bool matchCase = false;

 protected:
  void BuildForm() override {
    SetFormSize(260, replace_ ? 76 : 58, replace_ ? "Sostituisci" : "Trova");
    AddStatic(-1, "Trova:", 7, 9, 50, 8);
    AddEdit(1152, 60, 7, 130, 14);
    if (replace_) {
      AddStatic(-1, "Sostituisci con:", 7, 27, 50, 8);
      AddEdit(1153, 60, 25, 130, 14);
    }
    auto* box = new QCheckBox(Text(1041, "Maiuscole/minuscole"), this);
    box->setGeometry(DluRect(7, replace_ ? 45 : 27, 120, 10));
    // The box is not made by an Add call, so its id is set by hand; OnInitDialog and OnOK look it
    // up by that id.
    SetDlgCtrlID(box, 1041);
    AddButton(IDOK, replace_ ? "Sostituisci tutto" : "Trova successivo", 197, 7, 56, 14, true);
    AddButton(IDCANCEL, "Annulla", 197, 25, 56, 14, false);
  }
  bool OnInitDialog() override {
    Item<QLineEdit>(1152)->setText(ToQString(what.Str()));
    // Field 1153 exists only on the replace form.
    if (replace_) Item<QLineEdit>(1153)->setText(ToQString(with.Str()));
    Item<QCheckBox>(1041)->setChecked(matchCase);
    return true;
  }
  void OnOK() override {
    what = FromQString(Item<QLineEdit>(1152)->text());
    if (replace_) with = FromQString(Item<QLineEdit>(1153)->text());
    matchCase = Item<QCheckBox>(1041)->isChecked();
    EndDialog(IDOK);
  }

 private:
  bool replace_;
};

}  // namespace

// The colouring: ParseLine's blocks of each line as formats, its end state as the block
// state. Runs of one colour become one format range; formats are made once per colour.
class KitHighlighter : public QSyntaxHighlighter {
 public:
  KitHighlighter(QTextDocument* document, CCrystalTextView* view)
      : QSyntaxHighlighter(document), view_(view) {}

 protected:
  void highlightBlock(const QString& text) override {
    const int previous = previousBlockState();
    // Qt answers -1 when there is no previous line or it has no state yet; parsing then starts
    // from state 0.
    const uint32_t state = previous < 0 ? 0 : static_cast<uint32_t>(previous);
    const int length = static_cast<int>(text.size());
    // The line's bytes, straight for 7-bit text.
    std::string& chars = view_->lineChars_;
    chars.resize(static_cast<size_t>(length));
    bool ascii = true;
    // Stops at the first character beyond 7 bits; the partly filled buffer is then replaced by the
    // full conversion below.
    for (int i = 0; i < length && ascii; ++i) {
      const char16_t u = text[i].unicode();
      ascii = u < 0x80;
      chars[static_cast<size_t>(i)] = static_cast<char>(u);
    }
    if (!ascii) chars = FromQString(text).Str();
    // While this is set, LineChars answers for this line from lineChars_ without fetching it
    // again, so the buffer must be filled first.
    view_->parsingLine_ = currentBlock().blockNumber();
    blocks_.resize(static_cast<size_t>(TextBlockCapacity(length)));
    int count = 0;
    const uint32_t end = view_->ParseLine(state, view_->parsingLine_, blocks_.data(), count);
    // Back to idle, so that a later LineChars call fetches the line afresh.
    view_->parsingLine_ = -1;
    // An override's count is not relied on: it is kept within the blocks that exist.
    count = std::clamp(count, 0, static_cast<int>(blocks_.size()));
    int from = 0, colour = -1;
    for (int i = 0; i < count; ++i) {
      const TEXTBLOCK& block = blocks_[static_cast<size_t>(i)];
      // Keeps positions from running backwards or past the line's end, whatever ParseLine wrote.
      const int at = std::clamp(block.m_nCharPos, from, length);
      // A run is written only when the colour changes. In a line of 10, blocks at 0 and 3 in one
      // colour and at 6 in another give the ranges 0 to 6 and 6 to 10. Text before the first block
      // keeps the default format.
      if (colour >= 0 && block.m_nColorIndex == colour) continue;  // the same colour runs on
      if (colour >= 0 && at > from) setFormat(from, at - from, Format(colour));
      from = at;
      colour = block.m_nColorIndex;
    }
    if (colour >= 0 && length > from) setFormat(from, length - from, Format(colour));
    // The top bit is dropped because a negative state would read as none at the next line. Qt goes
    // on to the following line when this value changes, so whatever ParseLine carries across lines
    // must be in the low 31 bits.
    setCurrentBlockState(static_cast<int>(end & 0x7FFFFFFF));
  }

 private:
  const QTextCharFormat& Format(int index) {
    const size_t slot = static_cast<size_t>(std::clamp(index, 0, kColours - 1));
    const COLORREF colour = view_->GetColor(index);
    // The colour is compared as well as the slot, so a changed GetColor answer takes effect, and
    // indexes sharing a slot (31 and 40, say) still get their own colours.
    if (!known_[slot] || colours_[slot] != colour) {
      formats_[slot] = QTextCharFormat();
      formats_[slot].setForeground(ToQColor(colour));
      colours_[slot] = colour;
      known_[slot] = true;
    }
    return formats_[slot];
  }

  static constexpr int kColours = 32;
  // Not owned; the view deletes its highlighter in DetachFromBuffer before it goes itself.
  CCrystalTextView* view_;
  std::vector<TEXTBLOCK> blocks_;
  QTextCharFormat formats_[kColours];
  COLORREF colours_[kColours] = {};
  bool known_[kColours] = {};
};

CCrystalTextBuffer::CCrystalTextBuffer() {
  // QPlainTextEdit accepts only documents with this layout. The document takes ownership of it.
  document_.setDocumentLayout(new QPlainTextDocumentLayout(&document_));
  document_.setUndoRedoEnabled(true);
  modifiedConnection_ =
      QObject::connect(&document_, &QTextDocument::modificationChanged, [this](bool modified) {
        // quiet_ is set around the buffer's own resets and loads, so those do not count as a
        // change by the user.
        if (!quiet_) OnModifiedChanged(modified);
      });
  InitNew();
}

// Cut before the members go, so the document's teardown cannot call back into a half-destroyed
// buffer.
CCrystalTextBuffer::~CCrystalTextBuffer() { QObject::disconnect(modifiedConnection_); }

void CCrystalTextBuffer::InitNew(CrlfStyle style) {
  crlf_ = style;
  // A new buffer has one empty line and counts 1; after FreeAll it counts 0.
  empty_ = false;
  readOnly_ = false;
  for (QPlainTextEdit* view : views_) view->setReadOnly(false);
  quiet_ = true;
  document_.setPlainText(QString());
  // Undo must not lead back into the text that was replaced.
  document_.clearUndoRedoStacks();
  document_.setModified(false);
  quiet_ = false;
}

bool CCrystalTextBuffer::LoadFromFile(const std::string& hostPath) {
  QFile file(QString::fromStdString(hostPath));
  // A file that cannot be opened leaves the buffer as it was.
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  // The first line end decides; none: CR LF.
  CrlfStyle style = CrlfStyle::Dos;
  // Only the first line end is looked at. A file starting "a\r\nb\n" is Dos, and a later save
  // writes CR LF after every line.
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      style = CrlfStyle::Unix;
      break;
    }
    if (bytes[i] == '\r') {
      // A CR as the very last byte has nothing after it and counts as Mac.
      style = i + 1 < bytes.size() && bytes[i + 1] == '\n' ? CrlfStyle::Dos : CrlfStyle::Mac;
      break;
    }
  }
  QString text = ToQString(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  // The pair goes first; otherwise the next replacement would make two line ends of each CR LF.
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QChar('\r'), QChar('\n'));
  quiet_ = true;
  document_.setPlainText(text);
  document_.clearUndoRedoStacks();
  document_.setModified(false);
  quiet_ = false;
  crlf_ = style;
  empty_ = false;
  return true;
}

std::string CCrystalTextBuffer::Bytes() const {
  std::string bytes;
  const char* end = LineEnd(crlf_);
  for (QTextBlock block = document_.begin(); block.isValid(); block = block.next()) {
    // Line ends go between lines, not after the last. A file that ended with one has an empty last
    // line here, so its final line end comes back.
    if (block != document_.begin()) bytes += end;
    bytes += FromQString(block.text()).Str();
  }
  return bytes;
}

bool CCrystalTextBuffer::SaveToFile(const std::string& hostPath) {
  const std::string bytes = Bytes();
  QFile file(QString::fromStdString(hostPath));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // The modified mark is cleared only after the bytes are written and flushed, so a failed save
  // leaves the text marked as changed.
  if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
          static_cast<qint64>(bytes.size()) ||
      !file.flush()) {
    return false;
  }
  file.close();
  // Not under quiet_, so OnModifiedChanged hears that the text is saved.
  document_.setModified(false);
  return true;
}

void CCrystalTextBuffer::FreeAll() {
  quiet_ = true;
  document_.clear();
  document_.clearUndoRedoStacks();
  quiet_ = false;
  // A QTextDocument keeps at least one block even when cleared; this flag is what makes the line
  // calls answer as for no lines.
  empty_ = true;
}

void CCrystalTextBuffer::SetReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  // The buffer's setting goes to each attached view; one attached later takes it in
  // AttachToBuffer.
  for (QPlainTextEdit* view : views_) view->setReadOnly(readOnly);
}

void CCrystalTextBuffer::SetModified(bool modified) { document_.setModified(modified); }

int CCrystalTextBuffer::GetLineCount() const { return empty_ ? 0 : document_.blockCount(); }

int CCrystalTextBuffer::GetLineLength(int line) const {
  const QTextBlock block = document_.findBlockByNumber(line);
  return block.isValid() && !empty_ ? static_cast<int>(block.text().size()) : 0;
}

CString CCrystalTextBuffer::GetLineChars(int line) const {
  const QTextBlock block = document_.findBlockByNumber(line);
  return block.isValid() && !empty_ ? FromQString(block.text()) : CString();
}

uint32_t CCrystalTextBuffer::GetLineFlags(int line) const {
  if (empty_ || line < 0) return 0;
  return FlagsOf(document_.findBlockByNumber(line));
}

void CCrystalTextBuffer::SetLineFlag(int line, uint32_t flag, bool on) {
  if (empty_ || line < 0) return;
  QTextBlock block = document_.findBlockByNumber(line);
  if (!block.isValid()) return;
  auto* data = static_cast<LineData*>(block.userData());
  if (!data) {
    // Clearing a flag on a line that has none needs no data block.
    if (!on) return;
    data = new LineData;
    // The block owns the data from here and deletes it.
    block.setUserData(data);
  }
  data->flags = on ? (data->flags | flag) : (data->flags & ~flag);
}

int CCrystalTextBuffer::FindNextLineWithFlag(int line, uint32_t flag) const {
  // The search includes the given line, so callers looking past the current one pass line + 1.
  // With several bits in flag, any one of them matches.
  for (QTextBlock b = document_.findBlockByNumber(std::max(0, line)); b.isValid(); b = b.next())
    if (FlagsOf(b) & flag) return b.blockNumber();
  return -1;
}

int CCrystalTextBuffer::FindPrevLineWithFlag(int line, uint32_t flag) const {
  for (QTextBlock b = document_.findBlockByNumber(line); b.isValid(); b = b.previous())
    if (FlagsOf(b) & flag) return b.blockNumber();
  return -1;
}

void CCrystalTextBuffer::ClearFlagEverywhere(uint32_t flag) {
  for (QTextBlock b = document_.begin(); b.isValid(); b = b.next()) {
    if (auto* data = static_cast<LineData*>(b.userData())) data->flags &= ~flag;
  }
}

CCrystalTextView::CCrystalTextView(QWidget* parent) : QPlainTextEdit(parent) {
  // With no wrapping a line is one row, which lets GetTopLine and ScrollToLine use the scroll
  // bar's value as a line number.
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setFrameShape(QFrame::Box);
  QPalette colours = palette();
  colours.setColor(QPalette::Base, ToQColor(GetSysColor(COLOR_WINDOW)));
  colours.setColor(QPalette::Text, ToQColor(GetSysColor(COLOR_WINDOWTEXT)));
  colours.setColor(QPalette::Highlight, Qt::black);
  colours.setColor(QPalette::HighlightedText, Qt::white);
  setPalette(colours);
  // Called through a lambda so that the override of a derived view runs.
  connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] { UpdateCaret(); });
  // Marks are a list made from the lines' flags, so it is rebuilt when lines come or go.
  connect(this, &QPlainTextEdit::blockCountChanged, this, [this](int) { UpdateLineMarks(); });
}

// The buffer's view list and the highlighter both hold this pointer and must let go of it first.
CCrystalTextView::~CCrystalTextView() { DetachFromBuffer(); }

void CCrystalTextView::AttachToBuffer(CCrystalTextBuffer* buffer) {
  DetachFromBuffer();
  // Null asks the view to find its own buffer; if it finds none, the view stays detached.
  if (!buffer) buffer = LocateTextBuffer();
  if (!buffer) return;
  buffer_ = buffer;
  buffer_->views_.push_back(this);
  setDocument(buffer_->Document());
  // Read-only is a setting of the widget, not of the document, so it is copied over.
  setReadOnly(buffer_->IsReadOnly());
  highlighter_ = new KitHighlighter(buffer_->Document(), this);
  UpdateLineMarks();
}

void CCrystalTextView::DetachFromBuffer() {
  if (!buffer_) return;
  // The highlighter belongs to the buffer's document and would go on calling this view's
  // ParseLine, so it goes before the document is let go.
  delete highlighter_;
  highlighter_ = nullptr;
  // The buffer may go before the view: the view keeps a document of its own meanwhile.
  setDocument(nullptr);
  auto& views = buffer_->views_;
  views.erase(std::remove(views.begin(), views.end(), this), views.end());
  // Last, since views above is a reference into the buffer.
  buffer_ = nullptr;
}

// The default colours nothing. An override writes its blocks in order of position, no more than
// TextBlockCapacity allows for the line, sets count and returns the state the next line starts
// from.
uint32_t CCrystalTextView::ParseLine(uint32_t, int, TEXTBLOCK*, int& count) {
  count = 0;
  return 0;
}

COLORREF CCrystalTextView::GetColor(int colorIndex) {
  switch (colorIndex) {
    case COLORINDEX_BKGND:
      return GetSysColor(COLOR_WINDOW);
    case COLORINDEX_SELBKGND:
      return RGB(0, 0, 0);
    case COLORINDEX_SELTEXT:
      return RGB(255, 255, 255);
    case COLORINDEX_KEYWORD:
      return RGB(0, 0, 255);
    case COLORINDEX_COMMENT:
      return RGB(0, 128, 0);
    case COLORINDEX_CONSTANT:
      return RGB(128, 0, 0);
    default:
      return GetSysColor(COLOR_WINDOWTEXT);
  }
}

void CCrystalTextView::GetLineColors(int line, COLORREF& background, COLORREF& text,
                                     bool& whitespace) {
  const uint32_t flags = buffer_ ? buffer_->GetLineFlags(line) : 0;
  whitespace = false;
  // CLR_NONE means the line keeps its normal colours.
  background = text = CLR_NONE;
  // Execution is tested first, so it shows on a line that also has a breakpoint.
  if (flags & LF_EXECUTION) {
    background = RGB(0, 128, 0);
    text = RGB(255, 255, 255);
  } else if (flags & LF_BREAKPOINT) {
    background = RGB(255, 0, 0);
    text = RGB(255, 255, 255);
  }
}

void CCrystalTextView::UpdateLineMarks() {
  QList<QTextEdit::ExtraSelection> marks;
  if (buffer_) {
    const uint32_t marked = LF_EXECUTION | LF_BREAKPOINT;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
      if (!(FlagsOf(b) & marked)) continue;
      COLORREF background, text;
      bool whitespace;
      GetLineColors(b.blockNumber(), background, text, whitespace);
      // Needed for an override that leaves a flagged line unmarked.
      if (background == CLR_NONE) continue;
      QTextEdit::ExtraSelection mark;
      mark.cursor = QTextCursor(b);  // no selection: the whole width of the line
      mark.format.setBackground(ToQColor(background));
      if (text != CLR_NONE) mark.format.setForeground(ToQColor(text));
      mark.format.setProperty(QTextFormat::FullWidthSelection, true);
      marks.push_back(mark);
    }
  }
  // Replaces the whole list, so marks that are gone disappear and a view without a buffer shows
  // none.
  setExtraSelections(marks);
}

void CCrystalTextView::InvalidateLines() {
  // Reparses every line, for when the colours or the parsing rules have changed and the text has
  // not.
  if (highlighter_) highlighter_->rehighlight();
  UpdateLineMarks();
}

QPoint CCrystalTextView::GetCursorPos() const {
  const QTextCursor cursor = textCursor();
  // Positions here are column in x and line in y, both from 0.
  return QPoint(cursor.positionInBlock(), cursor.blockNumber());
}

void CCrystalTextView::SetCursorPos(QPoint pos) {
  const QTextBlock block = document()->findBlockByNumber(pos.y());
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  // A block's length counts its separator: "abc" has length 4, so the column goes up to 3, just
  // after the c.
  cursor.setPosition(block.position() +
                     std::clamp(pos.x(), 0, static_cast<int>(block.length()) - 1));
  setTextCursor(cursor);
}

bool CCrystalTextView::IsSelection() const { return textCursor().hasSelection(); }

void CCrystalTextView::GetSelection(QPoint& start, QPoint& end) const {
  const QTextCursor cursor = textCursor();
  const QTextBlock first = document()->findBlock(cursor.selectionStart());
  const QTextBlock last = document()->findBlock(cursor.selectionEnd());
  // selectionStart is the lower position whichever way the selection was made, so start never lies
  // after end.
  start = QPoint(cursor.selectionStart() - first.position(), first.blockNumber());
  end = QPoint(cursor.selectionEnd() - last.position(), last.blockNumber());
}

int CCrystalTextView::GetLineCount() const { return buffer_ ? buffer_->GetLineCount() : 0; }
int CCrystalTextView::GetLineLength(int line) const {
  return buffer_ ? buffer_->GetLineLength(line) : 0;
}
CString CCrystalTextView::GetLineChars(int line) const {
  return buffer_ ? buffer_->GetLineChars(line) : CString();
}

std::string_view CCrystalTextView::LineChars(int line) {
  // parsingLine_ is -1 when idle, so a negative line is tested apart lest it match. The returned
  // view points into lineChars_ and lasts until another line is fetched or highlighted.
  if (line != parsingLine_ || line < 0) lineChars_ = GetLineChars(line).Str();
  return lineChars_;
}

void CCrystalTextView::GetText(QPoint start, QPoint end, CString& text) const {
  text.Empty();
  if (!buffer_) return;
  const char* lineEnd = LineEnd(buffer_->GetCRLFMode());
  for (int line = start.y(); line <= end.y() && line < GetLineCount(); ++line) {
    const CString chars = GetLineChars(line);
    // With "abcd" and "xyz" in a Dos buffer, from column 2 of the first line to column 1 of the
    // second gives "cd", CR LF, "x".
    const int from = line == start.y() ? std::clamp(start.x(), 0, chars.GetLength()) : 0;
    const int to =
        line == end.y() ? std::clamp(end.x(), from, chars.GetLength()) : chars.GetLength();
    text += chars.Mid(from, to - from);
    if (line != end.y()) text += lineEnd;
  }
}

void CCrystalTextView::SetFont(const LOGFONT& font) {
  font_ = font;
  QFont qfont(QString::fromStdString(font.lfFaceName.empty() ? "Courier" : font.lfFaceName));
  qfont.setStyleHint(QFont::TypeWriter);
  // Glyphs in their colours exactly, as the kit's text output draws them.
  qfont.setStyleStrategy(QFont::NoAntialias);
  // LOGFONT heights may be negative; the sign is dropped and the size used as pixels. Zero leaves
  // Qt's default size.
  if (font.lfHeight != 0) qfont.setPixelSize(std::abs(font.lfHeight));
  qfont.setWeight(font.lfWeight >= 700 ? QFont::Bold : QFont::Normal);
  qfont.setItalic(font.lfItalic);
  setFont(qfont);
}

int CCrystalTextView::GetTopLine() const { return verticalScrollBar()->value(); }

void CCrystalTextView::ScrollToLine(int line) { verticalScrollBar()->setValue(line); }

int CCrystalTextView::GetLineHeight() const {
  const QTextBlock block = document()->begin();
  const int height = static_cast<int>(blockBoundingRect(block).height());
  // The font's spacing stands in while the first line has no height, which also keeps
  // GetScreenLines from dividing by zero.
  return height > 0 ? height : fontMetrics().lineSpacing();
}

int CCrystalTextView::GetScreenLines() const { return viewport()->height() / GetLineHeight(); }

// A hook for derived views, called when the cursor moves and when the view gets the focus.
void CCrystalTextView::UpdateCaret() {}

void CCrystalTextView::focusInEvent(QFocusEvent* event) {
  QPlainTextEdit::focusInEvent(event);
  UpdateCaret();
}

CCrystalEditView::CCrystalEditView(QWidget* parent) : CCrystalTextView(parent) {}

void CCrystalEditView::AssegnaCallBackCurPos(void* function, long data) {
  // The cast is unchecked: the function must take the data value, the column and the line, as
  // UpdateCaret passes them. Null turns the calls off.
  callback_ = reinterpret_cast<CaretCallback>(function);
  callbackData_ = data;
}

void CCrystalEditView::UpdateCaret() {
  if (callback_) {
    const QPoint pos = GetCursorPos();
    callback_(callbackData_, pos.x(), pos.y());
  }
}

bool CCrystalEditView::FindText(const CString& what, bool forward, bool matchCase) {
  if (what.IsEmpty()) return false;
  // Remembered before the search, so the repeat keys use this text even when it was not found.
  lastFind_ = what;
  lastMatchCase_ = matchCase;
  QTextDocument::FindFlags flags;
  if (!forward) flags |= QTextDocument::FindBackward;
  if (matchCase) flags |= QTextDocument::FindCaseSensitively;
  const QString text = ToQString(what.Str());
  if (find(text, flags)) return true;
  // Past the last match the search goes on from the other end, as the kit's find has always
  // done: a log opened at its end is searched from its top.
  QTextCursor from(document());
  if (!forward) from.movePosition(QTextCursor::End);
  // Covers the whole document, so a text that occurs once is found again where it stands and still
  // counts as found.
  const QTextCursor found = document()->find(text, from, flags);
  if (found.isNull()) return false;
  setTextCursor(found);
  ensureCursorVisible();
  return true;
}

int CCrystalEditView::ReplaceAll(const CString& what, const CString& with, bool matchCase) {
  if (what.IsEmpty() || isReadOnly()) return 0;
  QTextDocument::FindFlags flags;
  if (matchCase) flags |= QTextDocument::FindCaseSensitively;
  QTextCursor edit(document());
  edit.beginEditBlock();  // one undo step
  int replaced = 0;
  QTextCursor found = document()->find(ToQString(what.Str()), 0, flags);
  while (!found.isNull()) {
    found.insertText(ToQString(with.Str()));
    ++replaced;
    // Goes on after the inserted text, so a replacement containing the searched text does not
    // loop: "a" to "aa" in "aba" gives "aabaa" and 2.
    found = document()->find(ToQString(what.Str()), found.position(), flags);
  }
  edit.endEditBlock();
  return replaced;
}

bool CCrystalEditView::Print(bool preview) {
  QPrinter printer(QPrinter::HighResolution);
  // Either way a PDF file is written; preview only chooses the default name, and m_strPrintFile
  // overrides both.
  printer.setOutputFormat(QPrinter::PdfFormat);
  std::string path = m_strPrintFile;
  if (path.empty())
    path = QDir::temp().filePath(preview ? "anteprima.pdf" : "stampa.pdf").toStdString();
  printer.setOutputFileName(QString::fromStdString(path));
  document()->print(&printer);
  return QFile::exists(QString::fromStdString(path));
}

// True means the id is one of the editor's, even when there was nothing to do; false leaves it to
// the caller.
bool CCrystalEditView::OnCommand(int id) {
  if (id >= ID_EDIT_TOGGLE_BOOKMARK0 && id <= ID_EDIT_TOGGLE_BOOKMARK0 + 9) {
    // A numbered bookmark is on one line at a time.
    if (!buffer_) return true;
    const uint32_t flag = LF_BOOKMARK(id - ID_EDIT_TOGGLE_BOOKMARK0);
    const int line = GetCursorPos().y();
    // Read before the flag is cleared everywhere, or a second toggle on the same line could not
    // turn it off.
    const bool on = !(buffer_->GetLineFlags(line) & flag);
    buffer_->ClearFlagEverywhere(flag);
    buffer_->SetLineFlag(line, flag, on);
    return true;
  }
  if (id >= ID_EDIT_GO_BOOKMARK0 && id <= ID_EDIT_GO_BOOKMARK0 + 9) {
    const int line =
        buffer_ ? buffer_->FindNextLineWithFlag(0, LF_BOOKMARK(id - ID_EDIT_GO_BOOKMARK0)) : -1;
    // No such bookmark leaves the cursor where it is.
    if (line >= 0) SetCursorPos(QPoint(0, line));
    return true;
  }
  switch (id) {
    case ID_EDIT_UNDO:
      undo();
      return true;
    case ID_EDIT_REDO:
      redo();
      return true;
    case ID_EDIT_CUT:
      cut();
      return true;
    case ID_EDIT_COPY:
      copy();
      return true;
    case ID_EDIT_PASTE:
      paste();
      return true;
    case ID_EDIT_DELETE:
      // A QTextCursor edits the document directly, past the widget's read-only setting, so that is
      // checked here.
      if (!isReadOnly()) {
        QTextCursor cursor = textCursor();
        if (!cursor.hasSelection())
          cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
      }
      return true;
    case ID_EDIT_SELECT_ALL:
      selectAll();
      return true;
    case ID_EDIT_TEXT_END:
      moveCursor(QTextCursor::End);
      return true;
    case ID_EDIT_FIND:
    case ID_EDIT_REPLACE: {
      FindDialog dialog(this, id == ID_EDIT_REPLACE);
      dialog.what = IsSelection() ? FromQString(textCursor().selectedText()) : lastFind_;
      dialog.matchCase = lastMatchCase_;
      // A cancel is still a handled command, and the last search stays as it was.
      if (dialog.DoModal() != IDOK) return true;
      if (id == ID_EDIT_FIND) {
        FindText(dialog.what, true, dialog.matchCase);
      } else {
        // FindText remembers its text itself; ReplaceAll does not.
        lastFind_ = dialog.what;
        ReplaceAll(dialog.what, dialog.with, dialog.matchCase);
      }
      return true;
    }
    case ID_EDIT_REPEAT:
    case ID_EDIT_FIND_PREVIOUS:
      FindText(lastFind_, id == ID_EDIT_REPEAT, lastMatchCase_);
      return true;
    // Clears the ten numbered bookmarks; ID_EDIT_CLEAR_ALL_BOOKMARKS below clears the LF_BOOKMARKS
    // flag instead.
    case ID_EDIT_CLEAR_BOOKMARKS:
      if (buffer_)
        for (int n = 0; n < 10; ++n) buffer_->ClearFlagEverywhere(LF_BOOKMARK(n));
      return true;
    case ID_EDIT_TOGGLE_BOOKMARK:
      if (buffer_) {
        const int line = GetCursorPos().y();
        buffer_->SetLineFlag(line, LF_BOOKMARKS, !(buffer_->GetLineFlags(line) & LF_BOOKMARKS));
      }
      return true;
    case ID_EDIT_GOTO_NEXT_BOOKMARK:
    case ID_EDIT_GOTO_PREV_BOOKMARK: {
      if (!buffer_) return true;
      const int from = GetCursorPos().y();
      // Starts beside the current line so that a bookmark on it is not found at once. With
      // bookmarks on 3 and 8 and the cursor on 8, next finds nothing from 9 and starts over from
      // 0, giving 3.
      int line = id == ID_EDIT_GOTO_NEXT_BOOKMARK
                     ? buffer_->FindNextLineWithFlag(from + 1, LF_BOOKMARKS)
                     : buffer_->FindPrevLineWithFlag(from - 1, LF_BOOKMARKS);
      if (line < 0)  // round the end
        line = id == ID_EDIT_GOTO_NEXT_BOOKMARK
                   ? buffer_->FindNextLineWithFlag(0, LF_BOOKMARKS)
                   : buffer_->FindPrevLineWithFlag(GetLineCount() - 1, LF_BOOKMARKS);
      if (line >= 0) SetCursorPos(QPoint(0, line));
      return true;
    }
    case ID_EDIT_CLEAR_ALL_BOOKMARKS:
      if (buffer_) buffer_->ClearFlagEverywhere(LF_BOOKMARKS);
      return true;
    case ID_FILE_PRINT:
    case ID_FILE_PRINT_DIRECT:
    case ID_FILE_PRINT_PREVIEW:
      Print(id == ID_FILE_PRINT_PREVIEW);
      return true;
    default:
      return false;
  }
}

void CCrystalEditView::keyPressEvent(QKeyEvent* event) {
  // The kit's find keys: F14 next (F3 as keyboards have it), with Shift the previous.
  if (event->key() == Qt::Key_F3 || event->key() == Qt::Key_F14) {
    // Keys go through OnCommand, so they act just as the commands do, and return before the base
    // class can handle them too.
    OnCommand(event->modifiers() & Qt::ShiftModifier ? ID_EDIT_FIND_PREVIOUS : ID_EDIT_REPEAT);
    return;
  }
  if (event->matches(QKeySequence::Find)) {
    OnCommand(ID_EDIT_FIND);
    return;
  }
  // The modifiers must be Ctrl alone; with Shift added the key goes to the base class.
  if (event->key() == Qt::Key_H && event->modifiers() == Qt::ControlModifier) {
    OnCommand(ID_EDIT_REPLACE);
    return;
  }
  CCrystalTextView::keyPressEvent(event);
}

}  // namespace mfc
