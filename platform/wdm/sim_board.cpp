/*
 * Keeps the record of which settings were asked for, and the table of board factories. Lookups
 * write to mutable state even though they are const, so UnreadKeys gives a useful answer only
 * after a factory has done its reading.
 */
#include "platform/wdm/sim_board.h"

#include <algorithm>

#include "platform/win32/text.h"

namespace wdm {

std::optional<uint64_t> BoardSettings::Find(const std::string& key) const {
  // Noted before the lookup, so an absent key counts as asked for too, and just once.
  if (std::find(read_.begin(), read_.end(), key) == read_.end()) read_.push_back(key);
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

uint64_t BoardSettings::Get(const std::string& key, uint64_t fallback) const {
  return Find(key).value_or(fallback);
}

void BoardSettings::Problem(std::string text) const { problems_.push_back(std::move(text)); }

std::vector<std::string> BoardSettings::UnreadKeys() const {
  std::vector<std::string> unread;
  for (const auto& [key, value] : values) {
    if (std::find(read_.begin(), read_.end(), key) == read_.end()) unread.push_back(key);
  }
  return unread;
}

void BoardModels::Register(const std::string& model, BoardFactory factory) {
  // Registering a name again, in whatever case, replaces the earlier factory.
  factories_[win32::ToUpperAscii(model)] = std::move(factory);
}

const BoardFactory* BoardModels::Find(const std::string& model) const {
  auto it = factories_.find(win32::ToUpperAscii(model));
  return it == factories_.end() ? nullptr : &it->second;
}

}  // namespace wdm
