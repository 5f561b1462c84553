#include "platform/win32/string_table.h"

#include <charconv>
#include <fstream>

#include "platform/win32/text.h"

namespace win32 {

StringTable::StringTable() {
  // Built-in Italian texts (Windows-1252).
  texts_ = {
      {101, "Nome  asse: "},
      {113, "Linea: "},
      {114, "Codice: "},
      {115, "Errore in attesa MOR:"},
      {116, "Errore in attesa DCS:"},
      {117, "Label di DCS non trovata"},
      {118, "Errore in attesa DCT:"},
      {119, "Label di DCT non trovata"},
      {120, "Label di TOUCH non trovata"},
      {121, "Label di TMS non trovata"},
      {122, "Label di TMT non trovata"},
      {123, "Errore in attesa MOV:"},
      {124, "Errore in attesa STC:"},
      {125, "Errore in attesa HLC:"},
      {126, "Errore in attesa MANUALE:"},
      {127, "Errore in attesa ABC:"},
      {128, "Errore in attesa TMM:"},
      {129, "Errore in attesa FERMA ASSI:"},
      {130, "Errore in attesa CPL:"},
      {131, "Errore in attesa CAP:"},
      {132, "Errore in attesa RAV:"},
      {133, "Errore in attesa SFP:"},
      {134, "Errore in attesa SBO:"},
      {135, "Errore in attesa TOUCH:"},
      {136, "Errore in attesa SPD:"},
      {137, "Errore in attesa TMS:"},
      {138, "Errore in attesa TMT:"},
      {139, "Errore in attesa TKM:"},
      {140, "Errore in attesa HMS:"},
      {152, "Label duplicata:"},
      {153, "Part Program duplicato:"},
      {154, "Errore nell'esecuzione dell'istruzione"},
      {156, "Errore nell'interpretazione dell'istruzione"},
      {157, "Part Pogram:"},
      {158, "Part Pogram non trovato:"},
      {169, "Asse: "},
      {170, "Mandrino: "},
      {177, "Errore nella lettura dei parametri compensazione"},
      {185, "Errore nell'inizializzazione del sistema "},
      {186, "Periferiche Velomarch\x99"},
      {187, "Dichiarazione errata asse fisico :"},
      {188, "Codice errore:"},
      {189, "Dichiarazione errata asse virtuale :"},
      {190, "Inizializzazione con sistema \"Kernel\" non avvenuta"},
      {191, "Errore nel caricamento correzioni asse:"},
      {192, "Dichiarazione errata mandrino:"},
      {193, "Dichiarazione errata input digitale numero :"},
      {194, "Dichiarazione errata output digitale numero :"},
      {195, "Dichiarazione errata input analogico numero :"},
      {196, "Dichiarazione errata output analogico numero :"},
      {197, "Anomalia sistema ETEL asse :"},
      {198, "Anomalia sistema ETEL scheda assi :"},
      {216, "Errore di comunicazione su IO digitali di rete"},
      {218, "Errore nel part program di esecuzione automatica"},
      {223, "Handler non pi\xF9 disponibile"},
      {226, "Errore di comunicazione su IO digitali \"Fieldbus\""},
      {228, "Errore in attesa GRM:"},
      {229, "Errore in attesa HEC:"},
      {233, "Anomalia sistema TwinCAT asse :"},
      {234, "Anomalia sistema TwinCAT :"},
      {235, "Anomalia TwinCAT non avviato"},
      {236, "TwinCAT numero bytes input errato"},
      {237, "TwinCAT non avviato o numero bytes output errato"},
      {238, "Human Interface Device non avviato"},
  };
}

std::string StringTable::Load(uint32_t id, size_t maxChars) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = texts_.find(id);
  if (it == texts_.end()) return {};
  return it->second.substr(0, maxChars);
}

bool StringTable::LoadLanguageFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return false;
  std::map<uint32_t, std::string> loaded;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    uint32_t id = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + eq, id);
    if (ec != std::errc() || p != line.data() + eq) continue;
    loaded[id] = Utf8ToCp1252(std::string_view(line).substr(eq + 1));
  }
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto& [id, text] : loaded) texts_[id] = std::move(text);
  return true;
}

StringTable& CurrentStringTable() {
  static StringTable table;
  return table;
}

}  // namespace win32
