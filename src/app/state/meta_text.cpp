// The stored text of meta groups, made of the texts of their values.
#include <string>
#include <string_view>

#include "app/state/internal.hpp"

namespace quillmoor::app::state_internal {

TextParts MetaGroupSnapshot::parts() const {
  TextParts out;
  made.clear();
  if (members.empty()) {
    out.add("{}");
    return out;
  }
  out.add("{");
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    // The member's key and what leads to it, as one small text.
    auto head = std::make_shared<std::string>(i != 0 ? ",\n    " : "\n    ");
    platform::value::append_json_string(*head, m.key, platform::value::DumpOptions::indented(4));
    head->append(": ");
    out.add(std::move(head));
    if (m.items) {
      if (m.items->empty()) {
        out.add("[]");
        continue;
      }
      out.add("[");
      bool first = true;
      for (const auto& item : *m.items) {
        out.add(first ? std::string_view("\n        ") : std::string_view(",\n        "));
        first = false;
        out.add(item);
      }
      out.add("\n    ]");
    } else if (m.whole) {
      out.add(m.whole);
    } else {
      static const Json absent;
      auto text = std::make_shared<const std::string>(state_json_text(m.value ? *m.value : absent, 1));
      out.add(text);
      made.emplace_back(i, std::move(text));
    }
  }
  out.add("\n}");
  return out;
}

}  // namespace quillmoor::app::state_internal
