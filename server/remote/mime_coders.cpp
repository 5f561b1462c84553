/*
 * Turns message bodies and header values into transfer-encoded text and back, and picks the coder
 * for a given encoding or field name. Free functions do the byte work (quoted-printable, base64,
 * encoded words); the coder classes wrap them around the pointer and length given to SetInput and
 * write through Sink, which stops at the caller's limit. Header values go through EncodeWords and
 * DecodeWords, which reuse the same base64 and quoted-printable routines. Three process-wide
 * registries map names to factories; the Find and Create functions load the defaults first and
 * fall back to a plain object when a name is unknown. A coder needs its input set before a length
 * or conversion is asked for.
 */
#include "server/remote/mime_coders.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "server/remote/mime_message.h"

namespace mime {

namespace {

// Evaluated at compile time, so the table exists before any static initializer could ask for it.
// Flags combine: tab is kControl | kWhite = 3, 'A' is kAlnum | kHexDigit = 36, while 'a' is only
// kAlnum = 4.
constexpr std::array<uint8_t, 128> MakeClasses() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t f = 0;
    if (c < 32 || c == 127) f |= kControl;
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') f |= kWhite;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum) f |= kAlnum;
    // Specials such as '(' carry kPunct as well as kSpecial, so testing kPunct alone does not
    // exclude them.
    if (c > ' ' && c < 127 && !alnum) f |= kPunct;
    if (c != 0 &&
        std::string_view("\"(),.:;<=>@[\\]").find(static_cast<char>(c)) != std::string_view::npos)
      f |= kSpecial;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) f |= kHexDigit;
    t[static_cast<size_t>(c)] = f;
  }
  return t;
}
constexpr std::array<uint8_t, 128> kClasses = MakeClasses();

}  // namespace

// The bound check keeps 8-bit bytes from indexing past the 128 entries.
uint8_t CharClass(unsigned char c) { return c < 128 ? kClasses[c] : 0; }

// The test for 0x80 comes first, so the table is indexed only with ASCII codes.
bool IsTokenChar(unsigned char c) {
  return c >= 0x80 || (c > ' ' && c < 127 && (kClasses[c] & kSpecial) == 0);
}

}  // namespace mime

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// A character that is no hex digit counts as 0, so callers that must tell it from '0' have to test
// it beforehand.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

int Base64Value(unsigned char c) {
  // strchr also matches the terminating NUL, which would give a NUL byte the value 64; hence the
  // separate test for 0.
  const char* p = c == 0 ? nullptr : std::strchr(kBase64, c);
  return p == nullptr ? -1 : static_cast<int>(p - kBase64);
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Output bounded by max: every writer goes through it.
struct Sink {
  char* out;
  int max;
  int n = 0;
  void Put(char c) {
    // Output past max is dropped silently and n stays at the count written, so a caller sees
    // truncation only by comparing lengths. A max of 0 or less writes nothing.
    if (n < max) out[n++] = c;
  }
  void Put(std::string_view s) {
    for (char c : s) Put(c);
  }
};

int QpDecode(const char* in, int len, char* out, int max) {
  Sink sink{out, max};
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c != '=') {
      sink.Put(static_cast<char>(c));
      continue;
    }
    // The branches below read in[i + 1] and in[i + 2], so an '=' with fewer than two bytes after
    // it ends the decoding.
    if (i >= len - 2) break;
    unsigned char next = static_cast<unsigned char>(in[i + 1]);
    if ((mime::CharClass(next) & mime::kHexDigit) != 0) {
      sink.Put(static_cast<char>(HexValue(next) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else if (next == '\r' && in[i + 2] == '\n') {
      // A soft line break: '=', CR and LF all vanish and the two halves of the line join.
      i += 2;
    } else {
      sink.Put(static_cast<char>(next));
      i += 1;
    }
  }
  return sink.n;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TWFu", 'T' = 19 and
// 'W' = 22 give 12 bits, 1238; shifted right by 4 that is 77, 'M', and 4 bits wait for the next
// character.
int Base64Decode(const char* in, int len, char* out, int max) {
  Sink sink{out, max};
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    int v = Base64Value(c);
    // '=' is not in the alphabet, so padding ends the loop here, as does any other foreign
    // character; leftover bits below a full byte are discarded.
    if (v < 0) break;
    // Old bits run off the top of acc harmlessly: at most 12 are pending at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      sink.Put(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return sink.n;
}

std::string Base64Encode(std::string_view in, bool lineBreaks) {
  std::string out;
  int column = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    size_t n = std::min<size_t>(3, in.size() - i);
    if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(in[i + 2]);
    // A short last group is padded: the single byte 'M' (77) splits into 19 and 16 and becomes
    // "TQ==".
    char group[4] = {kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63],
                     n > 1 ? kBase64[(v >> 6) & 63] : '=', n > 2 ? kBase64[v & 63] : '='};
    out.append(group, 4);
    column += 4;
    // 76 characters are 19 groups, or 57 input bytes. The break after the loop closes only a
    // partly filled line, so a full last line does not get a second one.
    if (lineBreaks && column == 76) {
      out += "\r\n";
      column = 0;
    }
  }
  if (lineBreaks && column > 0) out += "\r\n";
  return out;
}

// Text mode passes CR and LF through as line ends; binary mode encodes them as =0D and =0A, so the
// only breaks in the output are soft ones. The current line is held back in line until it ends or
// must be broken.
std::string QpEncode(std::string_view in, bool binary) {
  std::string out;
  std::string line;
  // Breaks after the last blank, carrying the unfinished word to the next line. Without a blank,
  // or with one only at the very end, the whole line goes out.
  auto flushSoft = [&] {
    size_t blank = line.find_last_of(' ');
    if (blank != std::string::npos && blank + 1 < line.size()) {
      out += line.substr(0, blank + 1);
      out += "=\r\n";
      line.erase(0, blank + 1);
    } else {
      out += line;
      out += "=\r\n";
      line.clear();
    }
  };
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool atLineEnd = i + 1 == in.size() || in[i + 1] == '\r';
    if (!binary && (c == '\r' || c == '\n')) {
      out += line;
      line.clear();
      out += static_cast<char>(c);
      continue;
    }
    // A blank or tab before a CR or at the end of the input is encoded, since transport may strip
    // trailing white space.
    bool plain = (c >= '!' && c <= '~' && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    // A line holding only "." ends the message in SMTP, so that dot is written as =2E.
    if (c == '.' && line.empty() && atLineEnd) plain = false;
    std::string token =
        plain ? std::string(1, static_cast<char>(c)) : std::string{'=', kHex[c >> 4], kHex[c & 15]};
    // 75 leaves room for the '=' of a soft break within the 76 characters quoted-printable allows.
    // The token is added whole, so an =XX is never split.
    if (line.size() + token.size() > 75) flushSoft();
    line += token;
  }
  out += line;
  return out;
}

// Field decoding: encoded words decoded, white space between two of them dropped.
std::string DecodeWords(std::string_view value, std::string* firstCharset) {
  std::string out;
  bool afterWord = false;
  size_t i = 0;
  while (i < value.size()) {
    size_t start = value.find("=?", i);
    std::string_view plain =
        value.substr(i, start == std::string_view::npos ? value.npos : start - i);
    bool allWhite = std::all_of(plain.begin(), plain.end(), [](char c) {
      return mime::IsWhite(static_cast<unsigned char>(c));
    });
    if (start == std::string_view::npos) {
      out += plain;
      break;
    }
    // The charset to the next '?', then the letter and its '?', then the text to "?=".
    size_t q1 = value.find('?', start + 2);
    // The bound on q1 + 2 is tested before the characters are read, and it also keeps textStart
    // within the value for the substr below.
    bool wellFormed = q1 != std::string_view::npos && q1 + 2 < value.size() &&
                      value[q1 + 2] == '?' &&
                      std::string_view("bBqQ").find(value[q1 + 1]) != std::string_view::npos;
    // Only the "=?" is copied and scanning resumes right behind it, so a real encoded word later
    // in the value is still found.
    if (!wellFormed) {
      out += plain;
      out += "=?";
      afterWord = false;
      i = start + 2;
      continue;
    }
    // White space is dropped only between two words: "=?utf-8?B?TWFu?= =?utf-8?B?TWFu?=" gives
    // "ManMan", while a blank before ordinary text stays.
    if (!(afterWord && allWhite)) out += plain;
    std::string_view charset = value.substr(start + 2, q1 - start - 2);
    char letter = value[q1 + 1];
    size_t textStart = q1 + 3;
    // The search starts at the text, not at q1: in "=?iso-8859-1?Q?=E9?=" the '?' before the text
    // and its first '=' would otherwise pass for the end mark. Without an end mark the rest of the
    // value is the text.
    size_t end = value.find("?=", textStart);
    std::string_view text =
        value.substr(textStart, end == value.npos ? value.npos : end - textStart);
    if (firstCharset != nullptr && firstCharset->empty()) *firstCharset = charset;
    // Neither decoder writes more bytes than it reads, so the text's size is enough.
    std::string decoded(text.size() + 4, '\0');
    int n = (letter == 'b' || letter == 'B')
                ? Base64Decode(text.data(), static_cast<int>(text.size()), decoded.data(),
                               static_cast<int>(decoded.size()))
                : QpDecode(text.data(), static_cast<int>(text.size()), decoded.data(),
                           static_cast<int>(decoded.size()));
    out.append(decoded.data(), static_cast<size_t>(n));
    afterWord = true;
    i = end == value.npos ? value.size() : end + 2;
  }
  return out;
}

// One run of text as encoded words of charset, each within 68 characters minus the
// charset's length, separated by a blank.
std::string EncodeWords(std::string_view word, const std::string& charset, char letter) {
  size_t eightBit = static_cast<size_t>(std::count_if(
      word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  if (letter == 0) {
    size_t b64 = (word.size() + 2) / 3 * 4;
    // Letter 0 means choose. Base64 is taken when it is shorter than the estimated Q form and more
    // than one byte in five is 8-bit. Four 8-bit bytes: 8 < 12 and 4 < 20, so B; four bytes with
    // one 8-bit: 8 < 6 fails, so Q.
    letter = (b64 < word.size() + 2 * eightBit && word.size() < 5 * eightBit) ? 'B' : 'Q';
  }
  // "=?", "?X?" and "?=" around the text.
  size_t room = charset.size() + 7 + 8 < 68 ? 68 - charset.size() - 7 : 8;
  std::vector<std::string> texts(1);
  if (letter == 'B') {
    // Whole groups only, so each word decodes by itself: room 56 gives 42 bytes, room 51 gives 36
    // bytes in 48 characters.
    size_t chunk = room / 4 * 3;
    for (size_t i = 0; i < word.size(); i += chunk) {
      if (!texts.back().empty()) texts.emplace_back();
      texts.back() = Base64Encode(word.substr(i, chunk), false);
    }
  } else {
    for (char ch : word) {
      unsigned char c = static_cast<unsigned char>(ch);
      std::string token = (c > ' ' && c < 127 && c != '=' && c != '?' && c != '_')
                              ? std::string(1, ch)
                              : std::string{'=', kHex[c >> 4], kHex[c & 15]};
      // An =XX token moves whole to the next word, as each word is decoded separately.
      if (texts.back().size() + token.size() > room) texts.emplace_back();
      texts.back() += token;
    }
  }
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += ' ';
    out += "=?" + charset + "?" + letter + "?" + t + "?=";
  }
  return out;
}

bool HasEightBit(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// Plain copy for coders that change nothing; a negative max is treated as 0. The input is still
// the caller's memory, which must outlive the call.
int MimeCoder::Encode(char* out, int max) const {
  int n = std::min(max, length_);
  if (n > 0) std::memcpy(out, input_, static_cast<size_t>(n));
  return std::max(n, 0);
}

// The qualified call bypasses virtual dispatch, so a derived class that overrides only Encode
// still decodes by plain copy.
int MimeCoder::Decode(char* out, int max) const { return MimeCoder::Encode(out, max); }

// EncodedLength must never be too small: Encode would stop at the buffer's size and the text would
// be cut without notice.
std::string MimeCoder::Encoded() const {
  std::string s(static_cast<size_t>(EncodedLength()), '\0');
  s.resize(static_cast<size_t>(Encode(s.data(), static_cast<int>(s.size()))));
  return s;
}

std::string MimeCoder::Decoded() const {
  std::string s(static_cast<size_t>(DecodedLength()), '\0');
  s.resize(static_cast<size_t>(Decode(s.data(), static_cast<int>(s.size()))));
  return s;
}

int QuotedPrintableCoder::EncodedLength() const {
  // The exact length is known only by encoding, so Encoded() runs the encoder twice.
  return static_cast<int>(QpEncode({input_, static_cast<size_t>(length_)}, binary_).size());
}

int QuotedPrintableCoder::Encode(char* out, int max) const {
  Sink sink{out, max};
  sink.Put(QpEncode({input_, static_cast<size_t>(length_)}, binary_));
  return sink.n;
}

int QuotedPrintableCoder::Decode(char* out, int max) const {
  return QpDecode(input_, length_, out, max);
}

int Base64Coder::EncodedLength() const {
  int groups = (length_ + 2) / 3;
  // An upper bound, not the exact size: 57 bytes make 19 groups, 76 + 4 = 80, while the encoder
  // writes 78.
  return groups * 4 + (lineBreaks_ ? (groups / 19 + 1) * 2 : 0);
}

// The extra 3 covers an incomplete last group: 7 characters carry 5 bytes and the bound is 6.
int Base64Coder::DecodedLength() const { return length_ / 4 * 3 + 3; }

int Base64Coder::Encode(char* out, int max) const {
  Sink sink{out, max};
  sink.Put(Base64Encode({input_, static_cast<size_t>(length_)}, lineBreaks_));
  return sink.n;
}

int Base64Coder::Decode(char* out, int max) const {
  return Base64Decode(input_, length_, out, max);
}

int EncodedWordCoder::EncodedLength() const {
  return static_cast<int>(
      EncodeWords({input_, static_cast<size_t>(length_)}, charset_, letter_).size());
}

int EncodedWordCoder::Encode(char* out, int max) const {
  Sink sink{out, max};
  sink.Put(EncodeWords({input_, static_cast<size_t>(length_)}, charset_, letter_));
  return sink.n;
}

int EncodedWordCoder::Decode(char* out, int max) const {
  // DecodeWords stores a charset only into an empty string; without the clear a second Decode
  // would keep the earlier one.
  found_.clear();
  Sink sink{out, max};
  sink.Put(DecodeWords({input_, static_cast<size_t>(length_)}, &found_));
  return sink.n;
}

int HeaderFieldCoder::EncodedLength() const { return static_cast<int>(EncodeValue().size()); }

int HeaderFieldCoder::Encode(char* out, int max) const {
  Sink sink{out, max};
  sink.Put(EncodeValue());
  return sink.n;
}

int HeaderFieldCoder::Decode(char* out, int max) const {
  // Decoding replaces the charset set by SetCharset. A value without encoded words leaves it
  // empty, and a later encoding then returns its input unchanged until a charset is set again.
  charset_.clear();
  Sink sink{out, max};
  sink.Put(DecodeWords({input_, static_cast<size_t>(length_)}, &charset_));
  return sink.n;
}

// Quoted strings, comments and angle-bracket addresses stay whole; the kind's delimiters end
// a phrase; a phrase that holds 8-bit bytes becomes encoded words (its blanks inside them).
std::string HeaderFieldCoder::EncodeValue() const {
  std::string_view value(input_, static_cast<size_t>(length_));
  if (charset_.empty() || !HasEightBit(value)) return std::string(value);
  if (kind_ == Kind::kText || kind_ == Kind::kDefault) return EncodeWords(value, charset_, 0);
  std::string_view delimiters = kind_ == Kind::kAddress ? ",:" : ";";
  std::string out;
  std::string phrase;
  // The blanks around a phrase stay outside its encoded words. In iso-8859-1, "José <a@b>" becomes
  // "=?iso-8859-1?Q?Jos=E9?= <a@b>".
  auto flush = [&] {
    size_t first = phrase.find_first_not_of(" \t");
    size_t last = phrase.find_last_not_of(" \t");
    // The test for an all-blank phrase must come first, as substr(npos) would throw.
    if (first == std::string::npos || !HasEightBit(phrase)) {
      out += phrase;
    } else {
      out += phrase.substr(0, first);
      out += EncodeWords(std::string_view(phrase).substr(first, last - first + 1), charset_, 0);
      out += phrase.substr(last + 1);
    }
    phrase.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    char close = c == '"' ? '"' : c == '(' ? ')' : c == '<' ? '>' : 0;
    if (close != 0) {
      flush();
      size_t end = value.find(close, i + 1);
      // An unclosed quote, comment or bracket runs to the end of the value.
      end = end == value.npos ? value.size() - 1 : end;
      out += value.substr(i, end - i + 1);
      i = end;
    } else if (delimiters.find(c) != std::string_view::npos) {
      flush();
      out += c;
    } else {
      phrase += c;
    }
  }
  flush();
  return out;
}

namespace {

template <typename Factory>
struct Registry {
  std::vector<std::pair<std::string, Factory>> entries;
  void Set(std::string_view name, Factory factory) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return EqualNoCase(e.first, name); });
    // Erasing before appending keeps one entry per name, so Find has no duplicates to choose
    // between. No lock is taken, so registration must be over before other threads look names up.
    if (it != entries.end()) entries.erase(it);
    if (factory != nullptr) entries.emplace_back(std::string(name), factory);
  }
  Factory Find(std::string_view name) const {
    for (const auto& e : entries)
      if (EqualNoCase(e.first, name)) return e.second;
    return nullptr;
  }
};

// A function-local static is built on first use, so static initializers in other units can
// register too.
Registry<TransferCoderFactory>& TransferCoders() {
  static Registry<TransferCoderFactory> registry;
  return registry;
}
Registry<FieldCoderFactory>& FieldCoders() {
  static Registry<FieldCoderFactory> registry;
  return registry;
}
Registry<PartFactory>& PartFactories() {
  static Registry<PartFactory> registry;
  return registry;
}

// The registries hold the defaults before anyone asks, so a lookup never depends on
// whether start-up ran first.
struct Defaults {
  Defaults() { RegisterMimeCoders(); }
};
// The static's constructor runs once, on the first call, even with several threads arriving
// together.
void EnsureDefaults() { static Defaults defaults; }

}  // namespace

void RegisterTransferCoder(std::string_view encoding, TransferCoderFactory factory) {
  // The defaults must go in before the caller's factory; loaded later, they would replace it.
  EnsureDefaults();
  TransferCoders().Set(encoding, factory);
}
void RegisterFieldCoder(std::string_view field, FieldCoderFactory factory) {
  EnsureDefaults();
  FieldCoders().Set(field, factory);
}
void RegisterPartFactory(std::string_view mediaType, PartFactory factory) {
  EnsureDefaults();
  PartFactories().Set(mediaType, factory);
}

// Writes to the registries directly, since the Register functions call EnsureDefaults, which would
// re-enter the static it is still constructing. Calling this again puts the default factories back
// over replacements registered under the same names.
void RegisterMimeCoders() {
  TransferCoders().Set("quoted-printable",
                       [] { return std::unique_ptr<MimeCoder>(new QuotedPrintableCoder(false)); });
  TransferCoders().Set("base64", [] { return std::unique_ptr<MimeCoder>(new Base64Coder(true)); });
  auto text = [] { return std::make_unique<HeaderFieldCoder>(HeaderFieldCoder::Kind::kText); };
  auto address = [] {
    return std::make_unique<HeaderFieldCoder>(HeaderFieldCoder::Kind::kAddress);
  };
  auto parameter = [] {
    return std::make_unique<HeaderFieldCoder>(HeaderFieldCoder::Kind::kParameter);
  };
  for (const char* name : {"Subject", "Comments", "Content-Description"})
    FieldCoders().Set(name, text);
  for (const char* name : {"From", "To", "Resent-To", "Cc", "Resent-Cc", "Bcc", "Resent-Bcc",
                           "Reply-To", "Resent-Reply-To"})
    FieldCoders().Set(name, address);
  for (const char* name : {"Content-Type", "Content-Disposition"})
    FieldCoders().Set(name, parameter);
}

std::unique_ptr<MimeCoder> FindTransferCoder(std::string_view encoding) {
  EnsureDefaults();
  // "7bit" has no default entry, so it ends in the pass-through coder unless one is registered.
  TransferCoderFactory f = TransferCoders().Find(encoding.empty() ? "7bit" : encoding);
  return f != nullptr ? f() : std::make_unique<PassThroughCoder>();
}

std::unique_ptr<HeaderFieldCoder> FindFieldCoder(std::string_view field) {
  EnsureDefaults();
  FieldCoderFactory f = FieldCoders().Find(field);
  return f != nullptr ? f() : std::make_unique<HeaderFieldCoder>();
}

std::unique_ptr<CMailPart> CreatePartForType(std::string_view mediaType) {
  EnsureDefaults();
  // RegisterMimeCoders adds no part factories, so a plain CMailPart results until
  // RegisterPartFactory is used. The name is compared whole: an entry for "text" does not match
  // "text/plain".
  PartFactory f = PartFactories().Find(mediaType.empty() ? "text" : mediaType);
  return f != nullptr ? f() : std::make_unique<CMailPart>();
}
