#pragma once
// A program's mail read from its POP3 profile: the first message's text, date and
// attachments, taken only from the senders the registry lists, the attachments written
// inside the profile's folder and never over a file.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/remote/mail_settings.h"

struct ReceivedMail {
  int count = 0;        // messages on the server at the connection
  int attachments = 0;  // written
  bool processed = false;
  std::string text;  // the first text part's first 2047 bytes
  std::string date;  // the Date field's value
  bool refusedSender = false;
  std::string sender;  // the From field's address
};

// The last component of an attachment's name (after '/', '\' or ':'), or empty when it is
// empty, ".", "..", longer than 255 bytes or holds a control character.
std::string SafeAttachmentName(const std::string& name);
// bytes written to folder/name, or to "name (1).ext", "name (2).ext" ... when it is taken:
// through a temporary file linked to its final name, so no file is ever overwritten or
// left half written. false when nothing could be written.
bool StoreAttachment(const std::string& folder, const std::string& name, std::string_view bytes);
// "Mon, 14 Dec 2026 05:25:04 +0100", with or without its day name: year, month (Jan..Dec 1..12,
// another name 0), day, hour, minute, second. false for another shape.
bool ParseMailDate(const std::string& value, double (&out)[6]);
// The address of a From field: between '<' and '>', else the whole text, trimmed.
std::string MailAddressOf(const char* from);
// The profile n of the settings file at path: -201, -202, -203 for a missing POP, User_n or
// Password_n; 0 when the connection or the login fails; else the messages on the server.
// With mode -1 and a message there, message 1 is processed and deleted when its sender is
// on the transport's senders, else left on the server (refusedSender). Blocks up to the
// client's time-outs: call it without ExecutiveLock.
int ReceiveProgramMail(std::string_view path, int n, int32_t mode,
                       const MailTransportSettings& transport, ReceivedMail* got);
