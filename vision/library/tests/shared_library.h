#pragma once
// The shared library as the vision page loads it: dlopen, then each export bound by name.
// Its state is its own, apart from the core the tests link.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace pixora::testing {

class SharedLibrary {
 public:
  SharedLibrary() : handle_(dlopen(PIXORA_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
  ~SharedLibrary() {
    if (handle_) dlclose(handle_);
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  bool Loaded() const { return handle_ != nullptr; }
  template <class Function>
  Function* Bind(const char* name, Function*) const {
    return reinterpret_cast<Function*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

// A picture written as a bitmap file in the temporary folder for LoadBmpImage, removed with
// the object.
class TemporaryBitmap {
 public:
  TemporaryBitmap(const cv::Mat& picture, const std::string& tag)
      : path_(std::filesystem::temp_directory_path() /
              ("pixora_" + tag + "_" + std::to_string(::getpid()) + ".bmp")),
        written_(cv::imwrite(path_.string(), picture)) {}
  ~TemporaryBitmap() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryBitmap(const TemporaryBitmap&) = delete;
  TemporaryBitmap& operator=(const TemporaryBitmap&) = delete;
  bool Written() const { return written_; }
  const char* Path() const { return path_.c_str(); }

 private:
  std::filesystem::path path_;
  bool written_;
};

// The slot as a top-down picture, from a bottom-up buffer.
inline cv::Mat Picture(const uint8_t* buffer, int width, int height) {
  cv::Mat picture(height, width, CV_8U);
  for (int r = 0; r < height; ++r)
    std::copy_n(buffer + (height - 1 - r) * width, width, picture.ptr(r));
  return picture;
}

}  // namespace pixora::testing

// Binds an export of the shared library as name_.
#define PIXORA_BIND(library, name) auto name##_ = (library).Bind(#name, &::name)
