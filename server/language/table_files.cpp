/*
 * Reads lines from table files, picks the numbers out of them and decides which file names and
 * paths are acceptable. The two line readers set the file position and hand a byte source to one
 * shared loop, so both kinds of handle give the same text. They keep no position for the caller,
 * who goes on by adding consumed to the offset. ParseNumberLine walks a line by feeding the
 * remainder from ParseNextNumber back into it.
 */
#include "server/language/table_files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "server/config/server_paths.h"
#include "server/records/event_log.h"
#include "server/records/message_ids.h"

namespace {

// next() gives a byte, EOF at the end, -2 on a read error.
template <typename Next>
int ReadLineFrom(char (&line)[kLineChars + 1], Next next, long& consumed) {
  int length = 0;
  bool any = false;
  // A longer line stops after 127 stored characters; a call at offset plus consumed takes up the
  // rest.
  while (length < kLineChars) {
    const int c = next();
    if (c == -2) {
      line[length] = '\0';
      LogEvent(MessageText(MessageId::FileReadError) + "\r" + line, -2);
      return 0;
    }
    if (c == EOF) break;
    ++consumed;
    // Set for line feeds and the ending carriage return too, so an empty line still answers 1.
    any = true;
    if (c == '\r') break;
    if (c == '\n') continue;
    line[length++] = c == '\t' || c == 0x1A ? ' ' : static_cast<char>(c);
  }
  line[length] = '\0';
  return any ? 1 : 0;
}

}  // namespace

int ReadFileLine(char (&line)[kLineChars + 1], std::FILE* file, long offset, long& consumed) {
  line[0] = '\0';
  consumed = 0;
  if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0) return 0;
  return ReadLineFrom(
      line,
      [file] {
        const int c = std::fgetc(file);
        // fgetc gives EOF both at the end and on a failure; ferror tells them apart.
        return c == EOF && std::ferror(file) != 0 ? -2 : c;
      },
      consumed);
}

int ReadFileLine(char (&line)[kLineChars + 1], int fd, long offset, long& consumed) {
  line[0] = '\0';
  consumed = 0;
  if (fd < 0 || offset < 0 || ::lseek(fd, offset, SEEK_SET) != offset) return 0;
  return ReadLineFrom(
      line,
      [fd] {
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0) return -2;
        return n == 0 ? EOF : static_cast<int>(byte);
      },
      consumed);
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
  // A sign counts only as the first character, so "10-5" gives 10 and then -5.
  while (at < text.size() && token.size() < kNumberChars &&
         (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) {
    token.push_back(text[at++]);
  }
  // strtod stops at a second point: "1.2.3" gives 1.2 and the whole token is passed over. A lone
  // sign gives 0 and still counts as a number.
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

namespace {
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool IsAllowedDataPath(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find_first_of("\\/", start), path.size());
    // Whole components are compared, so a name such as "a..b" passes.
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  const std::string upper = Upper(path);
  auto under = [&upper](const std::string& root) {
    const std::string folder = Upper(root);
    // The path must be longer than the root, so the root itself is refused; an empty root matches
    // nothing.
    return !folder.empty() && upper.size() > folder.size() &&
           upper.compare(0, folder.size(), folder) == 0;
  };
  if (under(Paths().PathUtente)) return true;
  return std::any_of(Paths().DataRoots.begin(), Paths().DataRoots.end(), under);
}
