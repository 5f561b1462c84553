/*
 * Linear search in list order; the result points into the caller's list, not to a copy.
 */
#include "platform/wdm/resources.h"

namespace wdm {

const Resource* FindResource(const ResourceList& list, ResourceType type, int bar) {
  for (const Resource& resource : list) {
    if (resource.type == type && (bar < 0 || resource.bar == bar)) return &resource;
  }
  return nullptr;
}

}  // namespace wdm
