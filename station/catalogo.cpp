/*
 * Turns text files into error entries and translation lookups. Both readers cut the text with
 * PezziRighe and split each piece at commas, but differently: error entries drop empty fields,
 * translations keep them so that each language stays in its column. Numbers that cannot be read
 * become 0, and a catalogue that does not open gives an empty list.
 */
#include "station/catalogo.h"

#include <fstream>
#include <sstream>

#include "platform/win32/path_map.h"
#include "platform/win32/text.h"

namespace {

std::string CutAtLineEnd(std::string piece) {
  const size_t end = piece.find_first_of("\r\n");
  if (end != std::string::npos) piece.resize(end);
  return piece;
}

// Every field between commas, empty ones kept.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    fields.push_back(
        line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The last field is pushed before this return, so "a," gives "a" and "", and an empty line
    // still gives one empty field.
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Reads the leading hexadecimal digits: "FF" gives 255, "zz" gives 0.
COLORREF Hex(const std::string& field) {
  unsigned value = 0;
  if (std::sscanf(field.c_str(), "%X", &value) != 1) return 0;
  return value;
}

int Decimal(const std::string& field) {
  int value = 0;
  if (std::sscanf(field.c_str(), "%d", &value) != 1) return 0;
  return value;
}

}  // namespace

std::vector<std::string> CampiNonVuoti(const std::string& line) {
  std::vector<std::string> tokens;
  size_t start = 0;
  // "7,,Testo" gives "7" and "Testo": at start 2 the next comma is also at 2, so the empty field
  // is skipped. After a trailing comma start equals the size, and the pass adds nothing.
  while (start <= line.size()) {
    const size_t comma = line.find(',', start);
    const size_t end = comma == std::string::npos ? line.size() : comma;
    if (end > start) tokens.push_back(line.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return tokens;
}

std::vector<std::string> PezziRighe(const std::string& testo) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < testo.size()) {
    const size_t newline = testo.find('\n', at);
    size_t end = newline == std::string::npos ? testo.size() : newline + 1;
    // A line of 300 characters and its newline spans 301, so it gives a piece of 255 and then one
    // of 45. A line of exactly 255 gives its text and then an empty piece, from the newline left
    // over.
    if (end - at > kPezzoRiga) end = at + kPezzoRiga;
    pieces.push_back(CutAtLineEnd(testo.substr(at, end - at)));
    at = end;
  }
  return pieces;
}

std::optional<std::string> LeggiFileWindows(const std::string& windowsPath) {
  const win32::MappedPath path = win32::MapWindowsPath(windowsPath);
  if (!path.ok) return std::nullopt;
  // Binary mode leaves the CRs in the text; CutAtLineEnd drops them later. An empty file gives an
  // empty string, not nullopt.
  std::ifstream file(path.hostPath, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::unique_ptr<CVoceErrore> VoceDaRiga(const std::string& riga) {
  auto voce = std::make_unique<CVoceErrore>();
  voce->m_coloreTesto = 0;
  voce->m_coloreSfondo = 0;
  const std::vector<std::string> fields = CampiNonVuoti(riga);
  const auto field = [&](size_t i) -> const std::string* {
    return i < fields.size() ? &fields[i] : nullptr;
  };
  // Positions count after empty fields are dropped: in "7,Testo,,FF" the FF is field 2, the text
  // colour. Missing fields leave their members as they were.
  if (auto f = field(0)) voce->m_nNumero = Decimal(*f);
  if (auto f = field(1)) voce->m_strMessaggio = *f;
  if (auto f = field(2)) voce->m_coloreTesto = Hex(*f);
  if (auto f = field(3)) voce->m_coloreSfondo = Hex(*f);
  if (auto f = field(4)) voce->m_bLampeggio = Decimal(*f) != 0;
  if (auto f = field(5)) voce->m_bLog = Decimal(*f) != 0;
  if (auto f = field(6)) voce->m_strFileAiuto = *f;
  return voce;
}

std::vector<std::unique_ptr<CVoceErrore>> CaricaCatalogo(const CString& pathUtente,
                                                         const CString& lingua) {
  std::string file = "ErrorsMsg.txt";
  for (const char* code : {"ENG", "FRA", "SPA", "GER"}) {
    if (lingua == code) file = std::string("ErrorsMsg_") + code + ".txt";
  }
  // The path and the name are joined as they are, so pathUtente must end with its separator.
  auto text = LeggiFileWindows(pathUtente.Str() + file);
  if (!text) text = LeggiFileWindows(pathUtente.Str() + "ErrorsMsg.txt");
  std::vector<std::unique_ptr<CVoceErrore>> catalogue;
  if (!text) return catalogue;
  // A blank line also gives an entry, so positions in the catalogue follow the pieces of the file.
  for (const std::string& piece : PezziRighe(*text)) catalogue.push_back(VoceDaRiga(piece));
  return catalogue;
}

MappaTraduzioni LeggiTraduzioni(const std::string& testo) {
  MappaTraduzioni map;
  for (const std::string& piece : PezziRighe(testo)) {
    if (piece.empty()) continue;
    const std::vector<std::string> fields = Fields(piece);
    auto voce = std::make_unique<CVoceTraduzione>();
    for (size_t i = 0; i < fields.size() && i < 5; ++i)
      win32::CopyText(voce->testi[i], kCampoTraduzione, fields[i]);
    // The key string is built from testi[0] before the pointer moves into the map.
    map.emplace(voce->testi[0], std::move(voce));  // a key already there keeps its first line
  }
  return map;
}

CString Traduci(const MappaTraduzioni& mappa, const CString& lingua, const CString& testo) {
  // The number is the column in testi: with the line "Pompa,Pump,Pompe,Pumpe,Bomba", "Pompa" in
  // GER takes column 3, "Pumpe". Column 0 is the key itself, so no lookup is needed.
  int field = 0;
  if (lingua == "ENG") field = 1;
  if (lingua == "FRA") field = 2;
  if (lingua == "GER") field = 3;
  if (lingua == "SPA") field = 4;
  if (field == 0) return testo;
  const auto it = mappa.find(testo.Str());
  if (it == mappa.end() || it->second->testi[field][0] == '\0') return testo;
  return it->second->testi[field];
}
