#pragma once
// The hardware resources of a start request (CM_RESOURCE_LIST, flattened): what the host
// assigned to a simulated board. Translated and raw lists are the same here.
#include <cstdint>
#include <vector>

namespace wdm {

enum class ResourceType { Port, Memory, Interrupt };

struct Resource {
  ResourceType type = ResourceType::Port;
  int bar = -1;         // the PCI base address register it came from; -1 for none
  uint64_t start = 0;   // port number or physical address
  uint32_t length = 0;  // ports or bytes
  uint32_t vector = 0;  // interrupt vector (Interrupt)
  uint32_t level = 0;   // interrupt level (Interrupt), as reported; routines run at DEVICE_LEVEL
};

using ResourceList = std::vector<Resource>;

// The first resource of a type (bar -1: any register), or null.
const Resource* FindResource(const ResourceList& list, ResourceType type, int bar = -1);

}  // namespace wdm
