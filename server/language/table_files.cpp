#include "server/language/table_files.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "server/records/event_log.h"
#include "server/records/message_ids.h"

int ReadFileLine(char (&line)[kLineChars + 1], std::FILE* file, long offset, long& consumed) {
  line[0] = '\0';
  consumed = 0;
  if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0) return 0;
  int length = 0;
  bool any = false;
  while (length < kLineChars) {
    const int c = std::fgetc(file);
    if (c == EOF) {
      if (std::ferror(file) != 0) {
        line[length] = '\0';
        LogEvent(MessageText(MessageId::FileReadError) + "\r" + line, -2);
        return 0;
      }
      break;
    }
    ++consumed;
    any = true;
    if (c == '\r') break;
    if (c == '\n') continue;
    line[length++] = c == '\t' || c == 0x1A ? ' ' : static_cast<char>(c);
  }
  line[length] = '\0';
  return any ? 1 : 0;
}

namespace {
constexpr size_t kNumberChars = 63;  // the longest number token
}  // namespace

int ParseNextNumber(std::string_view text, double* value, std::string_view* next) {
  size_t at = 0;
  auto starts = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  while (at < text.size() && !starts(text[at])) ++at;
  if (at >= text.size()) return 0;
  std::string token(1, text[at++]);
  while (at < text.size() && token.size() < kNumberChars &&
         (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) {
    token.push_back(text[at++]);
  }
  if (value != nullptr) *value = std::strtod(token.c_str(), nullptr);
  if (next != nullptr) *next = text.substr(at);
  return 1;
}

int16_t ParseNumberLine(std::string_view line, double (&numbers)[kMostLineNumbers]) {
  int16_t count = 0;
  std::string_view rest = line;
  while (count < kMostLineNumbers && ParseNextNumber(rest, &numbers[count], &rest) == 1) ++count;
  return count;
}

bool IsTxtFileName(std::string_view name) {
  if (name.size() < 5) return false;
  const std::string_view end = name.substr(name.size() - 4);
  return end[0] == '.' && std::tolower(static_cast<unsigned char>(end[1])) == 't' &&
         std::tolower(static_cast<unsigned char>(end[2])) == 'x' &&
         std::tolower(static_cast<unsigned char>(end[3])) == 't';
}
