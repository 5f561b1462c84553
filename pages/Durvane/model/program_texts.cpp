/*
 * Loads and saves the four texts as consecutive fixed-size blocks. Both directions go through
 * Texts, so an index alone ties a block's place in the file to its field. Reading folds CR LF
 * before it cuts the blocks and writing pads without counting the CRs it adds, so block boundaries
 * agree.
 */
#include "program_texts.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "file_replace.h"

namespace durvane {

namespace {

// The array order is the block order in the file; changing it would put saved texts into the wrong
// fields.
char* Texts(ParametriConversione& p, int i) {
  char* texts[4] = {p.TestoInizioProgramma, p.TestoFineProgramma, p.TestoInizioProfilo,
                    p.TestoFineProfilo};
  return texts[i];
}

const char* Texts(const ParametriConversione& p, int i) {
  return Texts(const_cast<ParametriConversione&>(p), i);
}

static_assert(sizeof(ParametriConversione::TestoInizioProgramma) == kTextBlockSize);

}  // namespace

int ReadProgramTexts(const char* path, ParametriConversione& parameters) {
  for (int i = 0; i < 4; ++i) Texts(parameters, i)[0] = '\0';
  std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) return 0;
  // As the text mode reads it: CR LF becomes LF; a file with LF alone reads the same.
  std::string bytes;
  // A CR is held until the next byte is known: CR LF gives LF alone, CR CR LF gives CR LF.
  bool pendingCr = false;
  for (int c; bytes.size() < 4 * kTextBlockSize && (c = std::fgetc(file)) != EOF;) {
    if (pendingCr && c != '\n') bytes += '\r';
    pendingCr = c == '\r';
    if (!pendingCr) bytes += static_cast<char>(c);
  }
  if (pendingCr && bytes.size() < 4 * kTextBlockSize) bytes += '\r';
  const bool read = !std::ferror(file);
  std::fclose(file);
  for (int i = 0; i < 4; ++i) {
    const size_t start = i * kTextBlockSize;
    if (start >= bytes.size()) break;
    const std::string block = bytes.substr(start, kTextBlockSize);
    // Up to the terminator, at most the field less its own.
    const size_t length = std::min(std::strlen(block.c_str()), kTextBlockSize - 1);
    std::memcpy(Texts(parameters, i), block.data(), length);
    Texts(parameters, i)[length] = '\0';
  }
  return read ? 1 : 0;
}

int WriteProgramTexts(const char* path, const ParametriConversione& parameters) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    const char* text = Texts(parameters, i);
    const void* end = std::memchr(text, '\0', kTextBlockSize);
    if (!end) return 0;
    const size_t length = static_cast<const char*>(end) - text;
    for (size_t k = 0; k < length; ++k) {
      if (text[k] == '\n') bytes += '\r';
      bytes += text[k];
    }
    // The length excludes added CRs: "A\nB" counts 3, so 1021 zeros follow its 4 stored bytes and
    // folding gives 1024 again.
    bytes.append(kTextBlockSize - length, '\0');
  }
  ReplacementFile replacement(path);
  if (replacement.path().empty()) return 0;
  std::FILE* file = std::fopen(replacement.path().c_str(), "wb");
  if (!file) return 0;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  ok = std::fflush(file) == 0 && ok;
  // Left of the && so that the file is closed even after a failed write.
  ok = std::fclose(file) == 0 && ok;
  return ok && replacement.Commit() ? 1 : 0;
}

}  // namespace durvane
