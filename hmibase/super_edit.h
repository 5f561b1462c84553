#pragma once
// The part-program editor of the pages: the kit's editable view with the colouring of two
// word lists and a comment character, the execution-line and breakpoint marks, file load and
// save in the file's own line ends, go-to-line, the edit menu, and focus, caret and
// modification reported to the page.
#include <memory>
#include <vector>

#include "hmibase/tavix.h"
#include "platform/mfc/crystal_edit.h"
#include "platform/mfc/mem_dc.h"

class CPagina;
class QMenu;
class CSuperEdit;
class CSuperEditDoc;

// The colouring of one line (blocks null: the end state only); state bits 1 line comment,
// 2 directive, 4 block comment, 8 string, 16 character literal. At most capacity blocks.
DWORD ParseLineSuperEdit(DWORD state, const char* chars, int length, char** keywords,
                         char** constants, char comment, mfc::TEXTBLOCK* blocks, int capacity,
                         int& count);

// Menu 1003, the editor's context menu: its "&Edit" popup, each action carrying its command
// id; texts from the library's language module (dialog texts of 1003) or the library's own.
std::unique_ptr<QMenu> MenuModifica(QWidget* owner);

// The document's buffer: every change of its modified state goes to the document.
class CSuperEditTextBuffer : public mfc::CCrystalTextBuffer {
 public:
  explicit CSuperEditTextBuffer(CSuperEditDoc* document) : m_pDocumento(document) {}

 protected:
  void OnModifiedChanged(bool modified) override;

 private:
  CSuperEditDoc* m_pDocumento;
};

class CSuperEditDoc {
 public:
  CSuperEditDoc();
  virtual ~CSuperEditDoc();

  virtual bool IsModified() const { return m_bModificato; }
  // Stores the flag and tells the page of every attached view.
  virtual void SetModifiedFlag(bool modificato = true);
  virtual void DeleteContents();
  virtual bool OnNewDocument();
  virtual bool OnOpenDocument(const char* path);
  virtual bool OnSaveDocument(const char* path);

  void AddView(CSuperEdit* view);
  void RemoveView(CSuperEdit* view);
  bool HasViews() const { return !m_viste.empty(); }

  CSuperEditTextBuffer m_xTextBuffer;
  mfc::LOGFONT m_lf;

 private:
  bool m_bModificato = false;
  std::vector<CSuperEdit*> m_viste;
};

class CSuperEdit : public mfc::CCrystalEditView {
 public:
  CSuperEdit();
  ~CSuperEdit() override;

  void SetKeywordList(char** lista) { m_ppKeyword = lista; }
  void SetKostantList(char** lista) { m_ppKostant = lista; }
  void SetCarattereCommento(char carattere) { m_cCommento = carattere; }

  int Crea(mfc::CRect rect, CPagina* pagina);
  int Crea(mfc::CRect rect, QWidget* parent, CPagina* pagina);
  void SetReadOnly(bool readOnly);
  int Nuovo();
  void Pulisci();
  int LeggiFile(const char* path);
  int ScriviFile(const char* path);
  void EvidenziaLinea(int linea);
  void RemoveExecutionLine(int linea);
  void SetBreakPoint(int linea, bool on);
  bool GetBreakPoint(int linea);
  void Goto(int linea);
  int DammiNumeroLinee();
  CSuperEditDoc* GetDocument() const { return m_pDocumento; }
  // The page while it lives (a page being destroyed takes its editor with it).
  CPagina* Pagina() const;

  mfc::CCrystalTextBuffer* LocateTextBuffer() override;
  virtual void OnInitialUpdate();
  DWORD ParseLine(DWORD state, int line, mfc::TEXTBLOCK* blocks, int& count) override;
  // Menu 1003 at a screen point (the context menu); the chosen command runs on the view.
  void MostraMenu(const QPoint& global);

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void Centra(int linea);

  CSuperEditDoc* m_pDocumento = nullptr;
  QWidget* m_pPagina = nullptr;
  char** m_ppKeyword = nullptr;
  char** m_ppKostant = nullptr;
  char m_cCommento = ';';
};
