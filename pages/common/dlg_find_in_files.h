#pragma once
// "Find in Files" (dialog 7268) of the program editors: the programs below the page's folder
// whose names hold the page's extension and, with a text, whose content holds it. The search
// runs on a worker thread; its rows and status reach the dialog as queued calls, so the dialog
// is painted and "Cancel" (the same button) is served while it runs. A double click opens a
// listed program in the calling page, only when its name ends with the page's extension; no
// other program is ever started.
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "hmibase/tavix.h"
#include "pages/common/ricerca_file.h"
#include "platform/mfc/dialog.h"

class QTreeWidget;
class QTreeWidgetItem;

class CDlgFindInFiles : public mfc::Dialog {
 public:
  static constexpr int kTemplate = 7268;
  explicit CDlgFindInFiles(QWidget* parent = nullptr);
  ~CDlgFindInFiles() override;

  CString m_strEstensione = ".PRG";  // with its point; ".pp" in the automation editor
  CString m_strCartella;             // the page's Windows folder
  CString m_strTesto;                // edit 1003
  // The page's loader of a Windows path.
  std::function<void(const CString& percorso)> apri;

  void OnSearch();
  void OnDblclkList(QTreeWidgetItem* riga);
  void OnOK() override { OnSearch(); }  // Enter searches, as button 1
  void OnCancel() override;             // not while a search runs
  bool Cercando() const { return m_bCercando; }
  QTreeWidget* Lista() const { return m_lista; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  void Avanzamento(int codice, const std::string& risultato, int numero,
                   const std::string& cartella);
  void Fine(int numero);
  void Stato(const QString& testo);
  CString Windows(const std::string& host) const;

  QTreeWidget* m_lista = nullptr;
  bool m_bCercando = false;
  std::string m_strBaseHost;  // the search's base folder on the host, with its slash
  RicercaFile m_ricerca;
  std::thread m_worker;
};
