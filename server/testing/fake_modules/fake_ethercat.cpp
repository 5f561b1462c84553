// The EtherCAT configuration module (FAKE_ETHERCAT_CONFIG) or execution module as the server
// binds them: each entry appends its call to the module's trace and answers the result the
// test set (the defaults below when unset). The objects handed out are this module's own.
#include <cstdint>
#include <cstring>
#include <string>

#include "modules/ethercat/records/ec_records.h"
#include "server/testing/fake_modules/fake_module_trace.h"

using ethercat::EcDeviceConf;
using ethercat::EcMasterConf;
using fake_modules::Record;

namespace {
// One static record serves both builds: the create entries hand out its address, so deleting frees
// nothing and a later create returns the same object with its earlier contents.
EcDeviceConf g_device;
#ifndef FAKE_ETHERCAT_CONFIG
EcMasterConf g_master;
uint8_t g_inputs[64];
uint8_t g_outputs[64];
#endif
}  // namespace

#ifdef FAKE_ETHERCAT_CONFIG

FAKE_MODULE_EXPORT void ApriConfDLL() { Record("ApriConfDLL", "ApriConfDLL"); }
FAKE_MODULE_EXPORT void ChiudiConfDLL() { Record("ChiudiConfDLL", "ChiudiConfDLL"); }
// The scripted result is inverted here: the default 0 answers 1 for success, and a set value such
// as 1 answers 0. The path goes straight into a std::string, so it must not be null.
FAKE_MODULE_EXPORT int CaricaEcDeviceConf(const char* path) {
  return Record("CaricaEcDeviceConf", std::string("CaricaEcDeviceConf ") + path) == 0 ? 1 : 0;
}
FAKE_MODULE_EXPORT int CreaEcDeviceConf(EcDeviceConf** out) {
  // The pointer is written before the result is known, so a scripted failure still leaves it set.
  if (out != nullptr) *out = &g_device;
  return Record("CreaEcDeviceConf", "CreaEcDeviceConf") == 0 ? 1 : 0;
}
FAKE_MODULE_EXPORT int DeleteEcDeviceConf(EcDeviceConf*) {
  Record("DeleteEcDeviceConf", "DeleteEcDeviceConf");
  return 1;
}

#else

FAKE_MODULE_EXPORT int ApriExecuteDLL() { return Record("ApriExecuteDLL", "ApriExecuteDLL"); }
FAKE_MODULE_EXPORT int ChiudiExecuteDLL() { return Record("ChiudiExecuteDLL", "ChiudiExecuteDLL"); }
FAKE_MODULE_EXPORT int CreaEcDeviceExecute(EcDeviceConf** out) {
  // The master is linked on each create, so the device leads to the same g_master that
  // GetMasterPointerExecute returns.
  g_device.master = &g_master;
  if (out != nullptr) *out = &g_device;
  return Record("CreaEcDeviceExecute", "CreaEcDeviceExecute") == 0 ? 1 : 0;
}
FAKE_MODULE_EXPORT int DeleteEcDeviceExecute(EcDeviceConf*) {
  Record("DeleteEcDeviceExecute", "DeleteEcDeviceExecute");
  return 1;
}
FAKE_MODULE_EXPORT int SetMacAddressEcDeviceExecute(EcDeviceConf*, const uint8_t* mac) {
  // Only the last of the six address bytes is traced, in decimal: one ending in 0x1F adds "31".
  return Record("SetMacAddressEcDeviceExecute",
                "SetMacAddressEcDeviceExecute " + std::to_string(mac[5]));
}
// The test's result 1 stands for the module's -1 (a failed open).
FAKE_MODULE_EXPORT int OpenEcDeviceExecute(EcDeviceConf*) {
  return Record("OpenEcDeviceExecute", "OpenEcDeviceExecute") != 0 ? -1 : 0;
}
FAKE_MODULE_EXPORT EcMasterConf* GetMasterPointerExecute(EcDeviceConf*) {
  return Record("GetMasterPointerExecute", "GetMasterPointerExecute") == 0 ? &g_master : nullptr;
}
FAKE_MODULE_EXPORT int RequestStateMasterExecute(EcMasterConf*, unsigned state) {
  return Record("RequestStateMasterExecute", "RequestStateMasterExecute " + std::to_string(state));
}
FAKE_MODULE_EXPORT int OnTimerEcDeviceExecute(EcDeviceConf*) {
  return Record("OnTimerEcDeviceExecute", "OnTimerEcDeviceExecute");
}
FAKE_MODULE_EXPORT int GetIoStateEcDeviceExecute(EcDeviceConf*) {
  return Record("GetIoStateEcDeviceExecute", "GetIoStateEcDeviceExecute");
}
FAKE_MODULE_EXPORT int StartIoEcDeviceExecute(EcDeviceConf*) {
  return Record("StartIoEcDeviceExecute", "StartIoEcDeviceExecute");
}
FAKE_MODULE_EXPORT int ProcessDataSizeEcDeviceExecute(EcDeviceConf*, int selector) {
  Record("ProcessDataSizeEcDeviceExecute", "ProcessDataSizeEcDeviceExecute");
  // Selector 0 means inputs and every other value means outputs. The sizes come from the arrays
  // themselves, 64 bytes each, so they follow a change there.
  return selector == 0 ? static_cast<int>(sizeof g_inputs) : static_cast<int>(sizeof g_outputs);
}
FAKE_MODULE_EXPORT uint8_t* ProcessDataPtrEcDeviceExecute(EcDeviceConf*, int selector, int offset) {
  Record("ProcessDataPtrEcDeviceExecute", "ProcessDataPtrEcDeviceExecute");
  // The offset counts bytes from the start of the chosen image: selector 0 with offset 10 gives
  // &g_inputs[10].
  return (selector == 0 ? g_inputs : g_outputs) + offset;
}
FAKE_MODULE_EXPORT int InstallEtherCATDriver() {
  Record("InstallEtherCATDriver", "InstallEtherCATDriver");
  return 1;
}
// One adapter, as the packet library names it; the test's result 1 stands for a failed list.
FAKE_MODULE_EXPORT int CaricaNomiAdapter(char* buffer, int* count) {
  // A scripted failure returns before anything is written, so the caller's buffer and count keep
  // their values.
  if (Record("CaricaNomiAdapter", "CaricaNomiAdapter") != 0) return 0;
  // The text is 16 characters once the escapes are read, so the buffer needs at least 17 bytes.
  std::strcpy(buffer, "\\Device\\NPF_eth1");
  *count = 1;
  return 1;
}

#endif
