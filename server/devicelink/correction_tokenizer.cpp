/*
 * Turns raw bytes into cleaned lines and takes numbers off them one at a time. Bytes come from a
 * CorrectionInput, CorrectionReader assembles and strips lines, and the free functions then cut
 * markers, keys and values from the front of the caller's string. That string is the shared
 * cursor: each successful cut shortens it, so calls must follow the order of the text. Once the
 * reader has met the end or an error it stays finished.
 */
#include "server/devicelink/correction_tokenizer.h"

#include <algorithm>

#include "server/config/expression_evaluator.h"

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kSubstitute = 26;  // DOS end-of-file byte, read as a blank

bool IsCorrectionBlank(char c) {
  return c == ' ' || c == '\t' || c == kSubstitute || c == kCarriageReturn || c == kLineFeed;
}

bool IsSkippedLine(const std::string& line) { return line.empty() || line.rfind("//", 0) == 0; }

// Evaluates text (at most one line long); 0 when it does not evaluate.
double EvaluateCorrectionText(std::string_view text) {
  // The evaluator gets a NUL-terminated copy because a string_view into the middle of a line has
  // no terminator of its own.
  char buffer[kCorrectionLineChars + 1];
  const size_t length = std::min(text.size(), kCorrectionLineChars);
  std::copy_n(text.data(), length, buffer);
  buffer[length] = '\0';
  double value = 0.0;
  if (EvaluateExpression(nullptr, buffer, value) != ExpressionResult::Ok) return 0.0;
  return value;
}

// With separators "=,", the line "1,2=3" gives 1 and leaves "2=3". Without a separator, end is
// npos, so the whole text is evaluated and the line becomes empty.
double TakeValue(std::string& line, std::string_view separators) {
  const size_t end = line.find_first_of(separators);
  const double value = EvaluateCorrectionText(std::string_view(line).substr(0, end));
  line.erase(0, end == std::string::npos ? std::string::npos : end + 1);
  return value;
}

}  // namespace

CorrectionFileInput::~CorrectionFileInput() {
  if (file_ != nullptr) std::fclose(file_);
}

bool CorrectionFileInput::Open(const std::string& hostPath) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = hostPath.empty() ? nullptr : std::fopen(hostPath.c_str(), "rb");
  return file_ != nullptr;
}

int CorrectionFileInput::NextByte() {
  // An input that was never opened, or failed to open, reads as an empty file, not as a read
  // error.
  if (file_ == nullptr) return kEnd;
  const int c = std::fgetc(file_);
  if (c != EOF) return c;
  return std::ferror(file_) ? kReadError : kEnd;
}

int CorrectionTextInput::NextByte() {
  if (next_ >= text_.size()) return kEnd;
  // The cast keeps byte 255 from turning into -1, which is kEnd.
  return static_cast<unsigned char>(text_[next_++]);
}

bool CorrectionReader::ReadCorrectionLine(std::string& line) {
  line.clear();
  if (atEnd_) return false;
  bool readAny = false;
  for (;;) {
    const int c = input_.NextByte();
    if (c == CorrectionInput::kReadError) {
      readError_ = true;
      readErrorText_ = line;
      line.clear();
      atEnd_ = true;
      return false;
    }
    if (c == CorrectionInput::kEnd) {
      atEnd_ = true;
      return readAny;
    }
    const char ch = static_cast<char>(c);
    // LF is dropped before readAny is set, so the LF of a final CR LF does not produce an extra
    // empty line.
    if (ch == kLineFeed) continue;
    readAny = true;
    if (ch == kCarriageReturn) return true;
    // Past the kept characters the rest of the line is skipped up to its CR.
    if (line.size() < kCorrectionLineChars)
      line.push_back(ch == '\t' || ch == kSubstitute ? ' ' : ch);
  }
}

bool CorrectionReader::NextCorrectionLine(std::string& line) {
  while (ReadCorrectionLine(line)) {
    // Blanks go first, so an indented "//" line is recognised as a comment and a line of blanks as
    // empty.
    StripCorrectionBlanks(line);
    if (!IsSkippedLine(line)) return true;
  }
  line.clear();
  return false;
}

void StripCorrectionBlanks(std::string& line) {
  line.erase(std::remove_if(line.begin(), line.end(), IsCorrectionBlank), line.end());
}

bool FindBlockMarker(std::string& line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string::npos) return false;
  line.erase(0, at + marker.size());
  return true;
}

bool CutAfterText(std::string& line, std::string_view text) {
  const size_t at = line.rfind(text);
  if (at == std::string::npos) return false;
  line.erase(0, at + text.size());
  return true;
}

double ReadCorrectionValue(std::string& line) { return TakeValue(line, "=,"); }

double ReadCorrectionPairValue(std::string& line) { return TakeValue(line, "="); }

std::string CopySubstring(std::string_view text, int start, int count) {
  // "ABCDE" with start 4 and count 10 gives "DE"; a start of 0 or less gives an empty string.
  if (start < 1 || static_cast<size_t>(start) > text.size()) return {};
  const size_t from = static_cast<size_t>(start) - 1;
  const size_t available = text.size() - from;
  const size_t length =
      count < 0 ? available : std::min<size_t>(available, static_cast<size_t>(count));
  return std::string(text.substr(from, length));
}
