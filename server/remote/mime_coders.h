#pragma once
// The coders of the mail library: transfer encodings (quoted-printable, base64), RFC 2047
// encoded words and the per-field header coders, with the process-wide registries that
// choose them by encoding name and by field name. Filled at start-up, read afterwards.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mime {

// One byte of flag bits per ASCII code; bytes of 0x80 and above belong to no class.
enum MimeCharClass : uint8_t {
  kControl = 1,
  kWhite = 2,
  kAlnum = 4,
  kPunct = 8,
  kSpecial = 16,
  kHexDigit = 32,  // upper case only
};
uint8_t CharClass(unsigned char c);
inline bool IsWhite(unsigned char c) { return (CharClass(c) & kWhite) != 0; }
// A byte of 0x80 or above, or a printable character that is not special.
bool IsTokenChar(unsigned char c);

}  // namespace mime

class MimeCoder {
 public:
  virtual ~MimeCoder() = default;
  void SetInput(const char* data, int length) {
    input_ = data;
    length_ = length < 0 ? 0 : length;
  }
  // Upper bounds of the output of each direction.
  virtual int EncodedLength() const { return length_; }
  virtual int DecodedLength() const { return length_; }
  // Each writes at most max bytes and returns the count written.
  virtual int Encode(char* out, int max) const;
  virtual int Decode(char* out, int max) const;

  std::string Encoded() const;
  std::string Decoded() const;

 protected:
  const char* input_ = "";
  int length_ = 0;
};

class PassThroughCoder : public MimeCoder {};

class QuotedPrintableCoder : public MimeCoder {
 public:
  explicit QuotedPrintableCoder(bool binary = false) : binary_(binary) {}
  int EncodedLength() const override;
  int Encode(char* out, int max) const override;
  int Decode(char* out, int max) const override;

 private:
  bool binary_;
};

class Base64Coder : public MimeCoder {
 public:
  explicit Base64Coder(bool lineBreaks = true) : lineBreaks_(lineBreaks) {}
  int EncodedLength() const override;
  int DecodedLength() const override;
  int Encode(char* out, int max) const override;
  int Decode(char* out, int max) const override;

 private:
  bool lineBreaks_;
};

// RFC 2047 words. Decoding takes a whole field value: encoded words decoded, the white space
// between two of them dropped, the first word's charset kept. Encoding makes words of the
// input with the charset and letter given.
class EncodedWordCoder : public MimeCoder {
 public:
  void SetCharset(std::string_view charset) { charset_ = charset; }
  void SetLetter(char letter) { letter_ = letter; }
  const std::string& Charset() const { return charset_; }
  int EncodedLength() const override;
  int Encode(char* out, int max) const override;
  int Decode(char* out, int max) const override;

 private:
  std::string charset_;
  char letter_ = 'Q';
  mutable std::string found_;  // the first encoded word's charset, by the last Decode
  friend class HeaderFieldCoder;
};

// A header field's value: decoded through its encoded words; encoded with words of 8-bit
// bytes turned into encoded words of the charset (none without a charset).
class HeaderFieldCoder : public MimeCoder {
 public:
  enum class Kind { kDefault, kText, kAddress, kParameter };
  explicit HeaderFieldCoder(Kind kind = Kind::kDefault) : kind_(kind) {}
  void SetCharset(std::string_view charset) { charset_ = charset; }
  const std::string& Charset() const { return charset_; }
  int EncodedLength() const override;
  int Encode(char* out, int max) const override;
  int Decode(char* out, int max) const override;

 private:
  std::string EncodeValue() const;
  Kind kind_;
  mutable std::string charset_;
};

class CMailPart;
using TransferCoderFactory = std::unique_ptr<MimeCoder> (*)();
using FieldCoderFactory = std::unique_ptr<HeaderFieldCoder> (*)();
using PartFactory = std::unique_ptr<CMailPart> (*)();

// Registries, names compared without regard to case; a name registered again replaces its
// entry, a null factory removes it.
void RegisterTransferCoder(std::string_view encoding, TransferCoderFactory factory);
void RegisterFieldCoder(std::string_view field, FieldCoderFactory factory);
void RegisterPartFactory(std::string_view mediaType, PartFactory factory);
void RegisterMimeCoders();

// "7bit" for an empty name; a pass-through coder for an unregistered one.
std::unique_ptr<MimeCoder> FindTransferCoder(std::string_view encoding);
// The default field coder for an unregistered name.
std::unique_ptr<HeaderFieldCoder> FindFieldCoder(std::string_view field);
// "text" for an empty type; a plain part for an unregistered one.
std::unique_ptr<CMailPart> CreatePartForType(std::string_view mediaType);
