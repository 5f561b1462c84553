/*
 * Reads one bounded block with pread, which leaves the descriptor's file position alone, and cuts
 * it at the first line end.
 */
#include "server/iso/iso_line_reader.h"

#include <unistd.h>

#include <cstring>

int16_t ReadIsoLineCnc(int fd, int32_t offset, char* text) {
  if (text == nullptr) return 0;
  text[0] = '\0';
  if (fd < 0 || offset < 0) return 0;
  char buffer[kIsoLineMax];
  const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
  // At the end of the file got is 0, giving empty text and 1.
  if (got < 0) return 0;
  size_t length = 0;
  while (length < static_cast<size_t>(got) && buffer[length] != '\r' && buffer[length] != '\n') {
    ++length;
  }
  std::memcpy(text, buffer, length);
  text[length] = '\0';
  return 1;
}

int16_t ReadIsoLineTornio(int fd, int32_t offset, char* text) {
  return ReadIsoLineCnc(fd, offset, text);
}
