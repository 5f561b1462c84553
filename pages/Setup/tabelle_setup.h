#pragma once
// The set-up tables of one process as the ISO channels read them: origins, tools, slot
// parameters and correctors, each a profile file of numbered sections (or keys) and a count.
// Every value is text: what a cell holds is written, what the file holds is shown. No Qt.
#include <string>
#include <vector>

enum class TipoTabella { Origini, Utensili, Parametri, Correttori };

// A table's data rows (1 .. capacity), each its data columns (grid columns 1 .. n) as text.
using RigheTabella = std::vector<std::vector<std::string>>;

struct FormaTabella {
  int capacita;                           // data rows
  int colonne;                            // data columns
  std::vector<std::string> intestazioni;  // grid columns 0 .. colonne
  std::vector<int> larghezze;             // pixels, grid columns 0 .. colonne
};
const FormaTabella& Forma(TipoTabella tipo);

// The file's entries up to its count, cut to the capacity; values cut at 127 characters. A
// missing or unreadable file, or a count that is not a positive number, reads no entry.
RigheTabella LeggiTabella(TipoTabella tipo, const std::string& hostPath);

// The rows up to the last one that holds any text, an empty row among them as an entry of empty
// texts and "0" values, and the count of that last row; the constant keys "0". One replace of
// the file: false (and why in errore) when it cannot be written, the file then as it was.
bool ScriviTabella(TipoTabella tipo, const std::string& hostPath, const RigheTabella& righe,
                   std::string* errore);

// The exchange copies of the five process files, in the order they are copied.
inline constexpr const char* kNomiScambio[5] = {"Origin.dat", "SlotParam.dat", "Tool.dat",
                                                "SlotGM.dat", "Correz.dat"};
