#pragma once
// The line tokenizer of the axis correction file ("Correz.txt"), shared by the download to
// the driver and the hand-over to the drive modules.
//
// A raw line ends at CR or at 127 characters (the rest of a longer line, up to its CR, is
// skipped); LF is ignored; tab and the byte 26 count as blanks. A clean line is a raw line
// with every blank removed; empty lines and lines that begin with "//" are passed over.
// The value readers take one expression off the front of a clean line and evaluate it with
// the server's evaluator; a value that does not evaluate counts as 0.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Characters kept of one raw line.
constexpr size_t kCorrectionLineChars = 127;

// Where the bytes of the file come from: a file on disk, or a text in a test.
class CorrectionInput {
 public:
  static constexpr int kEnd = -1;        // no more bytes
  static constexpr int kReadError = -2;  // the read failed
  virtual ~CorrectionInput() = default;
  // The next byte (0-255), kEnd or kReadError.
  virtual int NextByte() = 0;
};

// A host file, read as raw bytes.
class CorrectionFileInput final : public CorrectionInput {
 public:
  CorrectionFileInput() = default;
  ~CorrectionFileInput() override;
  CorrectionFileInput(const CorrectionFileInput&) = delete;
  CorrectionFileInput& operator=(const CorrectionFileInput&) = delete;

  bool Open(const std::string& hostPath);  // false when it cannot be opened
  int NextByte() override;

 private:
  std::FILE* file_ = nullptr;
};

// A text held in memory.
class CorrectionTextInput final : public CorrectionInput {
 public:
  explicit CorrectionTextInput(std::string text) : text_(std::move(text)) {}
  int NextByte() override;

 private:
  std::string text_;
  size_t next_ = 0;
};

// Reads lines until the end of the input or its first read error.
class CorrectionReader {
 public:
  explicit CorrectionReader(CorrectionInput& input) : input_(input) {}

  // One raw line into line. false at the end of the input (nothing left to read) and on a
  // read error: the part of the line read before the error is then kept in ReadErrorText
  // and not handed out, and every later call returns false.
  bool ReadCorrectionLine(std::string& line);
  // The next clean line that is neither empty nor a "//" line; false (and AtEnd) when the
  // input has none left.
  bool NextCorrectionLine(std::string& line);

  bool AtEnd() const { return atEnd_; }
  bool HadReadError() const { return readError_; }
  const std::string& ReadErrorText() const { return readErrorText_; }

 private:
  CorrectionInput& input_;
  bool atEnd_ = false;
  bool readError_ = false;
  std::string readErrorText_;
};

// Every blank, tab, CR, LF and byte 26 removed.
void StripCorrectionBlanks(std::string& line);

// Looks for marker in line; when found, line becomes the text after it.
bool FindBlockMarker(std::string& line, std::string_view marker);
// Looks for text in line; when found, line becomes the text after its last occurrence.
bool CutAfterText(std::string& line, std::string_view text);

// Evaluates the text before the first "=" or "," (all of line when it holds neither) and
// removes it and its separator from line. A text that does not evaluate gives 0.
double ReadCorrectionValue(std::string& line);
// The same with "=" as the only separator.
double ReadCorrectionPairValue(std::string& line);

// count characters of text from the 1-based start (count -1: to the end); empty when start
// lies beyond the end, and never past the end.
std::string CopySubstring(std::string_view text, int start, int count);
