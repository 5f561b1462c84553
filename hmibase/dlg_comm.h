#pragma once
// The COMM dialog (5001): the commands of Command.ini in the user folder; the operator picks or
// types a command name followed by comma-separated numbers, and the caller starts the
// general-purpose program bound to it with those numbers. The caller gives its own strings.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "hmibase/tavix.h"
#include "platform/mfc/dialog.h"

class CDatiGlobali;
class QLineEdit;
class QTreeWidget;

struct VoceComando {
  std::string Name;
  std::string Description;
  std::string PartProgram;
};

// The commands of Command.ini ("Parameter" NumberCommand, then "Command_01" ...); a missing
// file or section gives none or a command with empty texts.
std::vector<VoceComando> LeggiComandi(const std::string& fileComandiWindows);

inline constexpr size_t kMassimoParametriComando = 15;
struct RigaComando {
  std::string nome;
  std::vector<double> parametri;  // at most 15
};
// White space dropped anywhere, split at commas (empty fields skipped): the name, then numbers
// as atof reads them.
RigaComando AnalizzaRigaComando(const std::string& riga);

// The caller's strings: the two column titles and the refusal of an unknown name.
struct StringheComm {
  int comando = 20;
  int descrizione = 21;
  int nonCorretto = 22;
};

class CDlgComm : public mfc::Dialog {
 public:
  CDlgComm(QWidget* parent, std::string pathUtente, std::function<CString(int)> stringa,
           StringheComm stringhe = {});
  ~CDlgComm() override;

  void OnOK() override;
  // A row of the list picked: its name replaces the command line.
  void ScegliRiga(int riga);

  std::string ProgrammaComando;
  std::vector<VoceComando> Comandi;
  int32_t NumeroParametri = 0;
  std::array<double, kMassimoParametriComando> Parametri{};
  QTreeWidget* Lista() const { return m_lista; }
  QLineEdit* Riga() const { return m_riga; }

 protected:
  void BuildForm() override;
  bool OnInitDialog() override;

 private:
  std::string FileComandi() const;

  std::string m_pathUtente;
  std::function<CString(int)> m_stringa;
  StringheComm m_stringhe;
  QTreeWidget* m_lista = nullptr;
  QLineEdit* m_riga = nullptr;
};

// What the caller does on OK with a command that names a program: ExecSubSystemSequence on
// sub-system 1 with the program of PathPartProgramGP and 16 values (the numbers, then zeros).
void EseguiComando(CDatiGlobali& dati, const CDlgComm& dialogo);
