#pragma once
// What the two SERCOS board classes share: the board memory the drives' blocks lie in, its
// view mapped into the opening process, the core's cells and the per-drive service records
// (up to 32; a class serves the first drives() of them), and the steps that do not depend on
// the board's layout.
#include <cstddef>
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"
#include "driver/boards/sercos_drive_records.h"
#include "platform/wdm/mdl.h"

inline constexpr uint32_t kSercosPlcDivider = 20;

class SercosBoardDevice : public BoardFrameDevice {
 public:
  static constexpr int kMostDrives = SercosBoardCells::kDrives;

  SercosBoardCells& Cells() { return cells_; }
  SercosDriveRecord& Record(int i) { return records_[i]; }
  const SercosDriveSequences& Sequences(int i) const { return sequences_[i]; }

 protected:
  // drives: the records the class serves; firstAddress: drive address of record 0.
  SercosBoardDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                    const char* className, int drives, uint16_t firstAddress);

  int DriveCount() const;  // the drives bound, within the class's records

  // The class's entries in DriverState at the unit: its board table and its cells' table.
  template <class Device, size_t N>
  void EnterTables(Device* (&devices)[N], SercosBoardCells* (&cells)[N], Device* self) {
    if (!wdm::NT_SUCCESS(ConstructionStatus()) || Unit() >= N || devices[Unit()] != nullptr) return;
    devices[Unit()] = self;
    cells[Unit()] = &cells_;
  }
  template <class Device, size_t N>
  void LeaveTables(Device* (&devices)[N], SercosBoardCells* (&cells)[N], const Device* self) {
    if (Unit() >= N || devices[Unit()] != self) return;
    devices[Unit()] = nullptr;
    cells[Unit()] = nullptr;
  }
  // Every board of a table, in order up to the first empty slot.
  template <class Device, size_t N, class Step>
  static void ForEachIn(Device* const (&devices)[N], Step step) {
    for (Device* board : devices) {
      if (board == nullptr) return;
      step(*board);
    }
  }

  uint16_t Read16(uint32_t offset) const;
  uint32_t Read32(uint32_t offset) const;  // two words, low first
  void Write16(uint32_t offset, uint16_t value) const;
  void Write32(uint32_t offset, uint32_t value) const;

  // The first bytes of the board memory into the calling process; false when it cannot be.
  bool MapView(uint32_t bytes);
  void ReleaseView();
  uint32_t ViewUser() const { return viewUser_; }

  void ClearCellsAndSequences();
  void ClearDriveRecords();
  void SetDefaultLists();
  void EraseDriveRecords();
  void UpdateDriveStatus();  // from the status words ReadDriveTelegrams kept
  void CopyDriveWriteValues();

  // The codes both classes serve beyond their own: the shared area, the frame's.
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  NTSTATUS HandleBoardWords(wdm::Irp* irp, const Buffers& b, bool write);
  NTSTATUS HandleSlaveParameter(wdm::Irp* irp, const Buffers& b);
  void DeferredBoardWork() override;

  MappedRange memory_;  // the drives' blocks
  SercosBoardCells cells_;
  SercosDriveRecord records_[kMostDrives] = {};
  SercosDriveSequences sequences_[kMostDrives] = {};
  uint16_t telegramStatus_[kMostDrives] = {};  // the drives' status words as last read

 private:
  int drives_;
  uint16_t firstAddress_;
  wdm::Mdl* viewMdl_ = nullptr;
  uint32_t viewUser_ = 0;
};
