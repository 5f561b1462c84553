#pragma once
// A list of a program folder in a page: the files and subfolders matching a pattern, a
// subfolder entered by double click or Enter, a folder-up entry back, sorting by column and
// the selected file's path. The folder stack keeps the patterns loaded so far: the top
// level is always listed with the page's own pattern, subfolders with "*.*".
#include <QTreeWidget>
#include <vector>

#include "hmibase/cartelle.h"
#include "platform/mfc/mem_dc.h"

class CPagina;

// One row of the list before it is shown: what the sorting looks at.
struct RigaListFile {
  CString nome, dimensione, fori;
  DWORD attributi = 0;
  bool Cartella() const { return (attributi & kAttributoCartella) != 0; }
};

// Ascending: folders first, then files, each group ascending; descending: files first,
// then folders, each descending. Column 0 by name without regard to case, 1 and 2 by the
// numbers their texts begin with.
bool PrimaNellOrdine(const RigaListFile& a, const RigaListFile& b, int colonna, bool ascendente);
void OrdinaRigheListFile(std::vector<RigaListFile>& righe, int colonna, bool ascendente);
// The rows of a Windows pattern ("C:\CNC\*.PRG"): matching entries, wildcards "*" and "?"
// without regard to case.
std::vector<RigaListFile> RigheListFile(const CString& pattern);
// Whether a name matches a FindFirstFile wildcard pattern.
bool CorrispondeAlPattern(const CString& nome, const CString& pattern);

class CListFile : public QTreeWidget {
 public:
  CListFile();
  ~CListFile() override;

  int Crea(const char* pattern, mfc::CRect rect, CPagina* pagina);
  CString DammiFileSelezionato() const;
  void Aggiorna();
  void MuoviSu();
  void MuoviGiu();

  // The header click and the opening of the selection, as the mouse and Enter do them.
  void OnColumnClick(int colonna);
  void ApriSelezione();

  const std::vector<CString>& PilaCartelle() const { return m_pilaCartelle; }
  CString CartellaCorrente() const { return m_strCartellaCorrente; }
  bool IsCartellaSu(const QTreeWidgetItem* item) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CaricaPattern(const CString& pattern);
  void Muovi(int passo);

  CString m_strCartellaCorrente;
  QIcon m_iconaCartellaSu;
  bool m_bDiscendente[3] = {false, false, false};
  bool m_bAscendente = true;
  std::vector<CString> m_pilaCartelle;
};
