/*
 * Reads the [CanOpen] section of one profile file into a CanOpenConfig. Reader fetches the keys as
 * text and gathers the defaults of missing flags, which go back to the file in one update. The
 * board and node entries are then read by their numbered keys, range-checked, and their byte areas
 * fitted to the images. Last, the sizes of the input and output images are worked out from the
 * areas that were kept.
 */
#include "modules/canopen/canopen_config.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/win32/profile_batch.h"
#include "platform/win32/profile_file.h"

namespace quarnel {
namespace {

constexpr const char* kSection = "CanOpen";
// A key holding this text counts as missing, so its fallback applies.
constexpr const char* kUnread = "-999";

struct Reader {
  win32::ProfileFile file;
  // Filled by WrittenBack alone and applied once the flags are read.
  win32::ProfileSectionBatch defaults{kSection, false, {}};

  std::optional<std::string> Text(const std::string& key) const {
    auto text = file.ReadString(kSection, key);
    if (text && *text == kUnread) return std::nullopt;
    return text;
  }
  // Plain decimal: the leading integer, 0 when there is none.
  static int32_t Decimal(const std::string& text) {
    // Clamped before the narrowing: "3000000000" gives 2147483647, not a wrapped negative number.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
  }
  // The fallback is for a missing key only. Text without a number gives 0, which the caller still
  // has to range-check.
  int32_t Value(const std::string& key, int32_t fallback) const {
    auto text = Text(key);
    return text ? Decimal(*text) : fallback;
  }
  int32_t WrittenBack(const std::string& key, int32_t fallback) {
    auto text = Text(key);
    if (text) return Decimal(*text);
    defaults.steps.push_back(win32::ProfileBatchStep{win32::ProfileBatchStep::Action::Write, key,
                                                     std::to_string(fallback)});
    return fallback;
  }
};

// An out-of-range value takes the default rather than the nearest bound: node 200 becomes 1, not
// 128.
int32_t InRange(int32_t v, int32_t low, int32_t high, int32_t otherwise) {
  return v >= low && v <= high ? v : otherwise;
}

// An offset whose area of bytes passes the image is no area.
int32_t Area(int32_t offset, int32_t bytes) {
  // The offset is bounded before the sum, so the sum cannot overflow. With 6 bytes, 1018 is kept
  // and 1020 becomes -1, since it would end at 1026.
  if (offset < 0 || offset > kImageBytes) return kUnset;
  return offset + bytes <= kImageBytes ? offset : kUnset;
}

}  // namespace

int BitTimingIndex(int32_t kbits) {
  static constexpr int32_t kRates[] = {1000, 800, 500, 250, 125, 100, 50, 20, 10};
  for (int i = 0; i < 9; ++i) {
    if (kRates[i] == kbits) return i;
  }
  return -1;
}

CanOpenConfig ReadCanOpenConfig(const std::string& path) {
  Reader r{win32::ProfileFile(path)};
  CanOpenConfig c;
  c.numMaxSegment = r.WrittenBack("NumMaxSegment", 5);
  c.flags.checkStopPosition = r.WrittenBack("FlagCheckStopPosizione", 1);
  c.flags.followingError = r.WrittenBack("FlagFollowingError", 1);
  c.flags.signalFollowingError = r.WrittenBack("FlagSegnalaFollowingError", 0);
  c.flags.signalFault = r.WrittenBack("FlagSegnalaFaultError", 1);
  c.flags.signalFaultHome = r.WrittenBack("FlagSegnalaFaultErrorHome", 1);
  c.flags.checkStopTorque = r.WrittenBack("FlagCheckStopTorque", 1);
  // Without a path or a missing key there is nothing to write, and the file stays untouched.
  if (!r.defaults.steps.empty() && !path.empty()) {
    win32::UpdateProfileSection(path, r.defaults);
  }
  c.numMaxSegment = std::min(c.numMaxSegment, kMaxNodeEntries);

  for (int j = 1; j <= kMaxBoardEntries; ++j) {
    const std::string n = std::to_string(j);
    // Numbering must have no gaps: with names 1 and 3 present, only board 1 is read.
    if (!r.Text("NameMasterBoard_" + n)) break;
    BoardEntry b;
    b.type = r.Value("BoardType_" + n, 1);
    b.number = r.Value("BoardNumber_" + n, 1);
    b.master = r.Value("NameMasterBoard_" + n, 0);
    const int32_t status = r.Value("OffsetStatusMasterBoard_" + n, kUnset);
    b.statusOffset = status > kImageBytes ? kUnset : Area(status, 4);
    b.baud = r.Value("BaudRate_" + n, 0);
    b.sync = r.Value("SyncEnable_" + n, 0);
    c.boards.push_back(b);
  }
  for (int i = 1; i <= c.numMaxSegment; ++i) {
    const std::string n = std::to_string(i);
    // As with the boards, the first missing number ends the list.
    if (!r.Text("Node_" + n)) break;
    NodeEntry e;
    e.node = InRange(r.Value("Node_" + n, 1), 1, 128, 1);
    e.rxPdo = InRange(r.Value("RxPDO_" + n, 1), 0, 32, 1);
    // 0 is a valid PDO number here: the entry then sends nothing.
    e.txPdo = InRange(r.Value("TxPDO_" + n, 1), 0, 32, 1);
    e.rxBytes = InRange(r.Value("RXByte_" + n, 1), 1, 16, 1);
    e.txBytes = InRange(r.Value("TXByte_" + n, 1), 1, 16, 1);
    // The byte count must be settled first, because Area checks the end of the area with it.
    e.rxOffset = Area(r.Value("OffsetRXByte_" + n, kUnset), e.rxBytes);
    e.txOffset = Area(r.Value("OffsetTXByte_" + n, kUnset), e.txBytes);
    e.emergencyOffset = Area(r.Value("OffsetEmergencyBytes_" + n, kUnset), 8);
    e.master = r.Value("MasterBoard_" + n, 1);
    c.nodes.push_back(e);
  }
  // Over all entries, the unset ones counting with offset -1 (so the input is at least 7).
  int32_t in = kUnset + 8, out = kUnset + 1;
  // An empty list gives 0 output and 7 input bytes. An entry with 6 bytes received at offset 16
  // raises the input to 22.
  for (int i = 0; i < kMaxNodeEntries; ++i) {
    const NodeEntry e = i < static_cast<int>(c.nodes.size()) ? c.nodes[i] : NodeEntry{};
    out = std::max(out, e.txOffset + e.txBytes);
    in = std::max({in, e.rxOffset + e.rxBytes, e.emergencyOffset + 8});
  }
  for (int j = 0; j < kMaxBoardEntries; ++j) {
    const BoardEntry b = j < static_cast<int>(c.boards.size()) ? c.boards[j] : BoardEntry{};
    in = std::max(in, b.statusOffset + 4);
  }
  c.inputBytes = in;
  c.outputBytes = out;
  return c;
}

}  // namespace quarnel
