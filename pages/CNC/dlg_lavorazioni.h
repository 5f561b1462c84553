#pragma once
// The jobs dialog (5007, "Lavorazioni"): job files (*.JOB in PathPartProgramCNC) that name one
// program per process; a job is loaded into the grid, edited, saved, activated (each program
// becomes its process's remembered program), deleted, or built from a program name. The name
// dialog (135, "Save File") asks for job names.
#include <string>
#include <vector>

#include "pages/CNC/dialoghi_cnc.h"

class QListWidget;
namespace mfc {
class GridCtrl;
}

// A job's file name from what the operator typed: ".JOB" added unless it ends so (any case,
// longer than four characters). False when the name could leave the jobs folder ("\", "/",
// ":" or "..") or is empty.
bool NomeLavorazione(const std::string& digitato, std::string* nome);

class CDlgLavorazioni : public CDialogoCNC {
 public:
  explicit CDlgLavorazioni(CPaginaCNC* pagina);

  bool CaricaLavorazione(const std::string& file);
  bool SalvaLavorazione(const std::string& file);
  void AggiornaElencoLavorazioni();
  void RiempiGriglia();
  void SelezionaLavorazione();
  void OnSalva();
  void OnAttiva();
  void OnCancella();
  void OnNuovo();
  void OnCreaLavorazione();

  mfc::GridCtrl* Griglia() const { return m_griglia; }
  QListWidget* Elenco() const { return m_elenco; }
  std::vector<CString> ProgrammiDisponibili;
  std::string NomeLavorazioneCorrente = "NewProgram.JOB";

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  // The name dialog; false on cancel.
  bool ChiediNome(std::string* nome);
  std::string Cartella() const;
  bool Conferma(int stringa, const std::string& nome, bool siPredefinito);

  mfc::GridCtrl* m_griglia = nullptr;
  QListWidget* m_elenco = nullptr;
};
