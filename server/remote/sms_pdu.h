#pragma once
// SMS in PDU mode: the SMS-SUBMIT a modem is given with AT+CMGS and the SMS-DELIVER it lists,
// in the layouts of 3GPP TS 23.040 and the default alphabet of TS 23.038. Texts on this side
// are Windows-1252. Nothing allocates: every output is a fixed buffer.
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr size_t kSmsSeptets = 160;       // one message's septets
constexpr size_t kSmsAddressDigits = 20;  // an address's digits
constexpr size_t kSmsPduChars = 1024;     // hex text of a PDU
constexpr size_t kSmsTextChars = 160;     // a decoded text (a concatenated part fits)

struct SmsSubmitPdu {
  char hex[kSmsPduChars + 1] = {};  // upper-case hex, NUL-terminated
  int cmgsLength = 0;               // the octets after the service-centre field
};

// The PDU of text to destination through serviceCentre ("" lets the modem take its SIM's
// centre: address field "00"). A number is digits with an optional leading '+' (type 91,
// else 81), at most 20 digits. The text in the default alphabet, its extension table through
// the escape (two septets each), anything else as '?'. false, pdu emptied, for a number that
// is not one or a text over 160 septets.
bool BuildSmsSubmitPdu(std::string_view serviceCentre, std::string_view destination,
                       std::string_view text, SmsSubmitPdu* pdu);

struct SmsDeliver {
  char text[kSmsTextChars + 1] = {};
  char sender[kSmsTextChars + 1] = {};  // digits, '+'-less; an alphanumeric sender's text
  char timeStamp[32] = {};              // "2026/12/14 5:25:4"
};

// Decodes the hex text of one PDU line: the sender, the time stamp and the text by its data
// coding scheme (7-bit, 8-bit as bytes, UCS2 to Windows-1252; a user-data header skipped;
// any other class an empty text). Stops quietly at the first field the text does not hold
// whole (odd length, non-hex digits, fields past the end, a length beyond its data); what
// was decoded before stays.
void DecodeSmsDeliverPdu(std::string_view pdu, SmsDeliver* out);
