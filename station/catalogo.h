#pragma once
// The error catalogue ("ErrorsMsg*.txt") and the translation table ("RegLingue.txt"): text
// files read in pieces of at most 255 characters, as a 256-byte line buffer reads them (a
// longer line gives several pieces), each piece cut at its first CR or LF.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hmibase/tavix.h"
#include "hmibase/voce_errore.h"

inline constexpr size_t kPezzoRiga = 255;
inline constexpr size_t kCampoTraduzione = 64;  // 63 characters and a terminator

// The pieces of a file's text, as successive 256-byte line reads give them.
std::vector<std::string> PezziRighe(const std::string& testo);
// The fields between commas, empty ones skipped (as a tokenizer splits): a run of commas
// is one separator.
std::vector<std::string> CampiNonVuoti(const std::string& riga);
// A host file's text; nullopt when it cannot be opened.
std::optional<std::string> LeggiFileWindows(const std::string& windowsPath);

// One entry from one piece: fields split at commas (empty fields skipped), number, text,
// colours in hexadecimal (unparsable: 0), blink, log, a seventh text.
std::unique_ptr<CVoceErrore> VoceDaRiga(const std::string& riga);
// "ErrorsMsg.txt" for ITA and unlisted languages, else "ErrorsMsg_<lang>.txt", falling back
// to "ErrorsMsg.txt"; empty when neither opens.
std::vector<std::unique_ptr<CVoceErrore>> CaricaCatalogo(const CString& pathUtente,
                                                         const CString& lingua);

struct CVoceTraduzione {
  // Italian (the key), English, French, German, Spanish.
  char testi[5][kCampoTraduzione] = {};
};
using MappaTraduzioni = std::map<std::string, std::unique_ptr<CVoceTraduzione>>;
// The table from the file's text: the first line of a key wins.
MappaTraduzioni LeggiTraduzioni(const std::string& testo);
// The name in the language ("ENG", "FRA", "GER", "SPA"), else the text itself; an absent or
// empty translation gives the text itself.
CString Traduci(const MappaTraduzioni& mappa, const CString& lingua, const CString& testo);
