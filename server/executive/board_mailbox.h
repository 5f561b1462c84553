#pragma once
// The Brodda board's mailbox: the board window the driver mapped into the server (request
// ring at 0x004/0x008/0x00C, answer ring at 0x80C/0x810/0x814, 512 words each, node status
// words at 0x1014 + 4n), frames of 32-bit words addressed to a 64-bit node mask, and the node
// operations of the machine instructions, the reset and the real-time timer.
//
// The rings are shared with the driver, which posts its own node requests on them: every
// transaction holds the lock the driver published with the window's mapping (waiting for it
// at most its time-out), drops the answers it finds at its start (stale: nobody's now), posts,
// and takes answers until its own (same command and node mask) arrives. Waits poll every
// 1 ms; no caller holds ExecutiveLock while one waits.
#include <cstdint>
#include <span>

namespace mailbox {

inline constexpr uint32_t kRequestWrite = 0x004;
inline constexpr uint32_t kRequestRead = 0x008;
inline constexpr uint32_t kRequestRing = 0x00C;
inline constexpr uint32_t kAnswerWrite = 0x80C;
inline constexpr uint32_t kAnswerRead = 0x810;
inline constexpr uint32_t kAnswerRing = 0x814;
inline constexpr uint32_t kNodeStatus = 0x1014;
inline constexpr uint32_t kRingWords = 512;
inline constexpr uint32_t kNodePresent = 0x80000;
inline constexpr uint32_t kCarriedOut = 0x8000;
inline constexpr int32_t kNodeTimeoutMs = 2000;

inline constexpr uint32_t kBaseWrite = 0x20;
inline constexpr uint32_t kBaseFlagged = 0x18;
inline constexpr uint32_t kBaseRead = 0x12;

// One argument: a descriptor and a value ("%i", "%f", "%l", "%d") or a block ("%s", "%r").
struct MailboxArg {
  uint8_t descriptor = 0;
  int64_t integer = 0;
  double real = 0.0;
  const void* block = nullptr;
  uint32_t bytes = 0;
};
inline MailboxArg Int(uint8_t descriptor, int64_t value) { return {descriptor, value}; }
inline MailboxArg Real(uint8_t descriptor, double value) { return {descriptor, 0, value}; }
inline MailboxArg Block(const void* block, uint32_t bytes) { return {0, 0, 0.0, block, bytes}; }

// 0 mapped; -1 when the region request fails (the mailbox stays unmapped). Clears the node
// flags.
int32_t MapBoardMailbox();
bool MailboxMapped();
uint32_t MailboxAddress();
void ForgetBoardMailbox();  // shutdown and tests

// 0, or -10 for a bad format or a frame that does not fit capacity bytes.
int32_t PackMailboxRequest(uint32_t* frame, uint32_t capacityBytes, uint32_t base, uint32_t number,
                           const char* format, std::span<const MailboxArg> args);
// 0 written; -11 when the ring had no room within the time-out (negative: no limit).
int32_t PostMailboxRequest(const uint32_t* frame, uint64_t mask, int32_t timeoutMs,
                           uint32_t* elapsedMs);
uint32_t WriteMailboxRequest(uint64_t mask, const uint32_t* frame);  // words written or 0
// 0 and an answer (words past capacity dropped); -11 after the time-out.
int32_t AwaitMailboxAnswer(uint32_t* frame, uint32_t capacityWords, uint64_t* mask,
                           int32_t timeoutMs, uint32_t* elapsedMs);
int32_t ReadMailboxAnswer(uint64_t* mask, uint32_t* frame, uint32_t capacityWords);  // 0 or -1

// Transactions: 0, -2 not carried out, -10 bad kind or format, -11 time-out.
int32_t WriteMailboxRegister(uint64_t mask, int kind, int index, int subindex, int32_t value,
                             int32_t timeoutMs);
int32_t ReadMailboxRegister32(int node, int kind, int index, int subindex, uint32_t* value,
                              int32_t timeoutMs);
int32_t ReadMailboxRegister64(int node, int kind, int index, int subindex, uint32_t (&value)[2],
                              int32_t timeoutMs);
int32_t SendMailboxCommand(uint64_t mask, int number, bool flag, int32_t timeoutMs,
                           const char* format, std::span<const MailboxArg> args);
uint64_t MailboxMillis();

// Node operations (nothing unless the mailbox is mapped, the board status is 0 and the node's
// status word has bit 0x80000); 2000 ms each; results not passed on.
void ReadNodeRegister(int node, int kind, int index, int subindex, uint32_t* value);
void WriteNodeRegister(int node, int kind, int index, int subindex, int32_t value);
void SetDriveNodeValue(int node, int value, int32_t p1, int32_t p2);
void GetNodeStatus(int node, uint32_t* out);
// The nodes with an event (node 63's register 512) whose register 60 has bit 0x400 get
// command 79.
void PollDriveNodes();

}  // namespace mailbox
