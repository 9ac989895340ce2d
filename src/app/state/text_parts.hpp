#pragma once
// A stored file's text as parts written one after the other, so that a text
// made of kept pieces is never joined into one string first. Not for other
// modules.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::app::state_internal {

struct TextParts {
  // The parts in order; each lies in a string of `held` or in static text.
  std::vector<std::string_view> views;
  std::vector<std::shared_ptr<const std::string>> held;

  // One text, held.
  static TextParts whole(std::string text) {
    TextParts p;
    p.add(std::make_shared<const std::string>(std::move(text)));
    return p;
  }
  // Static text (a literal).
  void add(std::string_view static_text) { views.push_back(static_text); }
  void add(std::shared_ptr<const std::string> text) {
    views.emplace_back(*text);
    held.push_back(std::move(text));
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto v : views) n += v.size();
    return n;
  }
  std::string joined() const {
    std::string out;
    out.reserve(size());
    for (auto v : views) out.append(v);
    return out;
  }
};

}  // namespace quillmoor::app::state_internal
