#pragma once
// The shared library as the vision page loads it: dlopen, then each export bound by name.
// Its state is its own, apart from the core the tests link.
#include <dlfcn.h>

#include <algorithm>
#include <opencv2/core.hpp>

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
