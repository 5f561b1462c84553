#pragma once
// A class's driver-wide list of boards (an array of DriverState): a board enters at its
// slot while it lives, and the cycle steps that serve every board walk the list in order up
// to the first empty slot.
#include <cstddef>

template <class Device, size_t N>
bool EnterBoardList(Device* (&list)[N], size_t slot, Device* device) {
  if (slot >= N || list[slot] != nullptr) return false;
  list[slot] = device;
  return true;
}

template <class Device, size_t N>
void LeaveBoardList(Device* (&list)[N], const Device* device) {
  for (Device*& entry : list) {
    if (entry == device) entry = nullptr;
  }
}

// The number of boards before the first empty slot.
template <class Device, size_t N>
size_t ListedBoards(Device* const (&list)[N]) {
  size_t n = 0;
  while (n < N && list[n] != nullptr) ++n;
  return n;
}

template <class Device, size_t N, class Step>
void ForEachListedBoard(Device* const (&list)[N], Step step) {
  for (Device* device : list) {
    if (device == nullptr) return;
    step(*device);
  }
}
