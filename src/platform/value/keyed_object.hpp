#pragma once
// An ordered JSON object (its stored and shown form) with a hash index of its
// keys, so that a member is found, replaced or removed by key without walking
// the members. Members keep their order; a replaced value keeps its place, a
// new one goes last.
#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/value/json.hpp"

namespace quillmoor::platform::value {

class KeyedObject {
 public:
  KeyedObject() = default;
  // The members of `object`, in order; anything but an object gives none.
  explicit KeyedObject(const Json& object);

  const Json& json() const { return object_; }
  Json take() && { return std::move(object_); }
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // The member's value, or null when absent.
  const Json* find(const std::string& key) const;
  Json* find(const std::string& key);
  // Replaces the member's value in its place, or appends it.
  void set(const std::string& key, Json value);
  // Whether the member was there.
  bool erase(const std::string& key);

 private:
  Json object_ = Json::object();
  std::unordered_map<std::string, std::size_t> index_;  // key -> place in object_
};

}  // namespace quillmoor::platform::value
