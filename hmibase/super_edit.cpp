/*
 * Runs a text editor view over a document that Crea makes for it. A change of the buffer's
 * modified state goes through OnModifiedChanged to the document, which tells the page of each
 * attached view; a successful save clears the state along the same path. Line colouring is a free
 * function that takes the state left by the line before, so a block comment opened on one line
 * still colours the next. Execution and breakpoint marks are line flags in the buffer. Crea has to
 * come first: until then there is no document, and the calls that work on one return at once.
 */
#include "hmibase/super_edit.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "hmibase/library_resources.h"
#include "hmibase/pagina.h"
#include "platform/mfc/controls.h"
#include "platform/win32/atomic_file.h"
#include "platform/win32/path_map.h"

namespace {

// The bits combine: a block comment opened inside a directive gives 2 + 4 = 6, and when it closes
// the 2 is still set, so the directive's colour comes back.
constexpr DWORD kCommento = 1, kDirettiva = 2, kCommentoBlocco = 4, kStringa = 8, kCarattere = 16;

// The character classes of 7-bit text; bytes above 0x7F are none of them.
bool Lettera(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Cifra(char c) { return c >= '0' && c <= '9'; }
bool Spazio(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool Esadecimale(char c) { return Cifra(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The list is an array of C strings closed by a null pointer; a null list matches nothing. Lengths
// are compared first, so "G1" does not match an entry "G10", and case counts.
bool InLista(char** lista, const char* parola, int lunghezza) {
  if (!lista) return false;
  for (; *lista; ++lista) {
    if (std::strlen(*lista) == static_cast<size_t>(lunghezza) &&
        std::memcmp(*lista, parola, static_cast<size_t>(lunghezza)) == 0)
      return true;
  }
  return false;
}

// Hexadecimal needs at least one digit after "0x"; "0x" alone fails in the second loop because of
// the x. Otherwise the first character must be a digit: "1.5E3" passes, ".5" and "G1" do not. It
// is a test of characters, not of form, so "1.2.3" passes too.
bool Numero(const char* c, int n) {
  if (n > 2 && c[0] == '0' && c[1] == 'x') {
    for (int i = 2; i < n; ++i)
      if (!Esadecimale(c[i])) return false;
    return true;
  }
  if (n == 0 || !Cifra(c[0])) return false;
  for (int i = 1; i < n; ++i) {
    if (!Cifra(c[i]) && c[i] != '+' && c[i] != '-' && c[i] != '.' && c[i] != 'e' && c[i] != 'E')
      return false;
  }
  return true;
}

// An empty result stands for a path that could not be mapped; the callers test for it or let the
// open fail on it.
std::string PathHost(const char* path) {
  const win32::MappedPath mapped = win32::MapWindowsPath(path ? path : "");
  return mapped.ok ? mapped.hostPath : std::string();
}

struct VoceMenu {
  int id;  // 0: a separator
  const char* testo;
};

constexpr VoceMenu kMenu1003[] = {
    {57643, "Ann&ulla\tCtrl+Z"},
    {57644, "Ripristin&a\tCtrl+Y"},
    {0, nullptr},
    {57635, "Ta&glia\tCtrl+X"},
    {57634, "&Copia\tCtrl+C"},
    {57637, "&Incolla\tCtrl+V"},
    {37000, "&Elimina\tDel"},
    {57642, "Se&leziona tutto\tCtrl+A"},
    {0, nullptr},
    {57636, "&Trova...\tCtrl+F"},
    {57640, "Trova successivo\tF14"},
    {37126, "Trova precedente\tShift+F14"},
    {57641, "&Sostituisci...\tCtrl+H"},
    {0, nullptr},
};

// The text comes from dialog 1003 of the language module, looked up by command id; the built-in
// one is used when there is no module or it lacks that id. Ids 1 to 5 are the titles and the
// bookmark pattern, not commands.
QString TestoMenu(int id, const char* riserva) {
  if (const mfc::ResourceModule* modulo = RisorseLinguaLibreria())
    if (auto testo = modulo->DialogText(1003, id)) return mfc::ToQString(*testo);
  return QString::fromUtf8(riserva);
}

// The id travels in the action's data, where MostraMenu reads it back after the choice.
void Voce(QMenu* menu, int id, const QString& testo) {
  QAction* azione = menu->addAction(testo);
  azione->setData(id);
}

}  // namespace

// The caller owns the menu through the pointer even though it also has a Qt parent; the submenus
// belong to the menu and go with it.
std::unique_ptr<QMenu> MenuModifica(QWidget* owner) {
  auto menu = std::make_unique<QMenu>(owner);
  menu->setTitle(TestoMenu(1, "&Edit"));
  for (const VoceMenu& voce : kMenu1003) {
    if (voce.id == 0) {
      menu->addSeparator();
    } else {
      Voce(menu.get(), voce.id, TestoMenu(voce.id, voce.testo));
    }
  }
  // One pattern serves both lists: "%1" is replaced by the digit, giving "Segnalibro 3" for n = 3.
  const QString segnalibro = TestoMenu(2, "Segnalibro %1");
  QMenu* numerati = menu->addMenu(TestoMenu(3, "Segnalibri"));
  Voce(numerati, mfc::ID_EDIT_CLEAR_BOOKMARKS,
       TestoMenu(mfc::ID_EDIT_CLEAR_BOOKMARKS, "Cancella segnalibri"));
  numerati->addSeparator();
  // The id is the base plus n, so the ten toggle ids, like the ten go-to ids below, must be
  // consecutive.
  for (int n = 0; n < 10; ++n) Voce(numerati, mfc::ID_EDIT_TOGGLE_BOOKMARK0 + n, segnalibro.arg(n));
  QMenu* vai = menu->addMenu(TestoMenu(4, "Vai a segnalibro"));
  for (int n = 0; n < 10; ++n) Voce(vai, mfc::ID_EDIT_GO_BOOKMARK0 + n, segnalibro.arg(n));
  QMenu* altri = menu->addMenu(TestoMenu(5, "Più segnalibri"));
  Voce(altri, mfc::ID_EDIT_TOGGLE_BOOKMARK,
       TestoMenu(mfc::ID_EDIT_TOGGLE_BOOKMARK, "Inserisci segnalibro"));
  Voce(altri, mfc::ID_EDIT_GOTO_NEXT_BOOKMARK,
       TestoMenu(mfc::ID_EDIT_GOTO_NEXT_BOOKMARK, "Segnalibro successivo"));
  Voce(altri, mfc::ID_EDIT_GOTO_PREV_BOOKMARK,
       TestoMenu(mfc::ID_EDIT_GOTO_PREV_BOOKMARK, "Segnalibro precedente"));
  Voce(altri, mfc::ID_EDIT_CLEAR_ALL_BOOKMARKS,
       TestoMenu(mfc::ID_EDIT_CLEAR_ALL_BOOKMARKS, "Cancella segnalibri"));
  return menu;
}

// One pass over the characters, with stato as the running mode. For "G1 X", with G1 a keyword, the
// blocks are normal text at 0, keyword at 0 and normal text at 2: the word is judged only when the
// space at 2 ends it, and the next turn opens the block for what follows. The return value is the
// state to pass in for the next line.
DWORD ParseLineSuperEdit(DWORD stato, const char* c, int lunghezza, char** keyword, char** costanti,
                         char commento, mfc::TEXTBLOCK* blocchi, int capacita, int& conta) {
  conta = 0;
  auto blocco = [&](int pos, int colore) {
    // A block before the last one is dropped.
    if (!blocchi || conta >= capacita) return;
    // Positions never decrease, but equal ones are kept, so a keyword's block can follow the
    // normal-text block that opened at the same character.
    if (conta == 0 || blocchi[conta - 1].m_nCharPos <= pos) blocchi[conta++] = {pos, colore};
  };
  // An empty line yields no blocks and ends everything except a block comment, even a string
  // continued from the line before.
  if (lunghezza <= 0 || !c) return stato & kCommentoBlocco;
  // A line that continues a directive, string or line comment cannot start a directive of its own;
  // one that begins inside a block comment still can.
  bool primoCarattere = (stato & ~kCommentoBlocco) == 0;
  bool nuovoBlocco = true, indietro = false;
  int inizioParola = -1;
  // The order decides for a word found in both lists: keyword wins over constant, and a number is
  // tested before the constants.
  auto provaParola = [&](int fine) {
    const int n = fine - inizioParola;
    if (InLista(keyword, c + inizioParola, n)) {
      blocco(inizioParola, mfc::COLORINDEX_KEYWORD);
    } else if (Numero(c + inizioParola, n)) {
      blocco(inizioParola, mfc::COLORINDEX_NUMBER);
    } else if (InLista(costanti, c + inizioParola, n)) {
      blocco(inizioParola, mfc::COLORINDEX_CONSTANT);
    }
  };
  int i = 0;
  for (;; ++i) {
    if (nuovoBlocco) {
      const int pos = indietro ? i - 1 : i;
      if (stato & (kCommento | kCommentoBlocco)) {
        blocco(pos, mfc::COLORINDEX_COMMENT);
      } else if (stato & (kStringa | kCarattere)) {
        blocco(pos, mfc::COLORINDEX_STRING);
      } else if (stato & kDirettiva) {
        blocco(pos, mfc::COLORINDEX_PREPROCESSOR);
      } else {
        blocco(pos, mfc::COLORINDEX_NORMALTEXT);
      }
      nuovoBlocco = indietro = false;
    }
    // The test stands after the block opening, so a string closed by the last character still gets
    // its following block, at position lunghezza.
    if (i == lunghezza) break;
    // Met only when the comment bit came in with the state; a comment opened on this line leaves
    // the loop where it is found.
    if (stato & kCommento) {
      blocco(i, mfc::COLORINDEX_COMMENT);
      break;
    }
    if (stato & (kStringa | kCarattere)) {
      const char chiude = (stato & kStringa) ? '"' : '\'';
      // A quote right after a backslash does not close the literal. In the first column there is
      // no character before it, so a continued string can close there.
      if (c[i] == chiude && (i == 0 || c[i - 1] != '\\')) {
        stato &= ~(kStringa | kCarattere);
        nuovoBlocco = true;
      }
      continue;
    }
    if (stato & kCommentoBlocco) {
      if (i > 0 && c[i] == '/' && c[i - 1] == '*') {
        stato &= ~kCommentoBlocco;
        nuovoBlocco = true;
      }
      continue;
    }
    // The semicolon starts a comment whatever character was set. Strings and block comments have
    // been dealt with above, so a comment character inside them has no effect.
    if (c[i] == commento || c[i] == ';') {
      blocco(i, mfc::COLORINDEX_COMMENT);
      stato |= kCommento;
      break;
    }
    // Inside a directive only comments are recognised: quotes, words and numbers keep the
    // directive's colour.
    if (stato & kDirettiva) {
      if (i > 0 && c[i] == '*' && c[i - 1] == '/') {
        blocco(i - 1, mfc::COLORINDEX_COMMENT);
        stato |= kCommentoBlocco;
      }
      continue;
    }
    if (c[i] == '"') {
      blocco(i, mfc::COLORINDEX_STRING);
      stato |= kStringa;
      continue;
    }
    if (c[i] == '\'') {
      blocco(i, mfc::COLORINDEX_STRING);
      stato |= kCarattere;
      continue;
    }
    // The comment is known at the asterisk, so its block goes back one to take in the slash.
    if (i > 0 && c[i] == '*' && c[i - 1] == '/') {
      blocco(i - 1, mfc::COLORINDEX_COMMENT);
      stato |= kCommentoBlocco;
      continue;
    }
    // A "#" preceded by nothing but white space opens a directive; leading blanks leave the flag
    // set.
    if (primoCarattere) {
      if (c[i] == '#') {
        blocco(i, mfc::COLORINDEX_PREPROCESSOR);
        stato |= kDirettiva;
        continue;
      }
      if (!Spazio(c[i])) primoCarattere = false;
    }
    if (!blocchi) continue;  // the end state only: no word tests
    // The "/" of "/*" is no plain delimiter: like a quote it leaves the word open.
    if (c[i] == '/' && i + 1 < lunghezza && c[i + 1] == '*') continue;
    // The dot belongs to a word, which keeps "12.5" together as one number.
    if (Lettera(c[i]) || Cifra(c[i]) || c[i] == '_' || c[i] == '.') {
      if (inizioParola < 0) inizioParola = i;
    } else if (inizioParola >= 0) {
      provaParola(i);
      nuovoBlocco = indietro = true;
      inizioParola = -1;
    }
  }
  // A word that runs to the end of the line met no delimiter, so it is tested here.
  if (inizioParola >= 0) provaParola(i);
  // A backslash as last character carries the whole state over, so a string or directive goes on
  // in the next line. Without it only the block comment survives: state 6 becomes 4.
  if (c[lunghezza - 1] != '\\') stato &= kCommentoBlocco;
  return stato;
}

void CSuperEditTextBuffer::OnModifiedChanged(bool modificato) {
  if (m_pDocumento) m_pDocumento->SetModifiedFlag(modificato);
}

CSuperEditDoc::CSuperEditDoc() : m_xTextBuffer(this) { m_lf.lfFaceName = "Courier"; }

CSuperEditDoc::~CSuperEditDoc() = default;

// Stores the flag before telling the pages, and leaves the buffer's own modified state alone;
// changes there arrive through OnModifiedChanged.
void CSuperEditDoc::SetModifiedFlag(bool modificato) {
  m_bModificato = modificato;
  for (CSuperEdit* vista : m_viste) {
    if (CPagina* pagina = vista->Pagina()) pagina->EditModificato(modificato ? 1 : 0);
  }
}

void CSuperEditDoc::DeleteContents() { m_xTextBuffer.FreeAll(); }

bool CSuperEditDoc::OnNewDocument() {
  DeleteContents();
  SetModifiedFlag(false);
  m_xTextBuffer.InitNew(mfc::CrlfStyle::Dos);
  return true;
}

// A path that cannot be mapped or a missing file is refused before anything is touched, so the
// flag and the old text stay.
bool CSuperEditDoc::OnOpenDocument(const char* path) {
  const std::string host = PathHost(path);
  if (host.empty() || !QFile::exists(QString::fromStdString(host))) return false;
  SetModifiedFlag(true);  // as the class library's open: set while loading, then cleared
  SetModifiedFlag(false);
  return m_xTextBuffer.LoadFromFile(host);
}

// Through a temporary file and a rename: a failed save (read-only file, missing folder, full
// disk) leaves the old file whole.
bool CSuperEditDoc::OnSaveDocument(const char* path) {
  const std::string host = PathHost(path);
  if (host.empty()) return false;
  const std::string bytes = m_xTextBuffer.Bytes();
  // The callback ignores what the file held and supplies the whole new text.
  const win32::UpdateResult esito = win32::UpdateFileLocked(
      host, [&](const win32::FileSnapshot&) { return std::optional<std::string>(bytes); },
      std::numeric_limits<size_t>::max() / 2);
  if (esito.outcome == win32::UpdateOutcome::Failed) return false;
  // Only after a successful write: a failed save keeps the text marked as modified.
  m_xTextBuffer.SetModified(false);
  return true;
}

void CSuperEditDoc::AddView(CSuperEdit* vista) { m_viste.push_back(vista); }

void CSuperEditDoc::RemoveView(CSuperEdit* vista) {
  m_viste.erase(std::remove(m_viste.begin(), m_viste.end(), vista), m_viste.end());
}

CSuperEdit::CSuperEdit() = default;

// The view lets go of the buffer first, because the buffer is a member of the document that may be
// deleted below.
CSuperEdit::~CSuperEdit() {
  DetachFromBuffer();
  if (m_pDocumento) {
    m_pDocumento->RemoveView(this);
    // The document is its views': the last one frees it.
    if (!m_pDocumento->HasViews()) delete m_pDocumento;
  }
}

int CSuperEdit::Crea(mfc::CRect rect, CPagina* pagina) { return Crea(rect, pagina, pagina); }

// Works once per view: a null parent or an existing document gives 0. The font is set last, in
// OnInitialUpdate, since it is read from the document.
int CSuperEdit::Crea(mfc::CRect rect, QWidget* parent, CPagina* pagina) {
  if (!parent || m_pDocumento) return 0;
  setParent(parent);
  setGeometry(rect.ToQRect());
  mfc::SetDlgCtrlID(this, mfc::AFX_IDW_PANE_HIDDEN);
  m_pPagina = pagina;
  show();
  m_pDocumento = new CSuperEditDoc;
  m_pDocumento->OnNewDocument();  // before the view is attached: nothing reported
  m_pDocumento->AddView(this);
  AttachToBuffer(&m_pDocumento->m_xTextBuffer);
  OnInitialUpdate();
  return 1;
}

mfc::CCrystalTextBuffer* CSuperEdit::LocateTextBuffer() {
  return m_pDocumento ? &m_pDocumento->m_xTextBuffer : nullptr;
}

void CSuperEdit::OnInitialUpdate() {
  if (m_pDocumento) SetFont(m_pDocumento->m_lf);
}

// The word lists are used through the stored pointers at every parse, so they must outlive the
// view or be replaced.
DWORD CSuperEdit::ParseLine(DWORD state, int line, mfc::TEXTBLOCK* blocks, int& count) {
  const std::string_view chars = LineChars(line);
  const int length = static_cast<int>(chars.size());
  return ParseLineSuperEdit(state, chars.data(), length, m_ppKeyword, m_ppKostant, m_cCommento,
                            blocks, mfc::TextBlockCapacity(length), count);
}

void CSuperEdit::SetReadOnly(bool readOnly) {
  if (m_pDocumento) m_pDocumento->m_xTextBuffer.SetReadOnly(readOnly);
}

// Always leaves the text editable, unlike LeggiFile, which puts back the read-only state it found.
int CSuperEdit::Nuovo() {
  if (!m_pDocumento) return 0;
  const bool ok = m_pDocumento->OnNewDocument();
  SetReadOnly(false);
  InvalidateLines();
  return ok ? 1 : 0;
}

void CSuperEdit::Pulisci() {
  if (!m_pDocumento) return;
  m_pDocumento->DeleteContents();
  InvalidateLines();
}

int CSuperEdit::LeggiFile(const char* path) {
  if (!m_pDocumento) return 0;
  {
    // A trial open, closed again by the end of the block before the real load. An unreadable file
    // returns 0 here with the present text untouched.
    QFile prova(QString::fromStdString(PathHost(path)));
    if (!prova.open(QIODevice::ReadOnly)) return 0;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const bool readOnly = m_pDocumento->m_xTextBuffer.IsReadOnly();
  bool ok = false;
  try {
    ok = m_pDocumento->OnOpenDocument(path);
  } catch (...) {
    QApplication::restoreOverrideCursor();
    throw;
  }
  SetReadOnly(readOnly);
  InvalidateLines();
  QApplication::restoreOverrideCursor();
  return ok ? 1 : 0;
}

int CSuperEdit::ScriviFile(const char* path) {
  if (!m_pDocumento) return 0;
  const bool ok = m_pDocumento->OnSaveDocument(path);
  viewport()->update();
  return ok ? 1 : 0;
}

void CSuperEdit::Centra(int linea) {
  const int meta = GetScreenLines() / 2;
  if (linea == GetTopLine() + meta) return;
  ScrollToLine(linea <= meta ? 0 : linea - meta);
}

void CSuperEdit::EvidenziaLinea(int linea) {
  if (!m_pDocumento || linea < 0 || linea >= DammiNumeroLinee()) return;
  mfc::CCrystalTextBuffer& testo = m_pDocumento->m_xTextBuffer;
  // Clearing every line first keeps the execution mark on one line at a time; breakpoints are a
  // separate flag and stay.
  testo.ClearFlagEverywhere(mfc::LF_EXECUTION);
  testo.SetLineFlag(linea, mfc::LF_EXECUTION, true);
  UpdateLineMarks();
  Centra(linea);
}

void CSuperEdit::RemoveExecutionLine(int linea) {
  if (!m_pDocumento || linea < 0 || linea >= DammiNumeroLinee()) return;
  m_pDocumento->m_xTextBuffer.SetLineFlag(linea, mfc::LF_EXECUTION, false);
  UpdateLineMarks();
}

void CSuperEdit::SetBreakPoint(int linea, bool on) {
  if (!m_pDocumento || linea < 0 || linea >= DammiNumeroLinee()) return;
  m_pDocumento->m_xTextBuffer.SetLineFlag(linea, mfc::LF_BREAKPOINT, on);
  UpdateLineMarks();
}

bool CSuperEdit::GetBreakPoint(int linea) {
  if (!m_pDocumento || linea < 0 || linea >= DammiNumeroLinee()) return false;
  return (m_pDocumento->m_xTextBuffer.GetLineFlags(linea) & mfc::LF_BREAKPOINT) != 0;
}

// Lines count from 0, and the caret goes to column 0; in the point x is the column and y the line.
void CSuperEdit::Goto(int linea) {
  if (!m_pDocumento || linea < 0 || linea >= DammiNumeroLinee()) return;
  Centra(linea);
  SetCursorPos(QPoint(0, linea));
}

int CSuperEdit::DammiNumeroLinee() { return GetLineCount(); }

// While the page's base QWidget destructor deletes its children, the object is no longer a CPagina
// and the cast gives null, so the dying editor does not call into it.
CPagina* CSuperEdit::Pagina() const { return dynamic_cast<CPagina*>(m_pPagina); }

void CSuperEdit::focusInEvent(QFocusEvent* event) {
  if (CPagina* pagina = Pagina()) pagina->m_bEditAttivo = true;
  mfc::CCrystalEditView::focusInEvent(event);
}

void CSuperEdit::focusOutEvent(QFocusEvent* event) {
  if (CPagina* pagina = Pagina()) pagina->m_bEditAttivo = false;
  mfc::CCrystalEditView::focusOutEvent(event);
}

void CSuperEdit::contextMenuEvent(QContextMenuEvent* event) { MostraMenu(event->globalPos()); }

void CSuperEdit::MostraMenu(const QPoint& global) {
  std::unique_ptr<QMenu> menu = MenuModifica(window());
  // exec returns null when the menu is dismissed, and then no command runs.
  if (QAction* scelta = menu->exec(global)) OnCommand(scelta->data().toInt());
}
