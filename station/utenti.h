#pragma once
// Users and minimum levels in the station's registry key, each value masked byte by byte.
//
//   Utenti\<name>     REG_BINARY  masked "name,password,level"; the level is the last
//                                 character, the password field the text between the first
//                                 and the last comma
//   Ambiente<e>[\Pagina<p>]\LivelloMinimo  REG_BINARY  masked "Livello<e><p><level>"
//
// The password field is written as a yescrypt hash ("$y$...", no comma) of the password in
// upper case (the login ignores case); a field not starting "$y$" is an entry of the old
// clear form, checked as it is and rewritten hashed after a good login. No password is kept
// or logged in the clear.
#include <optional>
#include <string>
#include <vector>

#include "hmibase/tavix.h"

inline constexpr const char* kChiaveUtenti = "SOFTWARE\\Orvo\\VelomarchStation\\Utenti";
// The one mask byte of users and levels.
inline constexpr unsigned char kMaschera = 0xA5;
// The longest user text that reads back (readers take it into 256 bytes).
inline constexpr size_t kMaxTestoUtente = 255;
// The station value holding the access code's hash; unset, SecurityCode lifts nothing.
inline constexpr const char* kValoreHashCodice = "HashCodiceAccesso";

// Unmasks length bytes in place and terminates them; buffer holds length + 1 bytes.
bool SmascheraValore(char* buffer, size_t length);
std::string Maschera(std::string_view testo);

bool SalvaLivelloMinimo(int ambiente, int pagina, int livello);
// The level of environment e (page 0) or of its page p; false when it is unreadable.
bool LeggiLivelloMinimo(int ambiente, int pagina, WORD* livello);

// name,hash(upper password),level; false on a registry failure or a text over 255 characters.
bool SalvaUtente(const CString& nome, const CString& password, const CString& livello);
// The user nome with the password field of the stored user vecchioNome, kept as it is.
bool SalvaUtenteStessaPassword(const CString& nome, const CString& vecchioNome,
                               const CString& livello);
bool RimuoviUtente(const CString& nome);
// The unmasked user text; nullopt when the value is missing or longer than 255 bytes.
std::optional<std::string> LeggiTestoUtente(const CString& nome);
std::vector<std::string> NomiUtenti();
// The highest level among the stored users (0 when none).
int LivelloMassimoUtenti();

struct CampiUtente {
  std::string nome;      // before the first comma
  std::string password;  // between the first and the last comma
  std::string livello;   // after the last comma
  int Livello() const;   // the last character as a digit
};
// nullopt when the text holds no comma.
std::optional<CampiUtente> DividiTestoUtente(const std::string& testo);

enum class EsitoLogin { Ok, UtenteAssente, ChiaveNonValida, PasswordErrata };
struct RisultatoLogin {
  EsitoLogin esito = EsitoLogin::UtenteAssente;
  int livello = 0;
};
// Checks a login; an old clear entry that matches is rewritten hashed.
RisultatoLogin VerificaLogin(const CString& nome, const CString& password);

// The yescrypt hash of text (a fresh salt); empty when hashing fails.
std::string HashPassword(const std::string& testo);
// Constant-time check of text against a "$y$" hash.
bool VerificaHash(const std::string& testo, const std::string& hash);
// SecurityCode equals the installation's access code (its hash in kValoreHashCodice).
bool CodiceAccessoValido();
