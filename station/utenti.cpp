/*
 * Stores users and minimum access levels as masked registry values and decides logins from them.
 * Text goes out through ScriviMascherato and comes back through LeggiMascherato; both apply the
 * same XOR byte, so the two directions must keep sharing one mask. A user entry is split by
 * DividiTestoUtente, and its password field is either a yescrypt hash or the old clear form, which
 * VerificaLogin replaces with a hash after a good login. Passwords are upper-cased both before
 * hashing and before checking, and the two sides must stay in step. Nothing is cached between
 * calls.
 */
#include "station/utenti.h"

#include <crypt.h>

#include <cstring>

#include "hmibase/helpers.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/text.h"
#include "station/registro_stazione.h"

namespace {

constexpr size_t kBufferLivello = 64;
constexpr size_t kBufferUtente = 256;
constexpr const char* kPrefissoHash = "$y$";

// A masked binary value read into size bytes; nullopt when missing, of another size class
// or too long to leave room for the terminator.
std::optional<std::string> LeggiMascherato(const std::string& key, const char* name, size_t size) {
  std::vector<char> buffer(size + 1, 0);
  // length goes in as the room available and comes back as the bytes stored: with size 256 a value
  // of 255 bytes is accepted and one of 256 gives nullopt.
  uint32_t length = static_cast<uint32_t>(size);
  win32::RegType type{};
  if (win32::CurrentRegistry().QueryValue(key, name, &type, buffer.data(), &length) !=
      win32::RegStatus::Success)
    return std::nullopt;
  // A value that fills the whole buffer would leave no room for the terminator.
  if (length >= size) return std::nullopt;
  SmascheraValore(buffer.data(), length);
  return std::string(buffer.data(), length);
}

bool ScriviMascherato(const std::string& key, const char* name, std::string_view text) {
  auto& registry = win32::CurrentRegistry();
  if (registry.CreateKey(key) != win32::RegStatus::Success) return false;
  const std::string masked = Maschera(text);
  // The size is passed explicitly because a character equal to the mask byte becomes zero, so the
  // masked text cannot be handled as a C string.
  return registry.SetBinary(key, name, masked.data(), masked.size()) == win32::RegStatus::Success;
}

bool ConfrontoCostante(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // diff gathers the differing bits of all positions instead of stopping at the first mismatch, so
  // the time taken does not tell how many leading characters matched; only a length difference
  // returns early.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool SmascheraValore(char* buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(buffer[i] ^ kMaschera);
  buffer[length] = '\0';
  return true;
}

std::string Maschera(std::string_view testo) {
  std::string masked(testo);
  for (char& c : masked) c = static_cast<char>(c ^ kMaschera);
  return masked;
}

bool SalvaLivelloMinimo(int ambiente, int pagina, int livello) {
  const std::string text =
      "Livello" + std::to_string(ambiente) + std::to_string(pagina) + std::to_string(livello);
  return ScriviMascherato(ChiaveAmbientePagina(ambiente, pagina), "LivelloMinimo", text);
}

bool LeggiLivelloMinimo(int ambiente, int pagina, WORD* livello) {
  // A valid access code makes the minimum level 0 for any environment and page, without looking at
  // the stored value.
  if (CodiceAccessoValido()) {
    *livello = 0;
    return true;
  }
  const std::string key = ChiaveAmbientePagina(ambiente, pagina);
  // Reading creates nothing: a missing key is an unreadable level.
  if (!win32::CurrentRegistry().KeyExists(key)) return false;
  const auto text = LeggiMascherato(key, "LivelloMinimo", kBufferLivello);
  if (!text) return false;
  const std::string prefix = "Livello" + std::to_string(ambiente) + std::to_string(pagina);
  // For environment 3 and page 12 the prefix is "Livello312", so "Livello3125" reads as level 5,
  // while a level of 10 would make the text one character too long and the read fails with
  // *livello untouched.
  if (text->find(prefix) == std::string::npos || text->size() != prefix.size() + 1) return false;
  const char last = text->back();
  *livello = static_cast<WORD>(last >= '0' && last <= '9' ? last - '0' : 0);
  return true;
}

int CampiUtente::Livello() const {
  if (livello.empty()) return 0;
  const char last = livello.back();
  return last >= '0' && last <= '9' ? last - '0' : 0;
}

std::optional<CampiUtente> DividiTestoUtente(const std::string& testo) {
  const size_t first = testo.find(',');
  if (first == std::string::npos) return std::nullopt;
  const size_t last = testo.rfind(',');
  CampiUtente campi;
  campi.nome = testo.substr(0, first);
  // "anna,a,b,2" has its commas at 4, 6 and 8, so the password is the 3 characters from 5, "a,b".
  // With a single comma, as in "anna,2", the password is empty and the level is still "2".
  campi.password = first == last ? std::string() : testo.substr(first + 1, last - first - 1);
  campi.livello = testo.substr(last + 1);
  return campi;
}

std::string HashPassword(const std::string& testo) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  // Count 0 asks for the default cost, and the null random bytes make the library draw the salt
  // from the system.
  if (crypt_gensalt_rn(kPrefissoHash, 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  crypt_data data{};
  const char* hash = crypt_rn(testo.c_str(), salt, &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') return {};
  // The result is copied into a string here, as hash points into data, which ends with this
  // function.
  return hash;
}

bool VerificaHash(const std::string& testo, const std::string& hash) {
  if (hash.rfind(kPrefissoHash, 0) != 0) return false;
  crypt_data data{};
  // The stored hash doubles as the setting: crypt_rn takes the cost and salt from its start, so
  // the same password yields the same full string.
  const char* computed = crypt_rn(testo.c_str(), hash.c_str(), &data, sizeof data);
  if (computed == nullptr || computed[0] == '*') return false;
  return ConfrontoCostante(computed, hash);
}

bool CodiceAccessoValido() {
  char code[kBufferUtente] = {};
  if (!RegyReadString(kChiaveStazione, "SecurityCode", code, sizeof code)) return false;
  char hash[kBufferUtente] = {};
  if (!RegyReadString(kChiaveStazione, kValoreHashCodice, hash, sizeof hash)) return false;
  // The code is checked exactly as stored, without the upper-casing that user passwords get.
  return VerificaHash(code, hash);
}

namespace {
// The value named valueName holding "textName,hash,level".
bool ScriviUtente(const std::string& valueName, const std::string& textName,
                  const CString& password, const std::string& livello) {
  // Upper-casing happens here, so callers pass the password as typed.
  const std::string hash = HashPassword(win32::ToUpperAscii(password.Str()));
  if (hash.empty()) return false;
  const std::string text = textName + "," + hash + "," + livello;
  if (text.size() > kMaxTestoUtente) return false;
  return ScriviMascherato(kChiaveUtenti, valueName.c_str(), text);
}
}  // namespace

bool SalvaUtente(const CString& nome, const CString& password, const CString& livello) {
  return ScriviUtente(nome.Str(), nome.Str(), password, livello.Str());
}

bool SalvaUtenteStessaPassword(const CString& nome, const CString& vecchioNome,
                               const CString& livello) {
  const auto text = LeggiTestoUtente(vecchioNome);
  const auto campi = text ? DividiTestoUtente(*text) : std::nullopt;
  if (!campi) return false;
  // The password field is carried over without being decoded, so a hash stays valid under the new
  // name and a clear entry stays clear until its next good login. The entry of vecchioNome is not
  // deleted when the names differ.
  const std::string updated = nome.Str() + "," + campi->password + "," + livello.Str();
  if (updated.size() > kMaxTestoUtente) return false;
  return ScriviMascherato(kChiaveUtenti, nome, updated);
}

bool RimuoviUtente(const CString& nome) {
  return win32::CurrentRegistry().DeleteValue(kChiaveUtenti, nome.Str()) ==
         win32::RegStatus::Success;
}

std::optional<std::string> LeggiTestoUtente(const CString& nome) {
  return LeggiMascherato(kChiaveUtenti, nome, kBufferUtente);
}

std::vector<std::string> NomiUtenti() {
  std::vector<std::string> names;
  char name[kBufferUtente];
  for (uint32_t i = 0;; ++i) {
    if (win32::CurrentRegistry().EnumValue(kChiaveUtenti, i, name, sizeof name) !=
        win32::RegStatus::Success)
      break;
    names.emplace_back(name);
  }
  return names;
}

int LivelloMassimoUtenti() {
  int highest = 0;
  for (const std::string& name : NomiUtenti()) {
    const auto text = LeggiTestoUtente(name.c_str());
    // Entries that cannot be read or split are skipped and do not affect the maximum.
    if (!text) continue;
    const auto campi = DividiTestoUtente(*text);
    if (campi && campi->Livello() > highest) highest = campi->Livello();
  }
  return highest;
}

RisultatoLogin VerificaLogin(const CString& nome, const CString& password) {
  RisultatoLogin result;
  const auto text = LeggiTestoUtente(nome);
  if (!text) return result;
  const auto campi = DividiTestoUtente(*text);
  if (!campi) {
    result.esito = EsitoLogin::ChiaveNonValida;
    return result;
  }
  const std::string typed = win32::ToUpperAscii(password.Str());
  bool good = false;
  const bool hashed = campi->password.rfind(kPrefissoHash, 0) == 0;
  if (hashed) {
    good = VerificaHash(typed, campi->password);
  } else {
    // Both sides are upper-cased, since an old clear entry may have been stored in mixed case.
    good = ConfrontoCostante(win32::ToUpperAscii(campi->password), typed);
  }
  if (!good) {
    result.esito = EsitoLogin::PasswordErrata;
    return result;
  }
  // The old clear form goes: the same user, level and name, the password hashed.
  if (!hashed) ScriviUtente(nome.Str(), campi->nome, password, campi->livello);
  result.esito = EsitoLogin::Ok;
  result.livello = campi->Livello();
  return result;
}
