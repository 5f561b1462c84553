/*
 * Finds the text for a message number: the current string table is asked first, and a built-in
 * Italian text steps in when the table gives an empty string. The overload for LinkMessage only
 * casts and forwards, so both share one lookup.
 */
#include "server/device_link_messages.h"

#include <map>

#include "platform/win32/string_table.h"

namespace {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::map<uint32_t, const char*>& BuiltInTexts() {
  static const std::map<uint32_t, const char*> texts = {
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
      {235, "Anomalia TwinCAT non avviato"},
      {236, "TwinCAT numero bytes input errato"},
      {237, "TwinCAT non avviato o numero bytes output errato"},
  };
  return texts;
}

}  // namespace

std::string LinkMessageText(uint32_t id) {
  std::string text = win32::CurrentStringTable().Load(id);
  // An empty table entry counts the same as an absent one.
  if (!text.empty()) return text;
  const auto& texts = BuiltInTexts();
  auto it = texts.find(id);
  // A number unknown to both sources gives an empty string, not an error.
  return it == texts.end() ? std::string() : std::string(it->second);
}

std::string LinkMessageText(LinkMessage id) {
  return LinkMessageText(static_cast<uint32_t>(id));
}
