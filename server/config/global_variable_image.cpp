#include "server/config/global_variable_image.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "server/config/global_variables.h"

static_assert(sizeof(GlobalVariables) == kGlobalImageBytes,
              "the image is the array, byte for byte");

int LoadGlobalVariableImage(const std::string& hostPath) {
  if (hostPath.empty()) return 0;
  std::FILE* file = std::fopen(hostPath.c_str(), "rb");
  if (file == nullptr) return 0;
  std::vector<unsigned char> bytes(kGlobalImageBytes);
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t n = std::fread(bytes.data() + got, 1, bytes.size() - got, file);
    if (n == 0) break;
    got += n;
  }
  std::fclose(file);
  const size_t whole = got / sizeof(double);
  std::memcpy(GlobalVariables, bytes.data(), whole * sizeof(double));
  return static_cast<int>(whole);
}
