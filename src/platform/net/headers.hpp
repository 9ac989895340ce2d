#pragma once
// An ordered list of HTTP header fields with case-insensitive lookup.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::platform::net {

bool iequals(std::string_view a, std::string_view b) noexcept;
// `s` without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view s) noexcept;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`, in any case.
  std::optional<std::string> get(std::string_view name) const;
  std::string get_or(std::string_view name, std::string_view fallback) const;
  // Every value of `name`, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Appends a field (repeats allowed).
  void add(std::string name, std::string value);
  // Replaces every field of `name` with one field, in the first one's place.
  void set(std::string name, std::string value);
  // Removes every field of `name`; answers how many.
  std::size_t remove(std::string_view name);

  const std::vector<Field>& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }
  void clear() noexcept { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace quillmoor::platform::net
