// Dii.so: three simulated digital I/O boards behind the Dii library's four entries, with a
// side API for the tests: their input words set, their output words read. A board's input
// word reads back inverted, as the boards' inputs are active low.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>

#define DII_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kBoards = 3;
constexpr int kDeviceType = 515;
constexpr int kFirstHandle = 100;  // handles are kFirstHandle + board index

struct Board {
  std::atomic<uint32_t> inputs{0};  // as the inputs are: 1 = on
  std::atomic<uint32_t> outputs{0};
  std::atomic<bool> open{false};
  std::atomic<int> opens{0};
};
std::array<Board, kBoards> g_boards;

// A panel file (VELOMARCH_DII_PANEL), for a test outside the process: the three boards'
// input words in hexadecimal, read again at most every 20 ms.
void ReadPanel() {
  static const char* const panel = std::getenv("VELOMARCH_DII_PANEL");
  if (panel == nullptr) return;
  static std::mutex lock;
  static std::chrono::steady_clock::time_point next{};
  std::lock_guard<std::mutex> hold(lock);
  const auto now = std::chrono::steady_clock::now();
  if (now < next) return;
  next = now + std::chrono::milliseconds(20);
  std::ifstream in(panel);
  for (Board& board : g_boards) {
    uint32_t word = 0;
    if (!(in >> std::hex >> word)) break;
    board.inputs = word;
  }
}

Board* BoardOf(int handle) {
  const int index = handle - kFirstHandle;
  if (index < 0 || index >= kBoards || !g_boards[index].open) return nullptr;
  return &g_boards[index];
}

}  // namespace

// (device type 515, board index 0-2, flag): a handle, or -1.
DII_EXPORT int DiiOpenDevice(int type, int index, int) {
  if (type != kDeviceType || index < 0 || index >= kBoards) return -1;
  g_boards[index].open = true;
  ++g_boards[index].opens;
  return kFirstHandle + index;
}
DII_EXPORT int DiiCloseDevice(int handle) {
  Board* board = BoardOf(handle);
  if (board == nullptr) return -1;
  board->open = false;
  return 0;
}
DII_EXPORT int DiiGetDigitalWord(int handle, int, uint32_t* word) {
  ReadPanel();
  Board* board = BoardOf(handle);
  if (board == nullptr || word == nullptr) return -1;
  *word = ~board->inputs.load();
  return 0;
}
DII_EXPORT int DiiSetDigitalWord(int handle, int, uint32_t word) {
  Board* board = BoardOf(handle);
  if (board == nullptr) return -1;
  board->outputs = word;
  return 0;
}

// The tests' side.
DII_EXPORT void DiiSimSetInputs(int index, uint32_t word) {
  if (index >= 0 && index < kBoards) g_boards[index].inputs = word;
}
DII_EXPORT uint32_t DiiSimOutputs(int index) {
  return index >= 0 && index < kBoards ? g_boards[index].outputs.load() : 0;
}
DII_EXPORT int DiiSimIsOpen(int index) {
  return index >= 0 && index < kBoards && g_boards[index].open ? 1 : 0;
}
