#pragma once
// M_LINKDevice: the MECHATROLINK interface board (PCI 10B5:30C1), a PCI bridge and a DSP that
// runs the link's master. The host reaches the DSP's memory through a host port: control
// (+0; 0x10001 host access, 0x30003 run, 0x100 after reset), address (+4), data read (+8),
// data write (+12). Memory range 0 is the bridge (0x4C interrupt control and status, bit 0x20
// the cycle interrupt; 0x50 control, bit 30 software reset), range 2 the host port; the
// third range is claimed and unused.
//
// Boards enter DriverState's M_LINK lists at their unit (0-8); only unit 0 connects an
// interrupt, and its routine serves every listed board around one tick of the core: each
// active axis's feedback words are read until the handshake bits agree before and after,
// then the tick, then the command words go back (a one-shot word only when not 0). The core
// entries and the tick run inside the core mutex, as every other class's do.
//
// DSP program loading: the server sends TI-Tagged texts in pairs (low and high 16 bits of
// every word) through 0x224450 between a reset (0x224458) and a start (0x22445C), or asks the
// driver to read them from C:\QUILO\ (0x224448 kind 2). The scanner states persist from block
// to block until 0x22444C.
//
// Requests beyond the frame (offset at +0, value at +4; reads answer 8 bytes):
//   0x224410/14  DSP-port register     0x224418/1C  bridge register (offset and width
//                must lie inside the range, else 0xC000000D, nothing touched)
//   0x224420/24  DSP word read   0x224440/44  DSP word write (host access on at first use)
//   0x224448     FileRequest: kind 0 a debug-log line (C:\MLINKLOG.TXT, at most 255
//                characters), 1 a file copy (to a new file), 2 the DSP load from files. Every
//                wide string must end inside its field, every path be "\DosDevices\" + a
//                drive letter without "." or ".." components; else 0xC000000D, no file touched
//   0x22444C reset loader   0x224450 load block (texts of at most 1024 bytes, else
//   0xC000000D)   0x224454 configure DSP   0x224458 reset board   0x22445C start DSP
//   0x22485C/60  byte counts, only while a field-bus card is published
// There is no HEC request: 0xC000000D.
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"

enum class MlinkCode : uint32_t {
  ReadPortRegister = 0x224410,
  WritePortRegister = 0x224414,
  ReadBridgeRegister = 0x224418,
  WriteBridgeRegister = 0x22441C,
  ReadDspWord = 0x224420,
  ReadDspWordAgain = 0x224424,
  WriteDspWord = 0x224440,
  WriteDspWordAgain = 0x224444,
  FileRequest = 0x224448,
  ResetLoader = 0x22444C,
  LoadBlock = 0x224450,
  ConfigureDsp = 0x224454,
  ResetBoard = 0x224458,
  StartDsp = 0x22445C,
};

inline constexpr uint16_t kMlinkPlcDivider = 20;
inline constexpr uint32_t kMlinkBridgeInterrupt = 0x4C;
inline constexpr uint32_t kMlinkBridgeControl = 0x50;
inline constexpr uint16_t kMlinkCycleInterrupt = 0x20;
inline constexpr uint16_t kMlinkAcknowledge = 0xA58;
inline constexpr uint32_t kMlinkHostAccess = 0x10001;
inline constexpr uint32_t kMlinkRun = 0x30003;
inline constexpr uint32_t kMlinkAxisStride = 0x100;
inline constexpr uint32_t kMlinkFeedback1 = 0xA0000000;
inline constexpr uint32_t kMlinkCommand = 0xA0000004;
inline constexpr uint32_t kMlinkOneShot = 0xA0000008;
inline constexpr uint32_t kMlinkFeedback2 = 0xA0000010;
inline constexpr uint32_t kMlinkFeedback3 = 0xA0000014;
inline constexpr uint32_t kMlinkHandshake = 0xA0000018;
inline constexpr uint32_t kMlinkCommand2 = 0xA000001C;
inline constexpr uint32_t kMlinkOutputWord = 0x2000;
inline constexpr uint32_t kMlinkInputWord = 0x2010;
inline constexpr uint32_t kMlinkBoardIo = 0xA0000400;
inline constexpr uint32_t kMlinkStartValue = 0xA0000404;
inline constexpr uint32_t kMlinkDataMemory = 0x80000000;
inline constexpr uint32_t kMlinkTextBytes = 1024;
inline constexpr uint32_t kMlinkLoadBlockBytes = 16 + 2 * kMlinkTextBytes;
inline constexpr uint32_t kMlinkFileRequestBytes = 684;
inline constexpr uint32_t kMlinkLogLineMost = 255;
inline constexpr const char* kMlinkLogPath = "\\DosDevices\\C:\\MLINKLOG.TXT";

// Words 4 characters of upper-case hex, most significant first ('A'-'F' give 10-15; any
// character but a digit counts its code less 0x37).
uint16_t ParseHexWord(const char* text);

// One TI-Tagged text's scanner: a load address or a data word when a field completes.
struct TaggedScanner {
  enum Event { kNone, kAddress, kData };
  uint8_t state = 0;  // 0 waits for 'K', 1 collects a field, 3 expects a tag
  char tag = 0;
  uint8_t want = 0;
  uint8_t have = 0;
  char field[8] = {};

  Event Take(char c, uint16_t* value);
};

class M_LINKDevice final : public BoardFrameDevice {
 public:
  M_LINKDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~M_LINKDevice() override;

  MlinkBoardCells& Cells() { return cells_; }

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void FieldBusStep() override;
  void ReleaseBoard() override { ReleaseBoardResources(); }

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  bool OnInterrupt();
  void ReadAxes();
  void WriteAxes();

  void Bridge16(uint32_t offset, uint16_t value) const;
  uint16_t Bridge16(uint32_t offset) const;
  uint32_t Bridge32(uint32_t offset) const;
  void Bridge32(uint32_t offset, uint32_t value) const;
  void Port(uint32_t offset, uint32_t value) const;
  uint32_t Port(uint32_t offset) const;
  void DspWrite(uint32_t value, uint32_t address) const;
  uint32_t DspRead(uint32_t address) const;
  void HostAccessOnce();

  void ConfigureDsp() const;
  void ResetBoard();
  void StartBoard();
  void ResetLoader();
  void ClearCells();
  // One position of both texts; dataMemory: the file path's form (control before every
  // write, data words through the read register).
  void ScanPosition(char low, char high, uint32_t flags, bool dataMemory);

  NTSTATUS HandleRegister(wdm::Irp* irp, const Buffers& b, uint32_t code);
  NTSTATUS HandleDspWord(wdm::Irp* irp, const Buffers& b, bool write);
  NTSTATUS HandleLoadBlock(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleFileRequest(wdm::Irp* irp, const Buffers& b);
  NTSTATUS CopyFile(const uint8_t* request);
  NTSTATUS LoadFromFiles();
  NTSTATUS LoadFilePair(const char* low, const char* high, uint32_t flags, bool dataMemory);
  void AppendDebugLog(const char* line) const;
  void ReleaseBoardResources();

  MappedRange bridge_;
  MappedRange port_;
  MappedRange third_;
  MlinkBoardCells cells_;
  // The loader.
  uint8_t hostAccess_ = 0;
  TaggedScanner lowScanner_;
  TaggedScanner highScanner_;
  uint32_t loadAddress_ = 0;
  uint16_t lowWord_ = 0;
};
