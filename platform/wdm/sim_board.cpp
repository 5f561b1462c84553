#include "platform/wdm/sim_board.h"

#include "platform/win32/text.h"

namespace wdm {

std::optional<uint64_t> BoardSettings::Find(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

uint64_t BoardSettings::Get(const std::string& key, uint64_t fallback) const {
  return Find(key).value_or(fallback);
}

void BoardModels::Register(const std::string& model, BoardFactory factory) {
  factories_[win32::ToUpperAscii(model)] = std::move(factory);
}

const BoardFactory* BoardModels::Find(const std::string& model) const {
  auto it = factories_.find(win32::ToUpperAscii(model));
  return it == factories_.end() ? nullptr : &it->second;
}

}  // namespace wdm
