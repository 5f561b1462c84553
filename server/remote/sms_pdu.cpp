/*
 * Turns a Windows-1252 text and two phone numbers into the hex of a submit PDU, and the hex of a
 * deliver PDU back into sender, time stamp and text. Constant tables built at compile time
 * translate characters, septets and hex digits, so separate calls share no changing state.
 * Building parses the numbers and converts the text to septets before HexWriter puts out the
 * fields in order. Decoding pulls octets through HexReader, whose position is what locates the
 * next field, so the order of the reads is the layout itself.
 */
#include "server/remote/sms_pdu.h"

#include <array>

namespace {

constexpr uint8_t kNone = 0;  // a septet with no Windows-1252 character (Greek letters)
constexpr uint8_t kEscape = 0x1B;
// 0x3F is '?' both as a septet and as a Windows-1252 character, so one constant can fill the gaps
// of the encoding and of the decoding table.
constexpr uint8_t kQuestion = 0x3F;

// The default alphabet, each septet as its Windows-1252 character.
constexpr std::array<uint8_t, 128> kDefault = {
    0x40,  0xA3,  0x24, 0xA5,  0xE8, 0xE9,  0xF9,  0xEC,  0xF2,  0xC7,  0x0A,  0xD8,  0xF8,
    0x0D,  0xC5,  0xE5, kNone, 0x5F, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone,
    kNone, kNone, 0xC6, 0xE6,  0xDF, 0xC9,  0x20,  0x21,  0x22,  0x23,  0xA4,  0x25,  0x26,
    0x27,  0x28,  0x29, 0x2A,  0x2B, 0x2C,  0x2D,  0x2E,  0x2F,  0x30,  0x31,  0x32,  0x33,
    0x34,  0x35,  0x36, 0x37,  0x38, 0x39,  0x3A,  0x3B,  0x3C,  0x3D,  0x3E,  0x3F,  0xA1,
    0x41,  0x42,  0x43, 0x44,  0x45, 0x46,  0x47,  0x48,  0x49,  0x4A,  0x4B,  0x4C,  0x4D,
    0x4E,  0x4F,  0x50, 0x51,  0x52, 0x53,  0x54,  0x55,  0x56,  0x57,  0x58,  0x59,  0x5A,
    0xC4,  0xD6,  0xD1, 0xDC,  0xA7, 0xBF,  0x61,  0x62,  0x63,  0x64,  0x65,  0x66,  0x67,
    0x68,  0x69,  0x6A, 0x6B,  0x6C, 0x6D,  0x6E,  0x6F,  0x70,  0x71,  0x72,  0x73,  0x74,
    0x75,  0x76,  0x77, 0x78,  0x79, 0x7A,  0xE4,  0xF6,  0xF1,  0xFC,  0xE0};

struct Extension {
  uint8_t septet;
  uint8_t character;
};
// The extension table after the escape: form feed ^ { } \ [ ~ ] | and the euro sign.
constexpr std::array<Extension, 10> kExtension = {{{0x0A, 0x0C},
                                                   {0x14, '^'},
                                                   {0x28, '{'},
                                                   {0x29, '}'},
                                                   {0x2F, '\\'},
                                                   {0x3C, '['},
                                                   {0x3D, '~'},
                                                   {0x3E, ']'},
                                                   {0x40, '|'},
                                                   {0x65, 0x80}}};

// The flag lies above every septet, so a comparison with it tells one-septet codes from escaped
// ones: '^' is stored as 0x114, and its low seven bits give back 0x14.
constexpr uint16_t kExtended = 0x100;

// Windows-1252 character -> septet or kExtended | septet; '?' for what the alphabet lacks.
constexpr std::array<uint16_t, 256> MakeEncoding() {
  std::array<uint16_t, 256> e{};
  for (uint16_t& v : e) v = kQuestion;
  for (size_t s = 0; s < kDefault.size(); ++s) {
    // Septets without a character are skipped. Otherwise they would all claim entry 0, and a NUL
    // in the text would be sent as one of them instead of '?'.
    if (kDefault[s] != kNone) e[kDefault[s]] = static_cast<uint16_t>(s);
  }
  for (const Extension& x : kExtension) e[x.character] = kExtended | x.septet;
  return e;
}
constexpr std::array<uint16_t, 256> kEncoding = MakeEncoding();

// Septet after the escape -> its character, '?' for one the table lacks.
constexpr std::array<uint8_t, 128> MakeExtensionChars() {
  std::array<uint8_t, 128> e{};
  for (uint8_t& v : e) v = kQuestion;
  // The escape has no entry of its own here, so an escape followed by another escape decodes to a
  // single '?'.
  for (const Extension& x : kExtension) e[x.septet] = x.character;
  return e;
}
constexpr std::array<uint8_t, 128> kExtensionChars = MakeExtensionChars();

// Hex digit -> value, -1 for anything else.
constexpr std::array<int8_t, 256> MakeNibbles() {
  std::array<int8_t, 256> n{};
  // The fill has to come first: a zero left in place would make a non-hex character read as the
  // digit 0.
  for (int8_t& v : n) v = -1;
  for (int c = '0'; c <= '9'; ++c) n[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) n[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) n[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
  return n;
}
constexpr std::array<int8_t, 256> kNibbles = MakeNibbles();

// The Windows-1252 characters 0x80-0x9F as Unicode (0 where it has none).
constexpr std::array<uint16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Codes that Windows-1252 shares with Unicode pass through, and the rest are searched in the high
// table: 0x20AC is found at index 0 and gives 0x80. Code 0 gives '?', so a decoded text is not cut
// short by a NUL. Each half of a surrogate pair becomes a '?' of its own.
char FromUnicode(uint16_t code) {
  if ((code >= 0x20 && code < 0x7F) || code == '\n' || code == '\r' || code == '\t' ||
      (code >= 0xA0 && code <= 0xFF)) {
    return static_cast<char>(code);
  }
  for (size_t i = 0; i < kWindows1252High.size(); ++i) {
    // The test for 0 keeps the table's holes from matching code 0, which would otherwise come out
    // as 0x81.
    if (kWindows1252High[i] != 0 && kWindows1252High[i] == code) {
      return static_cast<char>(0x80 + i);
    }
  }
  return '?';
}

// ---- writing ----

// The PDU text without a check per octet: the longest PDU (a 20-digit centre and destination,
// 140 octets of user data) is far below kSmsPduChars.
class HexWriter {
 public:
  explicit HexWriter(char* out) : out_(out) {}
  void Octet(uint8_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out_[length_] = kDigits[value >> 4];
    out_[length_ + 1] = kDigits[value & 0x0F];
    length_ += 2;
  }
  // Septets packed seven bits each, the first in the low bits of the first octet.
  void Septets(const uint8_t* septets, size_t count) {
    // Septets enter above the bits still held, and an octet leaves from the bottom as soon as
    // eight are there. For 0x68, 0x69 the accumulator reaches 0x34E8: E8 goes out, six bits stay,
    // and 34 follows at the end.
    uint32_t bits = 0;
    unsigned held = 0;
    for (size_t i = 0; i < count; ++i) {
      bits |= static_cast<uint32_t>(septets[i]) << held;
      held += 7;
      if (held >= 8) {
        Octet(static_cast<uint8_t>(bits));
        bits >>= 8;
        held -= 8;
      }
    }
    // The last octet's unused high bits are zero. After a multiple of eight septets nothing is
    // held and no octet is added: 160 septets make exactly 140.
    if (held > 0) Octet(static_cast<uint8_t>(bits));
  }
  void Finish() { out_[length_] = '\0'; }
  size_t Length() const { return length_; }

 private:
  char* out_;
  size_t length_ = 0;
};
// The sum follows the fields in the order they are written, 170 octets or 340 hex characters at
// most. A field added to the PDU has to be added here too, since Octet does not check.
static_assert(2 * (1 + 1 + 10 + 1 + 1 + 1 + 1 + 10 + 3 + 1 + 140) < kSmsPduChars);

struct Address {
  uint8_t type = 0x81;
  char digits[kSmsAddressDigits + 1] = {};
  size_t count = 0;
};

// An empty number is no address (the centre's "none" is checked by its caller).
bool ParseAddress(std::string_view number, Address* a) {
  if (!number.empty() && number.front() == '+') {
    a->type = 0x91;
    number.remove_prefix(1);
    if (number.empty()) return false;
  }
  if (number.size() > kSmsAddressDigits) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    a->digits[a->count++] = c;
  }
  return true;
}

// The digits in swapped pairs, an odd count filled with F.
void WriteSemiOctets(HexWriter& w, const Address& a) {
  for (size_t i = 0; i < a.count; i += 2) {
    const uint8_t low = static_cast<uint8_t>(a.digits[i] - '0');
    const uint8_t high = i + 1 < a.count ? static_cast<uint8_t>(a.digits[i + 1] - '0') : 0x0F;
    w.Octet(static_cast<uint8_t>(high << 4 | low));
  }
}

// ---- reading ----

int Nibble(char c) { return kNibbles[static_cast<uint8_t>(c)]; }

class HexReader {
 public:
  explicit HexReader(std::string_view text) : text_(text) {}
  // The position moves only on success, so a failed read consumes nothing.
  bool Octet(uint8_t* value) {
    if (at_ + 2 > text_.size()) return false;
    const int high = Nibble(text_[at_]);
    const int low = Nibble(text_[at_ + 1]);
    if (high < 0 || low < 0) return false;
    *value = static_cast<uint8_t>(high << 4 | low);
    at_ += 2;
    return true;
  }
  // count octets into out (true only when all are there).
  bool Octets(uint8_t* out, size_t count) {
    // On failure the position goes back to the start of the run, though out may already hold some
    // of its octets.
    const size_t start = at_;
    for (size_t i = 0; i < count; ++i) {
      if (!Octet(&out[i])) {
        at_ = start;
        return false;
      }
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Rounds the bits up to whole octets: 160 septets take 140, while 7 and 8 septets both take 7.
size_t PackedOctets(size_t septets) { return (septets * 7 + 7) / 8; }

// Septets [first, count) into out (NUL-terminated, at most capacity characters); octets
// holds PackedOctets(count).
void UnpackText(const uint8_t* octets, size_t first, size_t count, char* out, size_t capacity) {
  uint32_t bits = 0;
  unsigned held = 0;
  auto next = [&] {
    // An octet is fetched only when fewer than seven bits are held. After seven octets the eighth
    // septet is already complete, so reading stays within PackedOctets(count).
    if (held < 7) {
      bits |= static_cast<uint32_t>(*octets++) << held;
      held += 8;
    }
    const uint8_t septet = static_cast<uint8_t>(bits & 0x7F);
    bits >>= 7;
    held -= 7;
    return septet;
  };
  // Skipped septets are still drawn, because the bit position of the text depends on them. The
  // second condition stops the reading when a header reaches beyond the last septet.
  for (size_t i = 0; i < first && i < count; ++i) (void)next();
  size_t length = 0;
  for (size_t i = first; i < count && length < capacity; ++i) {
    uint8_t septet = next();
    char c;
    if (septet == kEscape) {
      // The escape and its successor use two septets of count but give one character. An escape in
      // last place has no successor and ends the text.
      if (++i >= count) break;
      c = static_cast<char>(kExtensionChars[next()]);
    } else {
      c = kDefault[septet] != kNone ? static_cast<char>(kDefault[septet]) : '?';
    }
    out[length++] = c;
  }
  out[length] = '\0';
}

enum class Coding { Default, EightBit, Ucs2, Other };

// Picks the alphabet from the coding octet: 0x00 is the default one, 0x04 is 8-bit and 0x08 is
// UCS2, as bits 2 and 3 select. The groups 0x80 to 0xBF end as Other.
Coding CodingOf(uint8_t dcs) {
  if ((dcs & 0x80) == 0) {                        // general data coding
    if ((dcs & 0x20) != 0) return Coding::Other;  // compressed
    switch ((dcs >> 2) & 3) {
      case 0:
        return Coding::Default;
      case 1:
        return Coding::EightBit;
      case 2:
        return Coding::Ucs2;
      default:
        return Coding::Other;
    }
  }
  if ((dcs & 0xF0) == 0xC0 || (dcs & 0xF0) == 0xD0) return Coding::Default;
  if ((dcs & 0xF0) == 0xE0) return Coding::Ucs2;
  if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) != 0 ? Coding::EightBit : Coding::Default;
  return Coding::Other;
}

// The tens are in the low nibble: 0x62 gives 26. Nibbles above 9 are not refused, so the result
// can reach 165, which WriteDecimal still holds after 2000 is added.
int Decimal(uint8_t swapped) { return (swapped & 0x0F) * 10 + (swapped >> 4); }

// value (0-9999) in decimal without leading zeros; the end of what was written.
char* WriteDecimal(char* out, int value) {
  char digits[4];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 4);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

bool BuildSmsSubmitPdu(std::string_view serviceCentre, std::string_view destination,
                       std::string_view text, SmsSubmitPdu* pdu) {
  if (pdu == nullptr) return false;
  // Emptied before the checks, and the hex is written only after the last refusal, so false leaves
  // an empty PDU.
  pdu->hex[0] = '\0';
  pdu->cmgsLength = 0;
  Address centre;
  Address to;
  if (text.size() > kSmsSeptets || !ParseAddress(serviceCentre, &centre) ||
      !ParseAddress(destination, &to) || to.count == 0) {
    return false;
  }
  uint8_t septets[kSmsSeptets + 1];
  size_t count = 0;
  for (char ch : text) {
    const uint16_t code = kEncoding[static_cast<uint8_t>(ch)];
    if (code < kExtended) {
      septets[count++] = static_cast<uint8_t>(code);
      continue;
    }
    if (count + 2 > kSmsSeptets) return false;
    septets[count++] = kEscape;
    septets[count++] = static_cast<uint8_t>(code & 0x7F);
  }
  if (count > kSmsSeptets) return false;

  HexWriter w(pdu->hex);
  // No centre: length 0, the modem's own.
  const uint8_t centreOctets =
      centre.count == 0 ? 0 : static_cast<uint8_t>(1 + (centre.count + 1) / 2);
  // This length counts octets, the type included: five digits give 1 + 3 = 4. The destination's
  // length further down counts digits instead, without its type.
  w.Octet(centreOctets);
  if (centre.count != 0) {
    w.Octet(centre.type);
    WriteSemiOctets(w, centre);
  }
  w.Octet(0x11);  // SMS-SUBMIT, relative validity period
  w.Octet(0x00);  // message reference
  w.Octet(static_cast<uint8_t>(to.count));
  w.Octet(to.type);
  WriteSemiOctets(w, to);
  w.Octet(0x00);  // protocol identifier
  w.Octet(0x00);  // default alphabet
  w.Octet(0xFF);  // validity
  w.Octet(static_cast<uint8_t>(count));
  w.Septets(septets, count);
  w.Finish();
  // Takes off the centre field and its length octet, two characters each. With no centre, ten
  // destination digits and two septets of text, 32 characters give (32 - 0 - 2) / 2 = 15.
  pdu->cmgsLength = static_cast<int>((w.Length() - 2 * centreOctets - 2) / 2);
  return true;
}

void DecodeSmsDeliverPdu(std::string_view pdu, SmsDeliver* out) {
  if (out == nullptr) return;
  out->text[0] = '\0';
  out->sender[0] = '\0';
  out->timeStamp[0] = '\0';
  HexReader r(pdu);
  // One scratch buffer serves the centre, the address and the user data in turn. Its 255 octets
  // match the largest length an octet can state.
  uint8_t octets[255] = {};
  uint8_t centreLength = 0;
  // The centre is read just to get past it; its octets are overwritten by the address.
  if (!r.Octet(&centreLength) || !r.Octets(octets, centreLength)) return;
  uint8_t first = 0;
  uint8_t digits = 0;
  uint8_t type = 0;
  if (!r.Octet(&first) || !r.Octet(&digits) || !r.Octet(&type)) return;
  const size_t addressOctets = (static_cast<size_t>(digits) + 1) / 2;
  if (!r.Octets(octets, addressOctets)) return;
  if ((type & 0x70) == 0x50) {  // alphanumeric: its text in septets
    // The address length counts nibbles even for a text, so it is turned into whole septets: 20
    // nibbles are 80 bits, or 11 characters.
    UnpackText(octets, 0, static_cast<size_t>(digits) * 4 / 7, out->sender, kSmsTextChars);
  } else {
    if (digits > kSmsAddressDigits) return;
    size_t n = 0;
    for (size_t i = 0; i < addressOctets; ++i) {
      // Low nibble first undoes the swapped pairs: 93 21 F3 gives "39123".
      for (const int nibble : {octets[i] & 0x0F, octets[i] >> 4}) {
        if (nibble == 0x0F) break;  // the filler of an odd count
        out->sender[n++] = "0123456789*#abc?"[nibble];
      }
    }
    out->sender[n] = '\0';
  }
  uint8_t protocol = 0;
  uint8_t dcs = 0;
  uint8_t stamp[7] = {};
  if (!r.Octet(&protocol) || !r.Octet(&dcs) || !r.Octets(stamp, sizeof stamp)) return;
  // "%d/%d/%d %d:%d:%d" written by hand: snprintf alone would cost more than the rest of the
  // decoding.
  char* t = out->timeStamp;
  // Six of the seven octets are printed; the last, the time zone, is left out. The octets 62 21 41
  // 50 52 40 give "2026/12/14 5:25:4".
  for (int field = 0; field < 6; ++field) {
    if (field > 0) *t++ = " // ::"[field];
    t = WriteDecimal(t, Decimal(stamp[field]) + (field == 0 ? 2000 : 0));
  }
  *t = '\0';
  uint8_t length = 0;
  if (!r.Octet(&length)) return;
  const Coding coding = CodingOf(dcs);
  if (coding == Coding::Other) return;
  const bool header = (first & 0x40) != 0;
  // The length counts septets in the default alphabet and octets in the others.
  const size_t dataOctets = coding == Coding::Default ? PackedOctets(length) : length;
  if (!r.Octets(octets, dataOctets)) return;  // a length beyond its data
  // The header's first octet does not count itself, hence the 1 added. Without data there is no
  // such octet to look at.
  const size_t headerOctets = header && dataOctets > 0 ? static_cast<size_t>(octets[0]) + 1 : 0;
  if (headerOctets > dataOctets) return;
  if (coding == Coding::Default) {
    // The text resumes on a septet boundary after the header. A header of 6 octets is 48 bits, so
    // (48 + 6) / 7 = 7 septets are passed over, the last fill bit included.
    const size_t skip = (headerOctets * 8 + 6) / 7;
    UnpackText(octets, skip, length, out->text, kSmsTextChars);
    return;
  }
  size_t n = 0;
  if (coding == Coding::EightBit) {
    for (size_t i = headerOctets; i < dataOctets && n < kSmsTextChars; ++i) {
      // A zero byte would end the text early for its readers, so it becomes '?'.
      out->text[n++] = octets[i] != 0 ? static_cast<char>(octets[i]) : '?';
    }
  } else {
    // Two octets make a character, high one first: 20 AC is 0x20AC. A single octet left at the end
    // is dropped.
    for (size_t i = headerOctets; i + 1 < dataOctets && n < kSmsTextChars; i += 2) {
      out->text[n++] = FromUnicode(static_cast<uint16_t>(octets[i] << 8 | octets[i + 1]));
    }
  }
  out->text[n] = '\0';
}
