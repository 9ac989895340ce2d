// An index of an ordered JSON object's members by key.
#include "app/state/internal.hpp"

namespace quillmoor::app::state_internal {

namespace {

using Members = std::vector<std::pair<const std::string, Json>>;

// Maps each key of an ordered object to its place in the member vector, so a lookup need not scan.
// find checks the place it gets against the live members and rebuilds the index once when it is
// stale. set asks find first, then overwrites in place or appends and records the new place.
const Members& members_of(const Json& object) {
  return static_cast<const Members&>(object.get_ref<const Json::object_t&>());
}

}  // namespace

void MemberIndex::build(const Json& object) {
  const Members& members = members_of(object);
  positions_.clear();
  positions_.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) positions_.emplace(members[i].first, i);
  built_ = true;
}

const Json* MemberIndex::find(const Json& object, std::string_view key) {
  const Members& members = members_of(object);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A differing size shows that members came or went; an equal size can still hide a moved
    // member, which the key comparison below catches.
    if (!built_ || positions_.size() != members.size()) build(object);
    auto it = positions_.find(key);
    if (it == positions_.end()) return nullptr;
    if (it->second < members.size() && members[it->second].first == key) return &members[it->second].second;
    built_ = false;  // moved by a change that did not drop the index
  }
  return nullptr;
}

Json& MemberIndex::set(Json& object, const std::string& key, Json value) {
  if (Json* present = find(object, key)) {
    *present = std::move(value);
    return *present;
  }
  auto& members = static_cast<Members&>(object.get_ref<Json::object_t&>());
  members.emplace_back(key, std::move(value));
  positions_.emplace(key, members.size() - 1);
  // Points into the member vector, so a later append that reallocates leaves this reference
  // dangling.
  return members.back().second;
}

}  // namespace quillmoor::app::state_internal
