#pragma once
// The file chooser: a tree of the machine's drives (or of one root folder), the files of the
// selected folder filtered by type, and the chosen paths in Windows form ("C:\CNC\A.PRG").
// It reopens at the folder chosen last (UltimoPathScelto in the user's calvorin.ini) and
// never changes the process's current folder. To save, it takes a typed name in the selected
// folder (a listed file's name fills it in) and asks before replacing a file.
#include <vector>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class CDatiGlobali;
class QComboBox;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

class CFileSelection : public mfc::Dialog {
 public:
  CFileSelection(bool multiSelezione, CDatiGlobali* datiGlobali, QWidget* parent = nullptr);
  ~CFileSelection() override;

  // "description|pattern": the pattern an extension with its dot or "*.*"; without "|"
  // ignored.
  void AddFileType(const CString& tipo);
  int DoModal();

  CString GetPathName() const;
  CString GetFileName() const;
  CString GetPath() const { return m_strCartellaScelta; }
  void GetPathsNames(std::vector<CString>& out) const;
  void GetFilesNames(std::vector<CString>& out) const;

  // When not empty the tree starts at this Windows folder and the last folder is neither
  // read nor written.
  CString m_strCartellaRadice;
  // When not empty the tree opens at this Windows folder in place of the folder chosen last.
  CString m_strCartellaIniziale;
  // 1: OK is taken without a file (a folder was chosen); cleared when files were chosen.
  BYTE m_bSoloCartella = 0;
  // After OK: the texts of the tree items from the root down to the chosen folder, each
  // followed by a backslash.
  CString m_strPathAlbero;
  // Saving: OK takes the name typed in control 1010 (with m_strEstensione, "." and all, when
  // it has no dot) in the selected folder, once a file of that name may be replaced.
  bool m_bSalva = false;
  CString m_strEstensione;

  // What the dialog's controls do, for the mouse and for the tests.
  void OnColumnClick(int colonna);
  void OnOK() override;
  QTreeWidget* Albero() const { return m_albero; }
  QTreeWidget* Lista() const { return m_lista; }
  QComboBox* Tipi() const { return m_tipi; }
  QLineEdit* Nome() const { return m_nome; }
  // The tree item whose chain of texts is path ("C:\CNC\"), expanding on the way; the
  // deepest found, null when not even the first piece is found.
  QTreeWidgetItem* CercaCartella(const CString& path);
  int ColonnaOrdinamento() const { return m_nColonnaOrdinamento; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  void RiempiFigli(QTreeWidgetItem* item);
  QTreeWidgetItem* NuovaCartella(QTreeWidgetItem* padre, const CString& testo,
                                 const CString& pathWindows, const std::string& host);
  void SelezionaCartella(QTreeWidgetItem* item);
  void RiempiLista(QTreeWidgetItem* item);
  void Ordina();
  CString CatenaAlbero(const QTreeWidgetItem* item) const;
  bool NomeDaSalvare(CString& nome);

  CString m_strUltimoPath;
  CString m_strFileImpostazioni;
  std::vector<CString> m_arrayDescrizioni;
  std::vector<CString> m_arrayPattern;
  std::vector<CString> m_arrayNomiScelti;
  CString m_strCartellaScelta;
  CDatiGlobali* m_pDatiGlobali;
  int m_nColonnaOrdinamento = -1;
  bool m_bAscendente = true;
  bool m_bMultiSelezione;
  QTreeWidget* m_albero = nullptr;
  QTreeWidget* m_lista = nullptr;
  QComboBox* m_tipi = nullptr;
  QLineEdit* m_nome = nullptr;
  QTreeWidgetItem* m_ultimaSelezione = nullptr;
};
