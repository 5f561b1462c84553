#pragma once
// Driver memory (a board window or a pool block) mapped into the calling process, as the
// classes hand their windows and buffers to the server.
#include <cstdint>

#include "platform/wdm/mdl.h"

class UserView {
 public:
  UserView() = default;
  ~UserView() { Release(); }
  UserView(const UserView&) = delete;
  UserView& operator=(const UserView&) = delete;

  // Maps the memory (a mapping made before ends first); false when it cannot be mapped.
  bool Map(void* memory, uint32_t bytes);
  // The caller's mapping ends; the descriptor stays for the next Map of the same memory.
  void Unmap();
  void Release();
  uint32_t UserAddress() const { return user_; }

 private:
  wdm::Mdl* mdl_ = nullptr;
  void* memory_ = nullptr;
  uint32_t user_ = 0;
};
