#pragma once
// One field-bus tick as the fieldbus benchmark runs it and a test keeps honest:
//   - the exchange area mapped on an aligned buffer, 1024 bytes each way exchanged;
//   - TwinCAT on: process images of 1024 bytes each, input and output updates answering 0;
//   - the CANopen DS module open with one point, its refresh a fake that moves one byte;
//   - the Modbus module active, 32 scaled analog outputs (channels 1-32) and 32 scaled inputs
//     (channels 33-64), its exchange a fake that reads one output word and delivers one
//     input word.
// PlainTick is the reference: the same copies, the same module calls and the same
// conversions in a plain loop, without the tick's rules. No test framework here, so the
// benchmark can use it. One rig at a time; the destructor puts the globals back.
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/win32/exchange_access.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/fieldbus_exchange.h"
#include "server/devicelink/twincat_io.h"
#include "server/records/general_parameters.h"

namespace server_testing {

inline constexpr int kRigScaledPoints = 32;  // each way: 64 points in all
inline constexpr size_t kRigImageBytes = kExchangeHalfBytes;

namespace fieldbus_rig {
inline std::array<uint8_t, kRigImageBytes> twinCatInput{};
inline std::array<uint8_t, kRigImageBytes> twinCatOutput{};
inline uint32_t refreshCalls = 0;
inline uint32_t exchangeCalls = 0;
inline uint16_t outputWordSeen = 0;           // the module's first output word, as it got it
inline uint16_t inputWordDelivered = 0x1230;  // what it delivers on the first input channel

inline int32_t Update(uint16_t) { return 0; }
inline void Refresh(void* input, void* output) {
  ++refreshCalls;
  static_cast<uint8_t*>(input)[kRigImageBytes - 1] =
      static_cast<uint8_t*>(output)[kRigImageBytes - 1];
}
inline int Exchange(void* out, int, void* in, int) {
  ++exchangeCalls;
  const auto* o = static_cast<const uint8_t*>(out);
  auto* i = static_cast<uint8_t*>(in);
  outputWordSeen = static_cast<uint16_t>(o[0] | (o[1] << 8));
  i[2 * kRigScaledPoints] = static_cast<uint8_t>(inputWordDelivered & 0xFF);
  i[2 * kRigScaledPoints + 1] = static_cast<uint8_t>(inputWordDelivered >> 8);
  return 1;
}
}  // namespace fieldbus_rig

class FieldBusBenchRig {
 public:
  FieldBusBenchRig() : saved_(Settings()) {
    GeneralParameters& s = Settings();
    s.NumeroByteReadFieldBus = static_cast<int32_t>(kRigImageBytes);
    s.NumeroByteWriteFieldBus = static_cast<int32_t>(kRigImageBytes);
    s.ModuloTwinCAT = 1;
    s.ModuloCanOpenDS = 1;
    s.ModuloFieldBusTCP_IO = kModuleOpen;
    s.ModuloFieldBusHilscher = 0;
    s.ModuloFieldBusSofting = 0;
    s.ModuloFieldBusCanOpen = 0;
    s.ModuloPellor = 0;
    s.ModuloController = 0;
    s.NumberRetryFieldbus = 0;
    s.EtherCAT = 0;
    std::memset(&area_, 0, sizeof area_);
    ExchangeArea().address = 0x1000;
    ExchangeArea().bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(&area_), sizeof area_);
    TwinCatImages().input = fieldbus_rig::twinCatInput.data();
    TwinCatImages().output = fieldbus_rig::twinCatOutput.data();
    TwinCatIo().InputUpdate = &fieldbus_rig::Update;
    TwinCatIo().OutputUpdate = &fieldbus_rig::Update;
    ResetDriveBuses();
    DriveBusState& canOpen = DriveBusOf(DriveBus::CanOpenDS);
    canOpen.opened = true;
    canOpen.ioPointCount = 1;
    canOpen.api.Refresh = &fieldbus_rig::Refresh;
    OtherModules().ExchangeModbusArea = &fieldbus_rig::Exchange;
    for (int i = 0; i < kRigScaledPoints; ++i) {
      outputs_[i] = Point(i + 1);
      inputs_[i] = Point(kRigScaledPoints + i + 1);
      AnalogOutputTable[i] = &outputs_[i];
      AnalogInputTable[i] = &inputs_[i];
    }
    FieldBusExchangeNeighbours().Pause = [](uint32_t) {};
    ResetFieldBusExchange(0);
    for (size_t i = 0; i < kRigImageBytes; ++i) {
      fieldbus_rig::twinCatInput[i] = static_cast<uint8_t>(i);
      area_.outputs[i] = static_cast<uint8_t>(i * 7);
    }
    area_.outputs[0] = 0x23;  // the first scaled output: 0x0123
    area_.outputs[1] = 0x01;
    fieldbus_rig::refreshCalls = 0;
    fieldbus_rig::exchangeCalls = 0;
  }
  ~FieldBusBenchRig() {
    for (int i = 0; i < kRigScaledPoints; ++i) {
      AnalogOutputTable[i] = nullptr;
      AnalogInputTable[i] = nullptr;
    }
    ResetDriveBuses();
    TwinCatIo().InputUpdate = nullptr;
    TwinCatIo().OutputUpdate = nullptr;
    TwinCatImages() = TwinCatImagesState{};
    ExchangeArea() = ExchangeAreaState{};
    RestoreDefaultFieldBusExchangeHooks();
    Settings() = saved_;
    ResetFieldBusExchange(0);
  }
  FieldBusBenchRig(const FieldBusBenchRig&) = delete;
  FieldBusBenchRig& operator=(const FieldBusBenchRig&) = delete;

  // The multimedia timer's tick.
  void Tick() { FieldBusTimerCallback(); }

  // The same work as a plain loop.
  void PlainTick() {
    TwinCatIo().InputUpdate(kTwinCatIoPort);
    std::memcpy(area_.inputs, fieldbus_rig::twinCatInput.data(), kRigImageBytes);
    std::memcpy(fieldbus_rig::twinCatOutput.data(), area_.outputs, kRigImageBytes);
    TwinCatIo().OutputUpdate(kTwinCatIoPort);
    DriveBusOf(DriveBus::CanOpenDS).api.Refresh(area_.inputs, area_.outputs);
    std::memcpy(plainOutputs_.data(), area_.outputs, kRigImageBytes);
    for (int i = 0; i < kRigScaledPoints; ++i) {
      const size_t at = 2 * static_cast<size_t>(i);
      Put(plainOutputs_.data(), at, ScaleNetworkOutput(Get(plainOutputs_.data(), at)));
    }
    std::memcpy(plainInputs_.data(), area_.inputs, kRigImageBytes);
    for (int i = 0; i < kRigScaledPoints; ++i) {
      Put(plainInputs_.data(), InputOffset(i), plainRaw_[i]);
    }
    OtherModules().ExchangeModbusArea(plainOutputs_.data(), static_cast<int>(kRigImageBytes),
                                      plainInputs_.data(), static_cast<int>(kRigImageBytes));
    std::memcpy(area_.inputs, plainInputs_.data(), kRigImageBytes);
    for (int i = 0; i < kRigScaledPoints; ++i) {
      plainRaw_[i] = Get(plainInputs_.data(), InputOffset(i));
      Put(area_.inputs, InputOffset(i), ScaleNetworkInput(plainRaw_[i]));
    }
  }

  EcatExchangeArea& Area() { return area_; }
  static size_t InputOffset(int i) { return 2 * static_cast<size_t>(kRigScaledPoints + i); }
  static uint16_t Get(const uint8_t* image, size_t at) {
    return static_cast<uint16_t>(image[at] | (image[at + 1] << 8));
  }
  static void Put(uint8_t* image, size_t at, uint16_t value) {
    image[at] = static_cast<uint8_t>(value & 0xFF);
    image[at + 1] = static_cast<uint8_t>(value >> 8);
  }

 private:
  static IoPointDefinition Point(int channel) {
    IoPointDefinition point{};
    point.kindBoard = kNetworkAnalogBoardKind;
    point.normalize = 1;
    point.physicalNumber = channel;
    return point;
  }

  GeneralParameters saved_;
  alignas(8) EcatExchangeArea area_{};
  std::array<IoPointDefinition, kRigScaledPoints> outputs_{};
  std::array<IoPointDefinition, kRigScaledPoints> inputs_{};
  std::array<uint8_t, kRigImageBytes> plainOutputs_{};
  std::array<uint8_t, kRigImageBytes> plainInputs_{};
  std::array<uint16_t, kRigScaledPoints> plainRaw_{};
};

}  // namespace server_testing
