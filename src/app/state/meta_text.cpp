// The stored text of meta groups, joined from the texts of their values.
#include <string>
#include <string_view>

#include "app/state/internal.hpp"

namespace quillmoor::app::state_internal {

std::string nested_text(std::string_view text, int level) {
  const std::string brk = "\n" + std::string(static_cast<std::size_t>(4 * level), ' ');
  std::size_t breaks = 0;
  for (char c : text) breaks += c == '\n';
  std::string out;
  out.reserve(text.size() + breaks * (brk.size() - 1));
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
    out.append(text.substr(from, at - from));
    out.append(brk);
    from = at + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::string MetaGroupSnapshot::text() const {
  if (members.empty()) return "{}";
  made.clear();
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    if (i != 0) out += ',';
    out += "\n    ";
    out += state_json_text(Json(m.key));
    out += ": ";
    if (m.items) {
      if (m.items->empty()) {
        out += "[]";
        continue;
      }
      out += '[';
      bool first = true;
      for (const auto& item : *m.items) {
        if (!first) out += ',';
        first = false;
        out += "\n        ";
        out += *item;
      }
      out += "\n    ]";
    } else if (m.whole) {
      out += *m.whole;
    } else {
      auto text = std::make_shared<const std::string>(nested_text(state_json_text(m.value ? *m.value : Json()), 1));
      out += *text;
      made.emplace_back(i, std::move(text));
    }
  }
  out += "\n}";
  return out;
}

}  // namespace quillmoor::app::state_internal
