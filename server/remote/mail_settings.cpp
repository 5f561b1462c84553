/*
 * Reads the mail settings and composes the outgoing message of a profile. Transport options (TLS
 * mode, ports, accepted senders) come from the registry; servers, accounts and message contents
 * come from the settings file. Text settings pass through ReadMailSetting, which turns a missing
 * key into the code its caller chose, and passwords first pass a check of the file's permissions.
 * ComposeProfileMail validates the addresses and names before building header and parts, and fills
 * its result only at the very end, so a failure code comes with an empty ComposedMail.
 */
#include "server/remote/mail_settings.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "platform/win32/path_map.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/records/event_log.h"
#include "server/remote/mime_message.h"
#include "server/remote/pop3_client.h"

namespace {

constexpr std::string_view kMail = "E-MAIL";
constexpr std::string_view kServer = "E-MAIL-Server";
constexpr std::string_view kReceive = "E-MAIL-Ricezione";
// Must agree with the charset spelled out in the text part's Content-Type in ComposeProfileMail.
constexpr std::string_view kCharset = "iso-8859-1";

std::string Numbered(std::string_view key, int n) { return std::string(key) + std::to_string(n); }
// Profile first, then item: "Allegato_" with 3 and 2 gives "Allegato_3_2".
std::string Numbered(std::string_view key, int n, int m) {
  return Numbered(key, n) + "_" + std::to_string(m);
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it. A line break inside a value would end its header field and start another.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A plain addr-spec: local@domain, without blanks, angle brackets, commas or quotes.
bool IsPlainAddress(std::string_view a) {
  size_t at = a.find('@');
  // Refuses an empty local part, a missing '@', an empty domain and a second '@', in that order;
  // an empty string fails on the missing '@'.
  if (at == 0 || at == a.npos || at + 1 == a.size() || a.find('@', at + 1) != a.npos) return false;
  return std::none_of(a.begin(), a.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Besides the listed characters, this drops blanks, control characters, DEL and 8-bit bytes.
    return u <= ' ' || u >= 127 ||
           std::string_view("<>,;:\"()[]\\").find(c) != std::string_view::npos;
  });
}

std::string FieldText(std::string_view field, std::string_view value) {
  CMailHeaderField f;
  f.name = field;
  f.value = value;
  f.charset = kCharset;
  std::string out;
  f.Store(&out);
  return out;
}

// "Name <address>": a name with 8-bit bytes as encoded words, one with specials quoted.
std::string Mailbox(std::string_view name, std::string_view address) {
  std::string shown;
  bool eightBit = std::any_of(name.begin(), name.end(),
                              [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  bool special = std::any_of(name.begin(), name.end(), [](char c) {
    return (mime::CharClass(static_cast<unsigned char>(c)) & mime::kSpecial) != 0;
  });
  // A name with 8-bit bytes is left unquoted even if it has specials, since an encoded word is not
  // recognised inside a quoted string.
  if (name.empty() || eightBit || !special) {
    shown = name;
  } else {
    shown = "\"";
    for (char c : name) {
      // Escaped, else a quote in the name would end the quoted string early: A"b becomes "A\"b".
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += "\"";
  }
  return shown.empty() ? "<" + std::string(address) + ">"
                       : shown + " <" + std::string(address) + ">";
}

std::string NormalizeLines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR takes a following LF with it, so a CRLF is not doubled: "a\rb\nc\r\n" becomes
    // "a\r\nb\r\nc\r\n".
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// The file name of a Windows or host path, safe inside a quoted parameter.
std::string AttachmentName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  // "C:\dati\r.pdf" gives "r.pdf"; a path ending in a separator gives nothing and falls back to
  // "attachment".
  std::string name(slash == path.npos ? path : path.substr(slash + 1));
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // A quote or backslash would break the quoted parameter this name is put in; each replaced
    // byte becomes one underscore.
    if (u < ' ' || u >= 127 || c == '"' || c == '\\') c = '_';
  }
  return name.empty() ? "attachment" : name;
}

bool ReadAttachment(std::string_view path, std::string* bytes) {
  win32::MappedPath mapped = win32::MapWindowsPath(path);
  if (!mapped.ok) return false;
  std::ifstream in(mapped.hostPath, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  // Reaching the end of the file is no error, so an empty file succeeds with no bytes; only a read
  // error fails here.
  return !in.bad();
}

// The "smtp" service's port, 25 when the services table lacks it.
int SmtpServicePort() {
  servent result{};
  servent* found = nullptr;
  char buffer[1024];
  // The call can return 0 with found still null when there is no entry, so both are tested. s_port
  // is in network byte order, hence ntohs.
  if (::getservbyname_r("smtp", "tcp", &result, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr)
    return ntohs(static_cast<uint16_t>(found->s_port));
  return 25;
}

std::string DateField() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[64];
  // %a and %b follow the process's LC_TIME locale; the English names a mail date needs come from
  // the "C" locale.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return std::string("Date: ") + text + "\r\n";
}

// A registry value of the server key as a number within [low, high]; fallback when it is
// missing, logged when it is there but not such a number.
int ReadRegistryNumber(const char* name, int low, int high, int fallback) {
  char buffer[32] = {};
  if (!ReadRegistryValue(kServerRegistryKey, name, buffer, sizeof buffer) || buffer[0] == '\0')
    return fallback;
  char* end = nullptr;
  long v = std::strtol(buffer, &end, 10);
  // The whole text must be a number: "25x" stops at 'x' and is refused. A value too large for long
  // is clamped by strtol and then normally fails the range test. Callers keep high within int,
  // which the cast relies on.
  if (end == buffer || *end != '\0' || v < low || v > high) {
    LogEvent(std::string(name) + ": valore non valido \"" + buffer + "\", vale " +
                 std::to_string(fallback),
             0);
    return fallback;
  }
  return static_cast<int>(v);
}

}  // namespace

MailTransportSettings ReadMailTransportSettings() {
  MailTransportSettings s;
  char text[512] = {};
  if (ReadRegistryValue(kServerRegistryKey, "MailTls", text, sizeof text) && text[0] != '\0') {
    std::string_view mode(text);
    if (mode == "implicit") {
      s.security.tls = MailTls::kImplicit;
    } else if (mode == "none") {
      s.security.tls = MailTls::kNone;
    } else if (mode != "starttls") {
      // An unknown mode is only logged; the TLS setting keeps its initial value.
      LogEvent(std::string("MailTls: valore non valido \"") + text + "\", vale starttls", 0);
    }
  }
  // The buffer serves several reads and is emptied between them, so that an earlier value cannot
  // pass for the next one.
  text[0] = '\0';
  // A path of this system's (C:\...) mapped as every other; one that does not map stays as
  // given, so that loading it fails and no server is trusted by mistake.
  if (ReadRegistryValue(kServerRegistryKey, "MailCaFile", text, sizeof text) && text[0] != '\0') {
    win32::MappedPath mapped = win32::MapWindowsPath(text);
    s.security.caFile = mapped.ok ? mapped.hostPath : std::string(text);
  }
  // Only a plain 1 turns this on; a missing or invalid value counts as 0.
  s.security.allowPlainAuth = ReadRegistryNumber("MailAllowPlainAuth", 0, 1, 0) == 1;
  // Worked out after the TLS mode because the default ports depend on it: 465 and 995 with
  // implicit TLS, otherwise the system's smtp port and 110. A valid port in the registry wins in
  // either mode.
  bool implicit = s.security.tls == MailTls::kImplicit;
  s.smtpPort = ReadRegistryNumber("SmtpPort", 1, 65535, implicit ? 465 : SmtpServicePort());
  s.pop3Port = ReadRegistryNumber("Pop3Port", 1, 65535, implicit ? 995 : 110);
  s.pop3MinBytesPerSecond =
      ReadRegistryNumber("Pop3MinBytesPerSecond", 1024, 1000000000, kPop3MinBytesPerSecond);
  text[0] = '\0';
  if (ReadRegistryValue(kServerRegistryKey, "MailSenders", text, sizeof text)) s.senders = text;
  return s;
}

// Compares without regard to case against a list separated by ';'. An entry starting with '@'
// accepts a whole domain and must equal everything from the address's '@' on, so a subdomain does
// not match. An empty list, or an address without '@', gives false.
bool MailSenderAllowed(std::string_view address, std::string_view senders) {
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string who = lower(address);
  const size_t at = who.find('@');
  if (who.empty() || at == std::string::npos) return false;
  size_t start = 0;
  // start may equal the size, where substr still yields an empty entry. For "a;b" it goes 0, 2, 4
  // and the loop ends past size 3.
  while (start <= senders.size()) {
    size_t end = senders.find(';', start);
    if (end == std::string_view::npos) end = senders.size();
    std::string_view entry = senders.substr(start, end - start);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) {
      const std::string e = lower(entry);
      if (e.front() == '@' ? who.substr(at) == e : who == e) return true;
    }
    start = end + 1;
  }
  return false;
}

int ReadMailSetting(std::string_view path, std::string_view section, std::string_view key,
                    int missingCode, std::string* out) {
  // The marker passed as default tells a missing key from an empty one: an empty value returns 0
  // with an empty string, and callers that need content must check for it.
  std::string text = ReadSettingRaw(path, section, key, kMissingSetting, kMailSettingChars + 1);
  if (text == kMissingSetting) {
    out->clear();
    return missingCode;
  }
  *out = std::move(text);
  return 0;
}

int ReadMailPassword(std::string_view path, std::string_view section, std::string_view key,
                     int missingCode, std::string* out) {
  out->clear();
  win32::MappedPath mapped = win32::MapWindowsPath(path);
  struct stat st {};
  if (!mapped.ok || ::stat(mapped.hostPath.c_str(), &st) != 0) return missingCode;
  // Any permission for group or others rules the password out: 0600 & 077 is 0, while 0640 & 077
  // leaves 040.
  if ((st.st_mode & 077) != 0) {
    std::string probe;
    // Read only to learn whether there is a password to warn about; the copy is cleared at once
    // and the caller gets missingCode either way.
    if (ReadMailSetting(path, section, key, missingCode, &probe) == 0) {
      ClearSecret(&probe);
      LogEvent(std::string(path) + ": " + std::string(key) +
                   " ignorata, il file e' leggibile da altri (permessi 0600 richiesti)",
               0);
    }
    return missingCode;
  }
  return ReadMailSetting(path, section, key, missingCode, out);
}

int ReadSmtpServerSettings(std::string_view path, SmtpServerSettings* out) {
  *out = {};
  // A user without a usable password is dropped, leaving no half-filled login. Codes 107 and 108
  // go no further; only a missing server is reported, with 109.
  if (ReadMailSetting(path, kServer, "User", 107, &out->user) == 0 &&
      ReadMailPassword(path, kServer, "Password", 108, &out->password) != 0)
    out->user.clear();
  return ReadMailSetting(path, kServer, "ServerPosta", 109, &out->server);
}

int ReadPop3Settings(std::string_view path, int n, Pop3Settings* out) {
  *out = {};
  // The first setting that fails decides the code, so later ones are not read and stay empty.
  if (int r = ReadMailSetting(path, kReceive, "POP", -201, &out->server); r != 0) return r;
  if (int r = ReadMailSetting(path, kReceive, Numbered("User_", n), -202, &out->user); r != 0)
    return r;
  return ReadMailPassword(path, kReceive, Numbered("Password_", n), -203, &out->password);
}

// Returns 0 or the code of the setting that stopped it. Each address is used twice: inside a
// Mailbox for the header, and bare in sender and recipients for the delivery.
int ComposeProfileMail(std::string_view path, int n, std::string_view extra, ComposedMail* out) {
  *out = {};
  struct Key {
    std::string key;
    int code;
    std::string value;
  } keys[] = {{Numbered("Oggetto_", n), 101, {}},
              {Numbered("Nome_Mittente_", n), 102, {}},
              {Numbered("Indirizzo_Mittente_", n), 103, {}},
              {Numbered("Nome_Destinatario_", n, 1), 104, {}},
              {Numbered("Indirizzo_Destinatario_", n, 1), 105, {}}};
  // Read in table order, so the lowest failing code is returned. The lines below pick values by
  // index: 2 is the sender's address, 4 the first recipient's.
  for (Key& k : keys) {
    if (ReadMailSetting(path, kMail, k.key, k.code, &k.value) != 0 || HasLineBreak(k.value))
      return k.code;
  }
  if (!IsPlainAddress(keys[2].value)) return 103;
  if (!IsPlainAddress(keys[4].value)) return 105;
  std::vector<std::string> to = {Mailbox(keys[3].value, keys[4].value)};
  std::vector<std::string> recipients = {keys[4].value};
  int count = ReadSettingInt32(path, kMail, Numbered("Numero_Destinatari_", n), "0");
  // The number includes the first recipient, already added: 3 reads items 2 and 3, while 0 or 1
  // adds nobody. The cap of 1000 bounds the loop whatever the file says.
  for (int m = 2; m <= std::min(count, 1000); ++m) {
    std::string name;
    std::string address;
    // A missing name or address quietly ends the list, keeping those found so far; one that is
    // present but malformed fails the whole mail below.
    if (ReadMailSetting(path, kMail, Numbered("Nome_Destinatario_", n, m), 110, &name) != 0 ||
        ReadMailSetting(path, kMail, Numbered("Indirizzo_Destinatario_", n, m), 111, &address) != 0)
      break;
    if (HasLineBreak(name)) return 110;
    if (HasLineBreak(address) || !IsPlainAddress(address)) return 111;
    to.push_back(Mailbox(name, address));
    recipients.push_back(address);
  }
  struct Attachment {
    std::string name;
    std::string bytes;
  };
  std::vector<Attachment> attachments;
  int attachmentCount = ReadSettingInt32(path, kMail, Numbered("Numero_Allegati_", n), "0");
  for (int m = 1; m <= std::min(attachmentCount, 1000); ++m) {
    std::string file;
    // Unlike recipients, a missing entry is skipped and the next is tried, so 1 and 3 go out when
    // 2 is absent. A file that is listed but cannot be read stops the mail with 112.
    if (ReadMailSetting(path, kMail, Numbered("Allegato_", n, m), 112, &file) != 0) continue;
    Attachment a{AttachmentName(file), {}};
    if (!ReadAttachment(file, &a.bytes)) return 112;
    attachments.push_back(std::move(a));
  }
  std::string body;
  // The result is ignored on purpose of the flow: a missing text leaves body empty and the mail
  // consists of extra alone.
  ReadMailSetting(path, kMail, Numbered("Contenuto_", n), 106, &body);
  // Joined before normalizing, so a CR ending the body and an LF starting extra make one line
  // break.
  body = NormalizeLines(body + std::string(extra));

  std::string head = DateField() + FieldText("From", Mailbox(keys[1].value, keys[2].value));
  std::string toValue;
  for (const std::string& t : to) toValue += (toValue.empty() ? "" : ", ") + t;
  // No blank line yet: the Content-Type that follows, from the single part or the multipart line,
  // still belongs to this header.
  head += FieldText("To", toValue) + FieldText("Subject", keys[0].value) + "MIME-Version: 1.0\r\n";

  CMailPart text;
  text.AddField("Content-Type", "text/plain; charset=\"iso-8859-1\"");
  text.AddField("Content-Transfer-Encoding", "quoted-printable");
  text.SetContent(body);
  // Without attachments the text part's own fields complete the message header, so no boundary is
  // needed.
  if (attachments.empty()) {
    std::string stored;
    text.Store(&stored);
    out->text = head + stored;
  } else {
    std::vector<std::string> parts;
    std::string textPart;
    text.Store(&textPart);
    parts.push_back(textPart);
    for (const Attachment& a : attachments) {
      CMailPart p;
      p.AddField("Content-Type", "application/octet-stream; name=\"" + a.name + "\"");
      p.AddField("Content-Transfer-Encoding", "base64");
      p.AddField("Content-Disposition", "attachment; filename=\"" + a.name + "\"");
      p.SetContent(a.bytes);
      std::string stored;
      p.Store(&stored);
      parts.push_back(stored);
    }
    // A boundary that no part holds.
    std::string boundary;
    // Searched in the parts as stored, after encoding, since that is what a reader scans for
    // delimiters. If some part holds the text ending in 0, the one ending in 1 is tried, and so
    // on.
    for (unsigned i = 0;; ++i) {
      boundary = "=_VelomarchSRV_" + std::to_string(i);
      if (std::none_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return p.find(boundary) != std::string::npos; }))
        break;
    }
    out->text = head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    // The line break before "--" belongs to the delimiter, not to the part ahead of it, so each
    // part keeps its exact ending.
    for (const std::string& p : parts) out->text += "\r\n--" + boundary + "\r\n" + p;
    // The trailing "--" marks the end of the last part.
    out->text += "\r\n--" + boundary + "--\r\n";
  }
  out->sender = keys[2].value;
  out->recipients = std::move(recipients);
  return 0;
}
