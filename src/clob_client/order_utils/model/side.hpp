#pragma once
// The direction of an exchange order: `Side` as the contract signs it (a
// number in the struct's uint8 `side`) and `SideString` as the service's
// JSON spells it.
#include <cstdint>
#include <type_traits>

#include "clob_client/required.hpp"

namespace quillmoor::clob_client {

// Enumerations as record fields without a default: held by value and
// converted implicitly both ways, like the numbers of required.hpp.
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

namespace quillmoor::clob_client::order_utils::model {

enum class Side : std::uint8_t {
  BUY = 0,
  SELL = 1,
};

// The member's number (what the signed struct carries).
constexpr int to_int(Side side) { return static_cast<int>(side); }
// The member of a number; any number other than 0 and 1 throws
// std::invalid_argument.
Side side_from_int(long long value);

struct SideString {
  static constexpr char BUY[] = "BUY";
  static constexpr char SELL[] = "SELL";
};

}  // namespace quillmoor::clob_client::order_utils::model
