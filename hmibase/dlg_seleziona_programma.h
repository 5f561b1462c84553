#pragma once
// The program selection dialog ("Seleziona programma"): the part programs of the folder of
// the process's last program with name, size and date, sortable by column; a pick, a browse
// of the disk, the unit switched on or off and the jobs dialog. The caller gives its keys,
// strings, folder and what the unit and jobs buttons do.
#include <functional>
#include <string>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class CDatiGlobali;
class QLabel;
class QTreeWidget;

struct ContestoSelezioneProgramma {
  CDatiGlobali* dati = nullptr;
  std::string fileImpostazioni;  // calvorin.ini (Windows path)
  std::string sezione;           // the process's section
  std::string chiaveUltimo = "UltimoProgrammaScelto";
  std::string directoryPP;  // the process's program folder, with its backslash
  std::string estensione = ".PRG";
  std::string nomeProgrammaCorrente;
  bool lavorazioni = false;    // "Lavorazioni" shown
  bool pulsantiUnita = false;  // "Attiva Unità" and "Disattiva Unità" shown
  int stringaNome = 64, stringaDimensione = 65, stringaData = 67;
  std::function<CString(int)> stringa;
  std::function<void(double)> unita;      // the unit's global: 1.0 on, 0.0 off
  std::function<void()> apriLavorazioni;  // the jobs dialog
};

// Sort kinds of the list's columns.
enum class TipoOrdine { Numero = 0, Testo = 1, Data = 2 };

// Sorts the rows of a report list by one column's text.
class COrdinaLista {
 public:
  COrdinaLista(QTreeWidget* lista, int colonna, TipoOrdine tipo);
  void Ordina(bool crescente);

 private:
  QTreeWidget* lista_;
  int colonna_;
  TipoOrdine tipo_;
};

// "dd/mm/yyyy h.mm" of a UTC time, and back (-1 when the text is not one).
std::string TestoDataProgramma(std::time_t utc);
std::time_t DataDaTesto(const std::string& testo);

class CDlgSelezionaProgramma : public mfc::Dialog {
 public:
  CDlgSelezionaProgramma(int templateId, QWidget* parent, ContestoSelezioneProgramma contesto);
  ~CDlgSelezionaProgramma() override;

  std::string Cartella;
  std::string PercorsoScelto;
  std::string NomeProgrammaCorrente;
  int16_t ColonnaOrdinata = 0;
  bool OrdineCrescente = true;
  int32_t IndiceSelezionato = -1;

  void RiempiLista();
  void OnColumnClick(int colonna);
  void OnSfoglia();
  void OnOK() override;
  QTreeWidget* Lista() const { return m_lista; }
  QLabel* Etichetta() const { return m_etichetta; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  ContestoSelezioneProgramma m_contesto;
  QTreeWidget* m_lista = nullptr;
  QLabel* m_etichetta = nullptr;
};
