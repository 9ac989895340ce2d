#pragma once
// `Required<T>`: the type of a record field that has no default. A record
// built without it does not compile (its default constructor is deleted);
// otherwise it reads, writes, compares and converts like the T it holds.
#include <concepts>
#include <type_traits>
#include <utility>

namespace quillmoor::clob_client {

template <class T>
struct Required;

// Class types (text, lists): the value is the base, so every member of T is
// at hand (`args.token_id.size()`, `args.token_id == "1"`).
template <class T>
  requires std::is_class_v<T>
struct Required<T> : T {
  Required() = delete;
  template <class U>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Required>)
  Required(U&& v) : T(std::forward<U>(v)) {}
  Required(const Required&) = default;
  Required(Required&&) = default;
  Required& operator=(const Required&) = default;
  Required& operator=(Required&&) = default;
  using T::operator=;

  T& get() { return *this; }
  const T& get() const { return *this; }
};

// Numbers and booleans: held by value and converted implicitly both ways.
template <class T>
  requires std::is_arithmetic_v<T>
struct Required<T> {
  Required() = delete;
  constexpr Required(T v) : value_(v) {}
  constexpr operator T() const { return value_; }
  constexpr T get() const { return value_; }
  friend constexpr bool operator==(const Required& a, const Required& b) { return a.value_ == b.value_; }
  template <class U>
    requires std::is_arithmetic_v<U>
  friend constexpr bool operator==(const Required& a, U b) {
    return a.value_ == b;
  }

 private:
  T value_;
};

// Enumerations as record fields without a default: held by value and
// converted implicitly both ways, like the numbers above.
template <class T>
requires std::is_enum_v<T>
struct Required<T> {
  Required() = delete;
  constexpr Required(T v) : value_(v) {}
  constexpr operator T() const { return value_; }
  constexpr T get() const { return value_; }
  friend constexpr bool operator==(const Required& a, const Required& b) { return a.value_ == b.value_; }
  friend constexpr bool operator==(const Required& a, T b) { return a.value_ == b; }

 private:
  T value_;
};

}  // namespace quillmoor::clob_client
