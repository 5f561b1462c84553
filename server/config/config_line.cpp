// Line reader and line classifier of sistema.txt.
//
// Classifying a line, after blanks:
//   ";" or "//"                       ignored (99)
//   [i= | b= | e=]  (prefix dropped)  the element methods' section form
//   "{"  "}"  "/*"  "*/"              marks, whatever follows
//   WORD ( ... )                      header, when WORD is one of the four keywords
//   WORD = value                      key line
// A header or key line that breaks the grammar is ignored (99); a line that begins with
// anything else holds nothing (0), which ends a block being read.
#include "server/config/config_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/win32/text.h"
#include "server/config/expression_evaluator.h"

// ---------------------------------------------------------------------------------------
// ConfigFile

ConfigFile::~ConfigFile() { Close(); }

bool ConfigFile::Open(const std::string& hostPath) {
  Close();
  path_ = hostPath;
  if (hostPath.empty()) return false;
  fd_ = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    Close();  // a folder or a device is no settings file
    return false;
  }
  return true;
}

void ConfigFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  position_ = end_ = 0;
  atEnd_ = false;
  hasUnreadLine_ = false;
  lineEnds_ = lineNumber_ = unreadLineNumber_ = 0;
}

bool ConfigFile::Fill() {
  if (position_ < end_) return true;
  if (fd_ < 0 || atEnd_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got > 0) {
      position_ = 0;
      end_ = static_cast<size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    atEnd_ = true;  // end of file, or an error that ends the reading
    return false;
  }
}

int ConfigFile::GetByte() {
  if (!Fill()) return -1;
  return buffer_[position_++];
}

int ConfigFile::PeekByte() {
  if (!Fill()) return -1;
  return buffer_[position_];
}

void ConfigFile::UnreadLine(const char* line) {
  win32::CopyText(unreadLine_, sizeof unreadLine_, line);
  hasUnreadLine_ = true;
  unreadLineNumber_ = lineNumber_;
}

bool ConfigFile::TakeUnreadLine(char* line) {
  if (!hasUnreadLine_) return false;
  std::memcpy(line, unreadLine_, sizeof unreadLine_);
  hasUnreadLine_ = false;
  lineNumber_ = unreadLineNumber_;
  return true;
}

// ---------------------------------------------------------------------------------------
// ReadConfigLine

namespace {

constexpr int kCarriageReturn = '\r';
constexpr int kLineFeed = '\n';
constexpr int kCtrlZ = 26;

// Takes the LF of a CR LF pair, or the line end that follows a full line.
void SkipLineFeedAfterCarriageReturn(ConfigFile& file) {
  if (file.PeekByte() == kLineFeed) file.GetByte();
}

void SkipLineEndAfterFullLine(ConfigFile& file) {
  const int next = file.PeekByte();
  if (next == kLineFeed) {
    file.GetByte();
    file.CountLineEnd();
  } else if (next == kCarriageReturn) {
    file.GetByte();
    SkipLineFeedAfterCarriageReturn(file);
    file.CountLineEnd();
  }
}

}  // namespace

int16_t ReadConfigLine(char* line, ConfigFile& file) {
  if (file.TakeUnreadLine(line)) return 1;
  file.BeginLine();
  size_t stored = 0;
  for (;;) {
    const int byte = file.GetByte();
    if (byte < 0) {
      line[stored] = '\0';
      return stored > 0 ? 1 : 0;
    }
    if (byte == kCarriageReturn) {
      SkipLineFeedAfterCarriageReturn(file);
      file.CountLineEnd();
      break;
    }
    if (byte == kLineFeed) {
      file.CountLineEnd();
      break;
    }
    line[stored++] = (byte == '\t' || byte == kCtrlZ) ? ' ' : static_cast<char>(byte);
    if (stored == kConfigLineMaxChars) {
      SkipLineEndAfterFullLine(file);
      break;
    }
  }
  line[stored] = '\0';
  return 1;
}

// ---------------------------------------------------------------------------------------
// ClassifyConfigLine

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cursor over the rest of one line.
struct LineCursor {
  const char* p;

  char Peek(size_t ahead = 0) const {
    for (size_t i = 0; i < ahead; ++i) {
      if (p[i] == '\0') return '\0';
    }
    return p[ahead];
  }
  bool AtEnd() const { return *p == '\0'; }
  size_t Remaining() const { return std::strlen(p); }
  void SkipBlanks() {
    while (IsBlank(*p)) ++p;
  }
  bool Take(char c) {
    if (*p != c) return false;
    ++p;
    return true;
  }
};

// Characters an I/O point name may hold beside letters, digits, blanks and "_".
bool IsIoNamePunctuation(char c) {
  static constexpr std::string_view kAllowed = ".!#&*='%$[]<>?-/()@";
  return kAllowed.find(c) != std::string_view::npos;
}

bool IsElementNameChar(char c) { return IsWordChar(c) || c == ' '; }

bool IsIoNameChar(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return IsElementNameChar(c) || IsIoNamePunctuation(c);
}

// A double-quoted, non-empty name whose characters pass allowed; false when malformed.
bool ParseQuotedName(LineCursor& cursor, bool (*allowed)(char), char* out) {
  cursor.SkipBlanks();
  if (!cursor.Take('"')) return false;
  size_t length = 0;
  while (!cursor.AtEnd() && cursor.Peek() != '"') {
    const char c = cursor.Peek();
    if (!allowed(c)) return false;
    out[length++] = c;  // a line holds fewer characters than the field
    ++cursor.p;
  }
  if (!cursor.Take('"') || length == 0) return false;
  out[length] = '\0';
  return true;
}

// Optional digits; false when they exceed 16 bits.
bool ParseOptionalNumber(LineCursor& cursor, int16_t& number) {
  cursor.SkipBlanks();
  int32_t value = 0;
  while (IsDigit(cursor.Peek())) {
    value = value * 10 + (cursor.Peek() - '0');
    if (value > INT16_MAX) return false;
    ++cursor.p;
  }
  number = static_cast<int16_t>(value);
  return true;
}

void SkipOptionalComma(LineCursor& cursor) {
  cursor.SkipBlanks();
  cursor.Take(',');
}

bool TakeClosingParenthesis(LineCursor& cursor) {
  cursor.SkipBlanks();
  return cursor.Take(')');
}

// ( [number] [,] "name" )
bool ParseNamedHeader(LineCursor cursor, ConfigLine& out) {
  cursor.SkipBlanks();
  if (!cursor.Take('(')) return false;
  if (!ParseOptionalNumber(cursor, out.number)) return false;
  SkipOptionalComma(cursor);
  if (!ParseQuotedName(cursor, IsElementNameChar, out.text)) return false;
  return TakeClosingParenthesis(cursor);
}

// ( [n] [,] "abscissa" , [n] [,] "ordinate" )
bool ParseVirtualAxesHeader(LineCursor cursor, ConfigLine& out) {
  cursor.SkipBlanks();
  if (!cursor.Take('(')) return false;
  if (!ParseOptionalNumber(cursor, out.number)) return false;
  SkipOptionalComma(cursor);
  if (!ParseQuotedName(cursor, IsElementNameChar, out.text)) return false;
  cursor.SkipBlanks();
  if (!cursor.Take(',')) return false;
  if (!ParseOptionalNumber(cursor, out.secondNumber)) return false;
  SkipOptionalComma(cursor);
  if (!ParseQuotedName(cursor, IsElementNameChar, out.secondText)) return false;
  return TakeClosingParenthesis(cursor);
}

// The number expression of an I/O header: digits and + - * / up to a blank or "//";
// valid only when it evaluates to 1 .. 32767.
bool ParseIoNumber(LineCursor& cursor, int16_t& number) {
  char expression[kConfigLineBytes];
  size_t length = 0;
  for (;;) {
    const char c = cursor.Peek();
    if (c == '/' && cursor.Peek(1) == '/') break;
    if (!(IsDigit(c) || c == '+' || c == '-' || c == '*' || c == '/')) break;
    expression[length++] = c;
    ++cursor.p;
  }
  expression[length] = '\0';
  double value = 0.0;
  if (EvaluateExpression(nullptr, expression, value) != ExpressionResult::Ok) return false;
  if (!(value >= 1.0 && value < 32768.0)) return false;  // NaN fails too
  number = static_cast<int16_t>(value);                  // toward zero
  return true;
}

// ( number-expression , "name" )
bool ParseIoHeader(LineCursor cursor, ConfigLine& out) {
  cursor.SkipBlanks();
  if (!cursor.Take('(')) return false;
  cursor.SkipBlanks();
  if (!ParseIoNumber(cursor, out.number)) return false;
  cursor.SkipBlanks();
  if (!cursor.Take(',')) return false;
  if (!ParseQuotedName(cursor, IsIoNameChar, out.text)) return false;
  return TakeClosingParenthesis(cursor);
}

// The hexadecimal digits after the single "x" of a value, saturated to 32 bits.
int32_t ReadHexAfterX(const char* text) {
  const char* p = text;
  while (*p != 'x' && *p != 'X') ++p;
  ++p;
  uint64_t value = 0;
  for (; IsHexDigit(*p); ++p) {
    const int digit = IsDigit(*p) ? *p - '0' : (*p | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) {
      value = UINT32_MAX;
      break;
    }
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void ComputeNumericValue(ConfigLine& out) {
  int xCount = 0;
  for (const char* p = out.text; *p != '\0'; ++p) {
    if (*p == 'x' || *p == 'X') ++xCount;
  }
  if (xCount >= 2) return;
  if (xCount == 1) {
    out.integerValue = ReadHexAfterX(out.text);
    return;
  }
  char copy[kConfigLineBytes];
  win32::CopyText(copy, sizeof copy, out.text);  // the evaluator lowers its text in place
  double value = 0.0;
  if (EvaluateExpression(nullptr, copy, value) == ExpressionResult::Ok) {
    out.realValue = value;
    out.integerValue = DoubleToInt32(value);
  }
}

// KEY = value; the cursor stands after the key.
ConfigLineKind ParseKeyLine(LineCursor cursor, ConfigLine& out) {
  cursor.SkipBlanks();
  if (!cursor.Take('=')) return ConfigLineKind::Ignored;
  if (cursor.AtEnd()) return ConfigLineKind::Ignored;
  bool inQuotes = false;
  size_t length = 0;
  for (; !cursor.AtEnd(); ++cursor.p) {
    const char c = cursor.Peek();
    if (c == '/' && cursor.Peek(1) == '/') break;
    if (c == '"') {
      if (inQuotes) {
        out.text[length] = '\0';
        return ConfigLineKind::KeyLine;  // a quoted value has no numeric value
      }
      inQuotes = true;
      continue;
    }
    if (c == ' ' && !inQuotes) {
      if (length == 0) continue;
      break;
    }
    out.text[length++] = c;
  }
  out.text[length] = '\0';
  if (length == 0) return ConfigLineKind::Ignored;
  ComputeNumericValue(out);
  return ConfigLineKind::KeyLine;
}

ConfigLineKind ClassifyWord(LineCursor cursor, ConfigLine& out) {
  size_t length = 0;
  while (IsWordChar(cursor.Peek())) {
    const char c = cursor.Peek();
    out.key[length++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    ++cursor.p;
  }
  out.key[length] = '\0';
  if (length == 0) return ConfigLineKind::None;

  const std::string_view key(out.key, length);
  if (key == "PHYSICAL_AXIS_NAME") {
    return ParseNamedHeader(cursor, out) ? ConfigLineKind::AxisHeader : ConfigLineKind::Ignored;
  }
  if (key == "SPINDLE_NAME") {
    return ParseNamedHeader(cursor, out) ? ConfigLineKind::SpindleHeader : ConfigLineKind::Ignored;
  }
  if (key == "VIRTUAL_AXES_NAME") {
    return ParseVirtualAxesHeader(cursor, out) ? ConfigLineKind::VirtualAxesHeader
                                               : ConfigLineKind::Ignored;
  }
  if (key == "IO_NAME") {
    return ParseIoHeader(cursor, out) ? ConfigLineKind::IoPointHeader : ConfigLineKind::Ignored;
  }
  return ParseKeyLine(cursor, out);
}

// A header that failed part-way leaves no half-filled fields behind.
void ClearValues(ConfigLine& out) {
  out.text[0] = out.secondText[0] = '\0';
  out.number = out.secondNumber = 0;
  out.realValue = 0.0;
  out.integerValue = 0;
}

}  // namespace

int16_t ClassifyConfigLine(const char* line, ConfigLine& configLine) {
  std::memset(&configLine, 0, sizeof configLine);
  if (line == nullptr || line[0] == '\0') return 0;

  // Lines of ReadConfigLine hold at most 127 characters; a longer text from elsewhere is
  // classified by its first 127, so that no field can overflow.
  char bounded[kConfigLineBytes];
  win32::CopyText(bounded, sizeof bounded, line);
  LineCursor cursor{bounded};
  cursor.SkipBlanks();
  if (cursor.Peek() == ';' || (cursor.Peek() == '/' && cursor.Peek(1) == '/')) {
    configLine.kind = ConfigLineKind::Ignored;
    return 1;
  }
  if (cursor.Remaining() >= 3 && cursor.Peek(1) == '=' &&
      (cursor.Peek() == 'i' || cursor.Peek() == 'b' || cursor.Peek() == 'e')) {
    cursor.p += 2;
  }
  if (cursor.Peek() == '{') {
    configLine.kind = ConfigLineKind::BlockOpen;
    return 1;
  }
  if (cursor.Peek() == '}') {
    configLine.kind = ConfigLineKind::BlockClose;
    return 1;
  }
  if (cursor.Peek() == '/' && cursor.Peek(1) == '*') {
    configLine.kind = ConfigLineKind::CommentOpen;
    return 1;
  }
  if (cursor.Peek() == '*' && cursor.Peek(1) == '/') {
    configLine.kind = ConfigLineKind::CommentClose;
    return 1;
  }
  if (cursor.AtEnd()) return 0;

  configLine.kind = ClassifyWord(cursor, configLine);
  if (configLine.kind == ConfigLineKind::None) return 0;
  if (configLine.kind == ConfigLineKind::Ignored) ClearValues(configLine);
  return 1;
}
