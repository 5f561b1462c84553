#pragma once
// The editor kit the pages' editors derive from, on QPlainTextEdit: a text buffer with line
// flags, the line-end style of its file and an undo history that knows its saved state;
// a view that colours each line through ParseLine (its end state is the Qt block state, so
// a repaint parses only what changed) and its line colours; and the editable view with the
// caret callback and the kit's commands (edit, find, bookmarks, print).
#include <QObject>
#include <QPlainTextEdit>
#include <QPoint>
#include <QTextDocument>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mfc/cstring.h"

class QSyntaxHighlighter;

namespace mfc {

struct LOGFONT {
  int lfHeight = 0;  // pixels; 0: the system's default size
  int lfWeight = 400;
  bool lfItalic = false;
  std::string lfFaceName;
};

// The kit's line flags.
inline constexpr uint32_t LF_BOOKMARK_FIRST = 0x0001;  // numbered bookmarks 0-9: bits 0-9
inline constexpr uint32_t LF_EXECUTION = 0x00010000;
inline constexpr uint32_t LF_BREAKPOINT = 0x00020000;
inline constexpr uint32_t LF_BOOKMARKS = 0x00040000;  // the unnumbered bookmarks
inline constexpr uint32_t LF_BOOKMARK(int n) { return LF_BOOKMARK_FIRST << n; }

enum class CrlfStyle { Dos, Unix, Mac };

class CCrystalTextBuffer {
 public:
  CCrystalTextBuffer();
  virtual ~CCrystalTextBuffer();
  CCrystalTextBuffer(const CCrystalTextBuffer&) = delete;
  CCrystalTextBuffer& operator=(const CCrystalTextBuffer&) = delete;

  // One empty editable line, the given line ends, no undo history, not modified.
  void InitNew(CrlfStyle style = CrlfStyle::Dos);
  // Reads a file as Windows-1252 bytes; the line ends found first decide the style (CR LF
  // when there are none). false, and the text as it was, when it cannot be read.
  bool LoadFromFile(const std::string& hostPath);
  // Writes the lines joined by the text's line ends; clears the modified state on success.
  bool SaveToFile(const std::string& hostPath);
  // The bytes SaveToFile writes: the lines in Windows-1252 joined by the text's line ends.
  std::string Bytes() const;
  void FreeAll();  // no lines at all until InitNew or LoadFromFile

  bool IsReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  bool IsModified() const { return document_.isModified(); }
  void SetModified(bool modified = true);
  CrlfStyle GetCRLFMode() const { return crlf_; }
  void SetCRLFMode(CrlfStyle style) { crlf_ = style; }

  int GetLineCount() const;
  int GetLineLength(int line) const;
  CString GetLineChars(int line) const;
  uint32_t GetLineFlags(int line) const;
  void SetLineFlag(int line, uint32_t flag, bool on);
  // The first line, from line, that carries the flag; -1 when none.
  int FindNextLineWithFlag(int line, uint32_t flag) const;
  int FindPrevLineWithFlag(int line, uint32_t flag) const;
  // Clears the flag on every line.
  void ClearFlagEverywhere(uint32_t flag);

  QTextDocument* Document() { return &document_; }
  const QTextDocument* Document() const { return &document_; }

 protected:
  // Every change of the modified state (edits, undo and redo to or from the saved text, a
  // save, a new text).
  virtual void OnModifiedChanged(bool) {}

 private:
  QTextDocument document_;
  QMetaObject::Connection modifiedConnection_;
  bool quiet_ = false;  // a new or loaded text is no edit
  CrlfStyle crlf_ = CrlfStyle::Dos;
  bool readOnly_ = false;
  bool empty_ = false;  // FreeAll: no lines
  std::vector<QPlainTextEdit*> views_;
  friend class CCrystalTextView;
};

// One colour block of a line: from the position on, up to the next block, the colour.
struct TEXTBLOCK {
  int m_nCharPos;
  int m_nColorIndex;
};

// The room ParseLine gets for the blocks of a line of that length: two per character and
// the line's end.
constexpr int TextBlockCapacity(int length) { return 2 * length + 8; }

// The kit's colour indexes.
enum ColorIndex {
  COLORINDEX_WHITESPACE = 0,
  COLORINDEX_BKGND = 1,
  COLORINDEX_NORMALTEXT = 2,
  COLORINDEX_SELMARGIN = 3,
  COLORINDEX_SELBKGND = 4,
  COLORINDEX_SELTEXT = 5,
  COLORINDEX_KEYWORD = 6,
  COLORINDEX_COMMENT = 7,
  COLORINDEX_NUMBER = 8,
  COLORINDEX_OPERATOR = 9,
  COLORINDEX_STRING = 10,
  COLORINDEX_PREPROCESSOR = 11,
  COLORINDEX_CONSTANT = 12,
};

class CCrystalTextView : public QPlainTextEdit {
 public:
  explicit CCrystalTextView(QWidget* parent = nullptr);
  ~CCrystalTextView() override;

  // The buffer the view shows (asked through LocateTextBuffer when none was given).
  void AttachToBuffer(CCrystalTextBuffer* buffer = nullptr);
  void DetachFromBuffer();
  CCrystalTextBuffer* Buffer() const { return buffer_; }
  virtual CCrystalTextBuffer* LocateTextBuffer() { return nullptr; }

  // The colour blocks of one line (blocks may be null: the end state only) from the state
  // the previous line ended with; returns this line's end state.
  virtual uint32_t ParseLine(uint32_t state, int line, TEXTBLOCK* blocks, int& count);
  virtual COLORREF GetColor(int colorIndex);
  // Background and text colour of a whole line; CLR_NONE (0xFFFFFFFF) keeps the colouring.
  virtual void GetLineColors(int line, COLORREF& background, COLORREF& text, bool& whitespace);

  QPoint GetCursorPos() const;  // x: character, y: line
  void SetCursorPos(QPoint pos);
  bool IsSelection() const;
  void GetSelection(QPoint& start, QPoint& end) const;
  int GetLineCount() const;
  int GetLineLength(int line) const;
  CString GetLineChars(int line) const;
  // The line's Windows-1252 characters without a copy while the colouring parses it (valid
  // until the next call).
  std::string_view LineChars(int line);
  void GetText(QPoint start, QPoint end, CString& text) const;
  void SetFont(const LOGFONT& font);
  LOGFONT GetFont() const { return font_; }

  int GetTopLine() const;
  void ScrollToLine(int line);
  int GetLineHeight() const;
  int GetScreenLines() const;  // whole lines the client area shows
  // Repaints the line colours (after flags change).
  void UpdateLineMarks();
  void InvalidateLines();

 protected:
  // The end of every caret update.
  virtual void UpdateCaret();
  void focusInEvent(QFocusEvent* event) override;

  CCrystalTextBuffer* buffer_ = nullptr;
  LOGFONT font_;

 private:
  friend class KitHighlighter;
  QSyntaxHighlighter* highlighter_ = nullptr;
  int parsingLine_ = -1;  // the line the colouring is parsing, its characters below
  std::string lineChars_;
};

using CaretCallback = void (*)(long data, int character, int line);

class CCrystalEditView : public CCrystalTextView {
 public:
  explicit CCrystalEditView(QWidget* parent = nullptr);

  void AssegnaCallBackCurPos(void* function, long data);
  // The kit's commands by id (ID_EDIT_*, the bookmarks, print); false when not one of them.
  virtual bool OnCommand(int id);

  // Find and replace as the dialogs run them (the dialogs fill these). A find past the last
  // match goes on from the other end of the text; false only when the text holds none.
  bool FindText(const CString& what, bool forward, bool matchCase);
  int ReplaceAll(const CString& what, const CString& with, bool matchCase);
  // Where print writes its PDF (empty: a file in the temporary folder).
  std::string m_strPrintFile;

 protected:
  void UpdateCaret() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool Print(bool preview);
  CaretCallback callback_ = nullptr;
  long callbackData_ = 0;
  CString lastFind_;
  bool lastMatchCase_ = false;
};

// Command ids of the kit.
inline constexpr int ID_FILE_PRINT = 57607;
inline constexpr int ID_FILE_PRINT_DIRECT = 57608;
inline constexpr int ID_FILE_PRINT_PREVIEW = 57609;
inline constexpr int ID_EDIT_COPY = 57634;
inline constexpr int ID_EDIT_CUT = 57635;
inline constexpr int ID_EDIT_FIND = 57636;
inline constexpr int ID_EDIT_PASTE = 57637;
inline constexpr int ID_EDIT_REPEAT = 57640;
inline constexpr int ID_EDIT_REPLACE = 57641;
inline constexpr int ID_EDIT_SELECT_ALL = 57642;
inline constexpr int ID_EDIT_UNDO = 57643;
inline constexpr int ID_EDIT_REDO = 57644;
inline constexpr int ID_EDIT_DELETE = 37000;
inline constexpr int ID_EDIT_TEXT_END = 37124;
inline constexpr int ID_EDIT_FIND_PREVIOUS = 37126;
inline constexpr int ID_EDIT_TOGGLE_BOOKMARK0 = 37200;  // ... 37209
inline constexpr int ID_EDIT_GO_BOOKMARK0 = 37210;      // ... 37219
inline constexpr int ID_EDIT_CLEAR_BOOKMARKS = 37220;
inline constexpr int ID_EDIT_TOGGLE_BOOKMARK = 37223;
inline constexpr int ID_EDIT_GOTO_NEXT_BOOKMARK = 37224;
inline constexpr int ID_EDIT_GOTO_PREV_BOOKMARK = 37225;
inline constexpr int ID_EDIT_CLEAR_ALL_BOOKMARKS = 37226;

inline constexpr COLORREF CLR_NONE = 0xFFFFFFFF;

}  // namespace mfc
