// Calibration text, as the board's tools write it: "P<number>=<value>" entries, one a line.
//
// 1. Normalise: bytes below "!" or above "z" are dropped; CR, LF and FF become one LF (none
//    at the start, none after another); "#", "*" and ";" comment out the rest of the line;
//    "/" and "\" comment out the rest of the line and swallow the line breaks after it, so
//    the text before joins the next line; letters go to upper case.
// 2. Count the lines holding "=": that many entries are expected.
// 3. Read the entries from the start: a key up to "=", a value up to LF, "," or the end.
//    Any unreadable entry rejects the whole text; lines behind the last expected entry are
//    not looked at.
// 4. Only for an accepted text: clear floats 0-943, write the defaults, store each entry at
//    its float (a later entry wins), then in groups 0-11 P(base+8) and P(base+9) become
//    their difference from P(base+2).
#include "server/devicelink/cavrel_calibration.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "server/config/server_paths.h"
#include "server/devicelink/driver_link.h"
#include "server/records/event_log.h"

namespace {

constexpr size_t kMaxCalibrationField = 512;  // characters of a key or a value

// Calibration table: float indexes.
constexpr int kFirstGroupFloat = 32;  // groups g = 0-11 of 16 floats, base P1000 + 100 g
constexpr int kGroupFloats = 16;
constexpr int kGroups = 12;
constexpr int kFirstBlockFloat = 224;  // groups k = 0-14 of 60 floats, base P3000 + 100 k
constexpr int kBlockFloats = 60;
constexpr int kBlockParameters = 59;  // P(base+0) to P(base+58)
constexpr int kBlocks = 15;

void PutInt32(uint8_t* at, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  at[0] = static_cast<uint8_t>(bits);
  at[1] = static_cast<uint8_t>(bits >> 8);
  at[2] = static_cast<uint8_t>(bits >> 16);
  at[3] = static_cast<uint8_t>(bits >> 24);
}

void PutFloat(CavrelCalibrationBlock& block, int index, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutInt32(block.bytes + 4 * index, static_cast<int32_t>(bits));
}

float GetFloat(const CavrelCalibrationBlock& block, int index) {
  const uint8_t* at = block.bytes + 4 * index;
  const uint32_t bits = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                        static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A double as a float; beyond the float range it goes to the infinity of its sign.
float ToFloat(double value) {
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

// Raw bytes of the configuration file, one at a time.
class ConfigBytes {
 public:
  explicit ConfigBytes(std::FILE* file) : file_(file) {}
  // false once the file has no more bytes.
  bool Next(uint8_t& byte) {
    if (ended_) return false;
    const int c = std::fgetc(file_);
    if (c == EOF) {
      ended_ = true;
      return false;
    }
    byte = static_cast<uint8_t>(c);
    return true;
  }
  bool Ended() const { return ended_; }

 private:
  std::FILE* file_;
  bool ended_ = false;
};

size_t TableAOffset(size_t g, size_t r, size_t c) {
  return kImageTableAOffset + 4 * ((g * kImageRows + r) * kImageColumnsA + c);
}
size_t TableBOffset(size_t g, size_t r, size_t c) {
  return kImageTableBOffset + 4 * ((g * kImageRows + r) * kImageColumnsB + c);
}

// The h7 names: each read to its NUL, the first 39 characters kept in its slot.
void ReadConfigNames(ConfigBytes& bytes, unsigned count, uint8_t* image) {
  for (unsigned n = 0; n < count; ++n) {
    uint8_t* slot = n < kImageNameSlots ? image + n * kImageNameBytes : nullptr;
    size_t length = 0;
    uint8_t byte;
    while (bytes.Next(byte) && byte != 0) {
      if (slot != nullptr && length + 1 < kImageNameBytes) slot[length++] = byte;
    }
    if (slot != nullptr) slot[length] = 0;
    if (bytes.Ended()) return;
  }
}

void ReadConfigTableA(ConfigBytes& bytes, const unsigned (&h)[kImageHeaderValues], uint8_t* image) {
  for (unsigned g = 0; g < h[4]; ++g) {
    for (unsigned r = 0; r < h[5]; ++r) {
      for (unsigned c = 0; c < h[6]; ++c) {
        uint8_t byte;
        if (!bytes.Next(byte)) return;
        if (g < kImageGroups && r < kImageRows && c < kImageColumnsA) {
          PutInt32(image + TableAOffset(g, r, c), static_cast<int8_t>(byte) - 1);
        }
      }
    }
  }
}

void ReadConfigTableB(ConfigBytes& bytes, const unsigned (&h)[kImageHeaderValues], uint8_t* image) {
  for (unsigned g = 0; g < h[4]; ++g) {
    for (unsigned r = 0; r < h[5]; ++r) {
      for (unsigned c = 0; c < kImageColumnsB; ++c) {
        uint8_t word[4];
        for (uint8_t& byte : word) {
          if (!bytes.Next(byte)) return;
        }
        if (g < kImageGroups && r < kImageRows) {
          std::memcpy(image + TableBOffset(g, r, c), word, sizeof word);  // already little-endian
        }
      }
    }
  }
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool IsEntrySeparator(char c) { return c == '\n' || c == ','; }

// The parameter number of a key: the decimal digits behind its "P"; 0 for any other key.
int KeyParameter(std::string_view key) {
  if (key.empty() || key.front() != 'P') return 0;
  int number = 0;
  const auto [end, error] = std::from_chars(key.data() + 1, key.data() + key.size(), number);
  (void)end;
  return error == std::errc() ? number : 0;
}

// A decimal real at the start of text; what follows the number is ignored, no number is 0.
double LeadingReal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) return 0.0;
  return error == std::errc() ? value : 0.0;
}

void SkipOneLeadingSeparator(std::string_view text, size_t& pos) {
  if (pos < text.size() && (text[pos] == '\n' || text[pos] == ',' || text[pos] == '=')) ++pos;
}

void WriteCalibrationDefaults(CavrelCalibrationBlock& block) {
  std::memset(block.bytes, 0, kCalibrationClearedBytes);
  for (int g = 0; g < kGroups; ++g) PutFloat(block, kFirstGroupFloat + kGroupFloats * g, 1.0f);
  for (int k = 0; k < kBlocks; ++k) PutFloat(block, kFirstBlockFloat + kBlockFloats * k + 8, -1.0f);
}

// In each group, P(base+8) and P(base+9) relative to P(base+2).
void ApplyGroupDifferences(CavrelCalibrationBlock& block) {
  for (int g = 0; g < kGroups; ++g) {
    const int first = kFirstGroupFloat + kGroupFloats * g;
    const float reference = GetFloat(block, first + 1);                  // P(base+2)
    PutFloat(block, first + 7, GetFloat(block, first + 7) - reference);  // P(base+8)
    PutFloat(block, first + 8, GetFloat(block, first + 8) - reference);  // P(base+9)
  }
}

std::string SystemFile(std::string_view name) {
  return HostPathOf(Paths().PathSistema + std::string(name));
}

void DownloadBoard(win32::HANDLE board, std::string_view configName,
                   std::string_view calibrationName) {
  auto block = std::make_unique<CavrelCalibrationBlock>();
  BuildCavrelCalibrationBlock(SystemFile(configName), SystemFile(calibrationName), *block);
  if (board == kNoHandle) return;
  // Start-up only, without DriverLock; a failed call is logged by the link.
  SetupRequest(board, DriverIoControl::InviaConfCalibCavrel, block->bytes, kCavrelBlockBytes,
               nullptr, 0);
}

}  // namespace

int InitBoardConfigImage(uint8_t* image) {
  std::memset(image, 0, kCavrelImageBytes);
  for (size_t at = kImageTableAOffset; at < kImageHeaderOffset; at += 4) PutInt32(image + at, -1);
  return 0;
}

BoardConfigResult ReadBoardConfigFile(const std::string& hostPath, uint8_t* image) {
  InitBoardConfigImage(image);
  std::FILE* file = hostPath.empty() ? nullptr : std::fopen(hostPath.c_str(), "rb");
  if (file == nullptr) return BoardConfigResult::NotOpened;
  ConfigBytes bytes(file);
  unsigned h[kImageHeaderValues] = {};
  size_t headerRead = 0;
  for (; headerRead < kImageHeaderValues; ++headerRead) {
    uint8_t byte;
    if (!bytes.Next(byte)) break;
    h[headerRead] = byte;
  }
  // The counts as stored: bounded by the image, so the board reads only cells that exist.
  const unsigned bounds[kImageHeaderValues] = {
      255, 255, 255, 255, kImageGroups, kImageRows, kImageColumnsA, kImageNameSlots};
  for (size_t i = 0; i < headerRead; ++i) {
    PutInt32(image + kImageHeaderOffset + 4 * i, static_cast<int32_t>(std::min(h[i], bounds[i])));
  }
  if (headerRead == kImageHeaderValues) {
    ReadConfigNames(bytes, h[7], image);
    ReadConfigTableA(bytes, h, image);
    ReadConfigTableB(bytes, h, image);
  }
  std::fclose(file);
  return BoardConfigResult::Read;
}

bool ReadWholeFile(const std::string& hostPath, std::string& text) {
  text.clear();
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

size_t NormaliseCalibrationText(std::string& text) {
  enum class State { Text, Comment, SwallowingComment, SwallowingBreaks };
  State state = State::Text;
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    const char c = text[in];
    const bool lineBreak = IsLineBreak(c);
    if (state == State::Comment) {
      if (!lineBreak) continue;
      state = State::Text;
    } else if (state == State::SwallowingComment) {
      if (lineBreak) state = State::SwallowingBreaks;
      continue;
    } else if (state == State::SwallowingBreaks) {
      if (lineBreak || c < '!' || c > 'z') continue;
      state = State::Text;
    }
    if (lineBreak) {
      if (out > 0 && text[out - 1] != '\n') text[out++] = '\n';
    } else if (c < '!' || c > 'z') {
      continue;
    } else if (c == '#' || c == '*' || c == ';') {
      state = State::Comment;
    } else if (c == '/' || c == '\\') {
      state = State::SwallowingComment;
    } else {
      text[out++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  text.resize(out);
  return out;
}

int CountCalibrationLines(std::string_view text) {
  int lines = 0;
  bool lineHasEquals = false;
  for (char c : text) {
    if (c == '=') lineHasEquals = true;
    if (c == '\n') {
      if (lineHasEquals) ++lines;
      lineHasEquals = false;
    }
  }
  return lineHasEquals ? lines + 1 : lines;
}

bool ParseCalibrationKey(std::string_view text, size_t& pos, int& parameter) {
  SkipOneLeadingSeparator(text, pos);
  const size_t start = pos;
  while (pos < text.size() && text[pos] != '=') {
    if (IsEntrySeparator(text[pos])) return false;
    ++pos;
    if (pos - start > kMaxCalibrationField) return false;
  }
  if (pos >= text.size()) return false;  // the text ended before the "="
  parameter = KeyParameter(text.substr(start, pos - start));
  return true;
}

bool ParseCalibrationValue(std::string_view text, size_t& pos, double& value) {
  SkipOneLeadingSeparator(text, pos);
  const size_t start = pos;
  while (pos < text.size() && !IsEntrySeparator(text[pos])) {
    ++pos;
    if (pos - start > kMaxCalibrationField) return false;
  }
  value = LeadingReal(text.substr(start, pos - start));
  return true;
}

int CalibrationFloatIndex(int p) {
  if (p >= 600 && p <= 615) return p - 600;
  if (p >= 700 && p <= 715) return 16 + (p - 700);
  if (p >= 1000 && p < 1000 + 100 * kGroups) {
    const int g = (p - 1000) / 100;
    const int j = (p - 1000) % 100;
    const int first = kFirstGroupFloat + kGroupFloats * g;
    if (j == 0) return first + 9;
    if (j <= 9) return first + (j - 1);
    if (j <= 15) return first + j;
    return -1;
  }
  if (p >= 3000 && p < 3000 + 100 * kBlocks) {
    const int k = (p - 3000) / 100;
    const int j = (p - 3000) % 100;
    return j < kBlockParameters ? kFirstBlockFloat + kBlockFloats * k + j : -1;
  }
  return -1;
}

CalibrationResult ParseCalibrationText(std::string text, CavrelCalibrationBlock& block) {
  NormaliseCalibrationText(text);
  const int expected = CountCalibrationLines(text);
  std::vector<std::pair<int, double>> entries;
  entries.reserve(static_cast<size_t>(expected));
  size_t pos = 0;
  for (int n = 0; n < expected; ++n) {
    int parameter = 0;
    double value = 0.0;
    if (!ParseCalibrationKey(text, pos, parameter) || !ParseCalibrationValue(text, pos, value)) {
      return CalibrationResult::Rejected;
    }
    entries.emplace_back(parameter, value);
  }
  WriteCalibrationDefaults(block);
  for (const auto& [parameter, value] : entries) {
    const int index = CalibrationFloatIndex(parameter);
    if (index >= 0) PutFloat(block, index, ToFloat(value));
  }
  ApplyGroupDifferences(block);
  return CalibrationResult::Accepted;
}

CalibrationResult ParseCalibrationTable(const std::string& hostPath,
                                        CavrelCalibrationBlock& block) {
  std::string text;
  if (hostPath.empty() || !ReadWholeFile(hostPath, text)) return CalibrationResult::Rejected;
  return ParseCalibrationText(std::move(text), block);
}

void BuildCavrelCalibrationBlock(const std::string& configPath, const std::string& calibrationPath,
                                 CavrelCalibrationBlock& block) {
  std::memset(block.bytes, 0, sizeof block.bytes);
  ReadBoardConfigFile(configPath, block.bytes + kCavrelImageOffset);
  if (ParseCalibrationTable(calibrationPath, block) != CalibrationResult::Accepted) {
    AppendEventLog("Cavrel board: calibration text " + calibrationPath +
                   " missing or rejected, calibration left at zero");
  }
}

void DownloadBoardCalibration(win32::HANDLE board) {
  DownloadBoard(board, kFirstBoardConfigFile, kFirstBoardCalibrationFile);
}

void DownloadSlaveBoardCalibration(win32::HANDLE board) {
  DownloadBoard(board, kSecondBoardConfigFile, kSecondBoardCalibrationFile);
}
