#pragma once
// Pages of kind 2: a document view that the station navigates to the page's address. Local
// documents only (a Windows path or a file URL); a network address is not fetched and the
// page shows the address instead.
#include <QIcon>
#include <QTextBrowser>

#include "hmibase/tavix.h"

class CPaginaHTML : public QTextBrowser {
 public:
  CPaginaHTML();
  ~CPaginaHTML() override;

  void Attiva();
  void Disattiva();
  // Shows the document at url; false when it is not a local document that can be read.
  bool Navigate(const CString& url);

  QIcon m_hIcona;
  CString m_strTitolo;
  CString m_strURL;
};
