#pragma once
// The exchange area that the driver shares with a field-bus module of the server, and the
// access rule both sides keep on its two halves. This header depends on nothing of the
// driver: the server includes it too, so that both parties count the same way.
//
//   offset  0  in-use word: non-zero while the server uses the area
//           4  size of the input half (1024), 8 size of the output half (1024)
//          12  inputs taken, 14 outputs given: set to 1 by the driver after its copy
//          16  input access count, 18 output access count
//          20  inputs (module to core), 1044 outputs (core to module)
//
// A party that wants a half adds one to that half's count and uses the half only when the
// count has become exactly 1; it subtracts one when it is done. The counts are changed with
// atomic read-modify-writes on both sides, so two parties never both see 1, and the copy one
// of them makes is ordered before the other's next grant.
#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kExchangeHalfBytes = 1024;

struct EcatExchangeArea {
  uint16_t inUse;         // non-zero while the server uses the area
  uint16_t reserved;      // 0
  uint32_t inputSize;     // bytes of the input half
  uint32_t outputSize;    // bytes of the output half
  uint16_t inputsTaken;   // 1 once the driver has copied a cycle's inputs
  uint16_t outputsGiven;  // 1 once the driver has copied a cycle's outputs
  int16_t inputAccess;    // access count of the input half
  int16_t outputAccess;   // access count of the output half
  uint8_t inputs[kExchangeHalfBytes];
  uint8_t outputs[kExchangeHalfBytes];
};

static_assert(sizeof(EcatExchangeArea) == 2068);
static_assert(offsetof(EcatExchangeArea, inputSize) == 4);
static_assert(offsetof(EcatExchangeArea, outputSize) == 8);
static_assert(offsetof(EcatExchangeArea, inputsTaken) == 12);
static_assert(offsetof(EcatExchangeArea, outputsGiven) == 14);
static_assert(offsetof(EcatExchangeArea, inputAccess) == 16);
static_assert(offsetof(EcatExchangeArea, outputAccess) == 18);
static_assert(offsetof(EcatExchangeArea, inputs) == 20);
static_assert(offsetof(EcatExchangeArea, outputs) == 1044);

inline constexpr uint32_t kExchangeAreaBytes = sizeof(EcatExchangeArea);

// One party's use of one half: granted when its count became exactly 1; the count goes back
// down when the scope ends, granted or not.
class ExchangeHalfAccess {
 public:
  explicit ExchangeHalfAccess(int16_t& count) : count_(count) {
    granted_ = std::atomic_ref<int16_t>(count_).fetch_add(1) == 0;
  }
  ~ExchangeHalfAccess() { std::atomic_ref<int16_t>(count_).fetch_sub(1); }
  ExchangeHalfAccess(const ExchangeHalfAccess&) = delete;
  ExchangeHalfAccess& operator=(const ExchangeHalfAccess&) = delete;

  bool Granted() const { return granted_; }

 private:
  int16_t& count_;
  bool granted_ = false;
};

// The area's words as the other party may change them meanwhile.
inline uint16_t ExchangeAreaInUse(EcatExchangeArea& area) {
  return std::atomic_ref<uint16_t>(area.inUse).load();
}
inline void SetExchangeWord(uint16_t& word, uint16_t value) {
  std::atomic_ref<uint16_t>(word).store(value);
}
