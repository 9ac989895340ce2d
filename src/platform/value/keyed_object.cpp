/*
 * Keeps an ordered JSON object and a hash map from key to position in step. Look-ups take the
 * position from the map and go straight to that element of the underlying vector; the Container::
 * qualifier is needed because the ordered map's own operator[] expects a key. Appending or erasing
 * may invalidate pointers returned by find.
 */
#include "platform/value/keyed_object.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace quillmoor::platform::value {

KeyedObject::KeyedObject(const Json& object) {
  if (!object.is_object()) return;
  for (const auto& [key, member] : object.items()) set(key, member);
}

const Json* KeyedObject::find(const std::string& key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  const auto& members = object_.get_ref<const Json::object_t&>();
  return &members.Container::operator[](it->second).second;
}

Json* KeyedObject::find(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  auto& members = object_.get_ref<Json::object_t&>();
  return &members.Container::operator[](it->second).second;
}

void KeyedObject::set(const std::string& key, Json member) {
  if (Json* found = find(key)) {
    *found = std::move(member);
    return;
  }
  // Appended past the ordered map's own look-up, which would walk it.
  auto& members = object_.get_ref<Json::object_t&>();
  members.Container::emplace_back(key, std::move(member));
  index_.emplace(key, members.size() - 1);
}

bool KeyedObject::erase(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return false;
  // Copied out first, because erasing the index entry invalidates the iterator.
  const std::size_t place = it->second;
  index_.erase(it);
  auto& members = object_.get_ref<Json::object_t&>();
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(place));
  // Later members have moved down by one: erasing b from a, b, c, d changes c from 2 to 1 and d
  // from 3 to 2.
  for (std::size_t i = place; i < members.size(); ++i) index_[members.Container::operator[](i).first] = i;
  return true;
}

}  // namespace quillmoor::platform::value
