/*
 * Builds a raw-Ethernet or UDP device according to the class id, parses the network description
 * file and has ReadEniDocument set the device up from it. The new device is released on each
 * failure path that follows its construction, and the caller's pointer is written only once
 * everything has succeeded.
 */
#include "modules/ethercat/kolvane/device_factory.h"

#include <memory>
#include <new>

#include "modules/ethercat/kolvane/ec_devices.h"
#include "modules/ethercat/kolvane/eni_reader.h"
#include "modules/ethercat/kolvane/kolvane_ids.h"
#include "modules/ethercat/kolvane/kolvane_messages.h"

namespace kolvane {

int CreateEcDevice(const char* eniPath, const com::Guid& clsid, ecatmaster::IEcDevice** out,
                   ecatmaster::IEcMailboxClient* client, const std::uint8_t mac[6],
                   win32::PacketLibrary* packets) {
  if (!out) return com::ToInt(com::E_POINTER);
  const ecatmaster::TETHERNET_ADDRESS zero{};
  ecatmaster::CEcDevice* device = nullptr;
  if (clsid == CLSID_CEcNpfDevice) {
    // The device starts with an all-zero address; the caller's mac goes to ReadEniDocument
    // instead.
    device = packets ? new CEcNpfDevice(zero, *packets) : new CEcNpfDevice(zero);
  } else if (clsid == CLSID_CEcUdpDevice) {
    device = new CEcUdpDevice(zero);
  } else {
    return com::ToInt(com::E_INVALIDARG);
  }
  std::unique_ptr<com::XmlDocument> document(new (std::nothrow) com::XmlDocument);
  if (!document) {
    ShowMessage("Kolvane",
                "Unable to create Msxml2.DOMDocument.3.0. Please install the MSXML 3.0 Parser.");
    device->Release();
    return com::ToInt(com::E_FAIL);
  }
  const std::uint8_t noMac[6] = {};
  int result = com::ToInt(com::E_FAIL);
  // The result stays E_FAIL when the path is null, the file does not load or the document has no
  // root element. A null mac is passed on as six zero bytes, never as a null pointer.
  if (eniPath && document->LoadFile(eniPath) && !document->DocumentElement().IsNull()) {
    result = ReadEniDocument(*document, *device, client, mac ? mac : noMac);
  }
  if (result != 0) {
    device->Release();
    return result;
  }
  *out = device;
  return 0;
}

}  // namespace kolvane
