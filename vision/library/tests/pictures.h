#pragma once
// The tests' sample pictures (scikit-image's data folder, PIXORA_PICTURES). A missing
// picture skips the test, or fails it where VELOMARCH_REQUIRE_PICTURES is set (CI).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pixora::testing {

inline std::string PicturePath(const std::string& name) {
  return (std::filesystem::path(PIXORA_PICTURES) / name).string();
}

// Use as: PIXORA_NEED_PICTURE(path, "camera.png");
#define PIXORA_NEED_PICTURE(path, name)                                               \
  const std::string path = ::pixora::testing::PicturePath(name);                      \
  if (!std::filesystem::exists(path)) {                                               \
    if (std::getenv("VELOMARCH_REQUIRE_PICTURES")) FAIL() << path << " missing";      \
    GTEST_SKIP() << path << " missing (python3-skimage); set VELOMARCH_PICTURES_DIR"; \
  }

}  // namespace pixora::testing
