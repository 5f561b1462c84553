/*
 * Fetches the first message of a POP3 mailbox and turns it into a ReceivedMail. ReceiveProgramMail
 * drives the work: it reads the profile, connects, counts the messages and, in mode -1, retrieves
 * message 1. The sender is checked before the parts are looked at, and a refused one leaves the
 * message undeleted. Otherwise the first text part becomes the text, while named parts of other
 * kinds go through SafeAttachmentName and then StoreAttachment. ParseMailDate stands apart and
 * works on a date text such as the one kept here as received.
 */
#include "server/remote/mail_receive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/path_map.h"
#include "server/records/event_log.h"
#include "server/remote/mime_message.h"
#include "server/remote/pop3_client.h"

namespace {
constexpr size_t kMailTextBytes = 2047;
constexpr size_t kAttachmentNameBytes = 255;
}  // namespace

// The last component of an attachment's name, or empty when it is no safe file name.
std::string SafeAttachmentName(const std::string& name) {
  // Both separators and the drive colon cut, whatever system sent the name: "C:\tmp\r.pdf" and
  // "../r.pdf" both give "r.pdf", and "dir/" gives an empty base, refused below.
  const size_t cut = name.find_last_of("/\\:");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.size() > kAttachmentNameBytes) return {};
  // Read as unsigned, so bytes from 0x80 up pass instead of counting as negative and thus below
  // 0x20.
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  return base;
}

// The content written under folder/name, never over a file: "r (1).pdf" when "r.pdf" is there.
// Written to a temporary name first and linked to its final name.
bool StoreAttachment(const std::string& folder, const std::string& name, std::string_view bytes) {
  // In the target folder itself, because a hard link cannot cross file systems.
  const std::string temporary = folder + "/.velomarch-mail-" + std::to_string(getpid()) + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, so that a failure of the last flush also shows in the stream state.
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  // A leading dot starts no extension: ".cfg" becomes ".cfg (1)". Only the last dot counts, so
  // "r.tar.gz" becomes "r.tar (1).gz".
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = stem.size() == name.size() ? "" : name.substr(stem.size());
  bool stored = false;
  for (int copy = 0; copy < 1000 && !stored; ++copy) {
    const std::string target =
        folder + "/" + (copy == 0 ? name : stem + " (" + std::to_string(copy) + ")" + extension);
    // link fails with EEXIST instead of replacing a file, so test and creation are one step. A
    // check for existence followed by a rename could overwrite a file made in between.
    if (::link(temporary.c_str(), target.c_str()) == 0) {
      stored = true;
    } else if (errno != EEXIST) {
      // Any other error ends the search, and the result stays false.
      break;
    }
  }
  // Removes just the temporary name; after a successful link the content lives on under the final
  // one.
  std::remove(temporary.c_str());
  return stored;
}

namespace {

// Exact and case-sensitive: "Dec" gives 12, "dec" gives 0.
int MonthNumber(const char* name) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    if (std::strcmp(name, kMonths[m]) == 0) return m + 1;
  }
  return 0;
}

}  // namespace

// "Mon, 14 Dec 2026 05:25:04 +0100" or the same without its day name: year, month, day,
// hour, minute, second; false for another shape.
bool ParseMailDate(const std::string& value, double (&out)[6]) {
  std::string text = value;
  const size_t comma = text.find(',');
  // Drops the day name, leaving " 14 Dec 2026 05:25:04 +0100" for the scan.
  if (comma != std::string::npos) text = text.substr(comma + 1);
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  char month[4] = {};
  // All six conversions must succeed, else out is left untouched. The zone offset after the
  // seconds is not read, so the time stays as the sender wrote it.
  if (std::sscanf(text.c_str(), " %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute,
                  &second) != 6) {
    return false;
  }
  const double values[6] = {double(year),   double(MonthNumber(month)),
                            double(day),    double(hour),
                            double(minute), double(second)};
  std::copy(values, values + 6, out);
  return true;
}

// The address inside a From field: the text between '<' and '>', else the whole, trimmed.
std::string MailAddressOf(const char* from) {
  std::string text = from != nullptr ? from : "";
  // Searched from the end, so a '<' inside the display name does not hide the address that closes
  // the field.
  const size_t open = text.rfind('<');
  const size_t close = text.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    text = text.substr(open + 1, close - open - 1);
  }
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int ReceiveProgramMail(std::string_view path, int n, int32_t mode,
                       const MailTransportSettings& transport, ReceivedMail* got) {
  Pop3Settings pop;
  if (int missing = ReadPop3Settings(path, n, &pop); missing != 0) return missing;
  CPop3Client client;
  client.SetSecurity(transport.security);
  client.SetMinBytesPerSecond(transport.pop3MinBytesPerSecond);
  const int connected = client.Connect(pop.server.c_str(), pop.user.c_str(), pop.password.c_str(),
                                       transport.pop3Port);
  // Wiped before the result is tested, so a failed connection clears the password too.
  std::fill(pop.password.begin(), pop.password.end(), '\0');
  if (connected != 1) return 0;
  int size = 0;
  if (client.Stat(&got->count, &size) != 1) got->count = 0;
  MailTextHolder holder;
  // Modes other than -1 stop at the count and leave the message alone.
  if (mode == -1 && got->count > 0 && client.Retrieve(1, &holder) == 1) {
    CMailMessage message;
    (void)message.Load(holder.Text(), holder.Length());
    got->sender = MailAddressOf(message.GetFieldValue("From"));
    if (!MailSenderAllowed(got->sender, transport.senders)) {
      got->refusedSender = true;
    } else {
      got->processed = true;
      const char* date = message.GetFieldValue("Date");
      got->date = date != nullptr ? date : "";
      std::string folder;
      const bool hasFolder = ReadMailSetting(path, "E-MAIL-Ricezione",
                                             "Directory_" + std::to_string(n), 1, &folder) == 0;
      const win32::MappedPath mapped = win32::MapWindowsPath(folder);
      std::vector<CMailPart*> parts;
      (void)message.CollectParts(&parts);
      bool haveText = false;
      for (CMailPart* part : parts) {
        // A text part with a name still counts as text, not as an attachment; a part that is
        // neither text nor named is passed over.
        if (part->GetMediaType() != CMailPart::kText && part->HasName()) {
          // Without a usable folder the attachments are skipped, but the text is still taken.
          if (!hasFolder || !mapped.ok) continue;
          const std::string name = SafeAttachmentName(part->GetName());
          if (name.empty()) {
            LogEvent("WEM: allegato dal nome non valido scartato", 0);
            continue;
          }
          if (StoreAttachment(mapped.hostPath, name, part->Content())) ++got->attachments;
        } else if (part->GetMediaType() == CMailPart::kText && !haveText) {
          haveText = true;
          const std::string_view content = part->Content();
          got->text.assign(content.substr(0, std::min(content.size(), kMailTextBytes)));
        }
      }
      (void)client.Delete(1);
    }
  }
  client.Disconnect();
  // The count dates from Stat, so a message deleted above is still included.
  return got->count;
}
