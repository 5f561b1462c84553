/*
 * Fills a list widget with the files of a folder that carry one extension, and picks an entry by
 * the start of its name.
 */
#include "pages/common/lista_programmi.h"

#include <QListWidget>
#include <cctype>

#include "hmibase/cartelle.h"

std::string Maiuscolo(std::string testo) {
  // toupper is undefined for negative char values, hence the cast.
  for (char& c : testo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return testo;
}

void RiempiListaProgrammi(QListWidget* lista, const CString& cartella,
                          const std::string& estensione, bool selezionaPrimo) {
  lista->clear();
  const std::string fine = Maiuscolo(estensione);
  for (const VoceCartella& voce : ElencaCartella(CartellaHost(cartella))) {
    const std::string& nome = voce.nome.Str();
    // The strict size test leaves out a name that is nothing but the extension: "A.pp" is listed
    // for ".PP", ".PP" itself is not.
    if (!voce.cartella && nome.size() > fine.size() &&
        Maiuscolo(nome.substr(nome.size() - fine.size())) == fine)
      lista->addItem(mfc::ToQString(nome));
  }
  if (selezionaPrimo && lista->count() > 0) lista->setCurrentRow(0);
}

bool SelezionaPerInizio(QListWidget* lista, const std::string& nome) {
  const QString inizio = mfc::ToQString(nome);
  for (int i = 0; i < lista->count(); ++i) {
    if (lista->item(i)->text().startsWith(inizio, Qt::CaseInsensitive)) {
      lista->setCurrentRow(i);
      return true;
    }
  }
  return false;
}
