#pragma once
// The record reader and writer. A record is a plain struct with
//   static R from_json(const Json&);   // validates, coerces, throws ValidationError
//   Json to_json() const;              // fields in declaration order
// built on the two helpers below, so that the rules live here once:
//
//   QuillmoorAlert QuillmoorAlert::from_json(const Json& j) {
//     RecordReader r(j, "QuillmoorAlert");
//     QuillmoorAlert a;
//     a.source = r.get<std::string>("source", "webhook");
//     a.source_id = r.optional<std::string>("source_id");
//     a.severity = r.enumeration<AlertSeverity>("severity", SEVERITIES, AlertSeverity::critical);
//     a.outcome = OutcomeSide(r.required<std::string>("outcome"));
//     a.usd_size = r.optional<double>("usd_size");
//     a.metadata = r.get<Map>("metadata", Json::object());
//     r.finish();  // throws one ValidationError naming every failing field
//     return a;
//   }
//
// Rules: a required field that is missing fails; null passes only where the
// field type is std::optional (get<std::optional<T>> / optional<T>); keys that
// match no field are ignored; defaults are taken as given, without checks.
//
// Field types (the template argument) and what they accept:
//   std::string   a JSON string only
//   double        any JSON number (25 reads as 25.0); numeric text ("2.5",
//                 " 1_000 ", "inf") when Coercions::number_from_text
//   std::int64_t  a JSON integer, or a whole double (3.0); integer text ("42")
//   int           when Coercions::number_from_text; int also checks its range
//   bool          true/false; the words of parse_bool_text and the numbers 0
//                 and 1 when Coercions::flag_from_text
//   Json          any JSON value, null included
//   Map           a JSON object (read as Json)
//   std::vector<T>   a JSON array whose items are read as T (errors name the
//                 index); text holding a JSON array when
//                 Coercions::list_from_json_text
//   std::optional<T> null or T
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/value/json.hpp"

namespace quillmoor::platform::value {

// One failing field: its path (field names and list indices as text) and why.
struct FieldError {
  std::vector<std::string> loc;
  std::string message;
};

// A record refused its input. what() reads
// "<Record>: <field>: <message>; <field.0>: <message>"; no input value is
// ever quoted, so secrets cannot leak through it.
class ValidationError : public std::invalid_argument {
 public:
  ValidationError(std::string record, std::vector<FieldError> errors);
  const std::string& record() const { return record_; }
  const std::vector<FieldError>& errors() const { return errors_; }
  // [{"loc": ["field", "0"], "msg": "..."}, ...], for error answers.
  Json detail() const;

 private:
  std::string record_;
  std::vector<FieldError> errors_;
};

struct Coercions {
  bool number_from_text = true;
  bool flag_from_text = true;
  bool list_from_json_text = true;
};

// "1", "true", "t", "yes", "y", "on" → true; "0", "false", "f", "no", "n",
// "off" → false; any letter case, surrounding white space ignored; else none.
std::optional<bool> parse_bool_text(std::string_view text);

// Tag type for a field that holds a JSON object.
struct Map {};

namespace detail {

// Outcome of reading one value: the value, or an error with its sub-path.
template <class V>
struct Read {
  std::optional<V> value;
  std::vector<FieldError> errors;  // loc relative to the value
  static Read fail(std::string msg) {
    Read r;
    FieldError e;
    e.message = std::move(msg);
    r.errors.push_back(std::move(e));
    return r;
  }
  static Read ok(V v) {
    Read r;
    r.value.emplace(std::move(v));
    return r;
  }
};

std::optional<double> read_double(const Json& j, const Coercions& c);
std::optional<std::int64_t> read_int64(const Json& j, const Coercions& c);
std::optional<bool> read_bool(const Json& j, const Coercions& c);
// The array a list field reads: the value itself, or the array parsed from
// text; none for anything else.
std::optional<Json> read_array(const Json& j, const Coercions& c);

}  // namespace detail

template <class T>
struct FieldCodec;

template <>
struct FieldCodec<std::string> {
  using value_type = std::string;
  static detail::Read<std::string> read(const Json& j, const Coercions&) {
    if (!j.is_string()) return detail::Read<std::string>::fail("expected text");
    return detail::Read<std::string>::ok(j.get<std::string>());
  }
};

template <>
struct FieldCodec<double> {
  using value_type = double;
  static detail::Read<double> read(const Json& j, const Coercions& c) {
    auto v = detail::read_double(j, c);
    if (!v) return detail::Read<double>::fail("expected a number");
    return detail::Read<double>::ok(*v);
  }
};

template <>
struct FieldCodec<std::int64_t> {
  using value_type = std::int64_t;
  static detail::Read<std::int64_t> read(const Json& j, const Coercions& c) {
    auto v = detail::read_int64(j, c);
    if (!v) return detail::Read<std::int64_t>::fail("expected a whole number");
    return detail::Read<std::int64_t>::ok(*v);
  }
};

template <>
struct FieldCodec<int> {
  using value_type = int;
  static detail::Read<int> read(const Json& j, const Coercions& c) {
    auto v = detail::read_int64(j, c);
    if (!v) return detail::Read<int>::fail("expected a whole number");
    if (*v < INT32_MIN || *v > INT32_MAX) return detail::Read<int>::fail("whole number out of range");
    return detail::Read<int>::ok(static_cast<int>(*v));
  }
};

template <>
struct FieldCodec<bool> {
  using value_type = bool;
  static detail::Read<bool> read(const Json& j, const Coercions& c) {
    auto v = detail::read_bool(j, c);
    if (!v) return detail::Read<bool>::fail("expected true or false");
    return detail::Read<bool>::ok(*v);
  }
};

template <>
struct FieldCodec<Json> {
  using value_type = Json;
  static detail::Read<Json> read(const Json& j, const Coercions&) { return detail::Read<Json>::ok(j); }
};

template <>
struct FieldCodec<Map> {
  using value_type = Json;
  static detail::Read<Json> read(const Json& j, const Coercions&) {
    if (!j.is_object()) return detail::Read<Json>::fail("expected an object");
    return detail::Read<Json>::ok(j);
  }
};

template <class T>
struct FieldCodec<std::optional<T>> {
  using value_type = std::optional<typename FieldCodec<T>::value_type>;
  static detail::Read<value_type> read(const Json& j, const Coercions& c) {
    if (j.is_null()) return detail::Read<value_type>::ok(value_type{});
    auto inner = FieldCodec<T>::read(j, c);
    detail::Read<value_type> r;
    r.errors = std::move(inner.errors);
    if (inner.value) r.value.emplace(std::move(*inner.value));
    return r;
  }
};

template <class T>
struct FieldCodec<std::vector<T>> {
  using item_type = typename FieldCodec<T>::value_type;
  using value_type = std::vector<item_type>;
  static detail::Read<value_type> read(const Json& j, const Coercions& c) {
    auto arr = detail::read_array(j, c);
    if (!arr) return detail::Read<value_type>::fail("expected a list");
    detail::Read<value_type> r;
    value_type out;
    out.reserve(arr->size());
    std::size_t i = 0;
    for (const auto& item : *arr) {
      auto one = FieldCodec<T>::read(item, c);
      if (one.value) {
        out.push_back(std::move(*one.value));
      } else if (item.is_null()) {
        r.errors.push_back({{std::to_string(i)}, "must not be null"});
      } else {
        for (auto& e : one.errors) {
          e.loc.insert(e.loc.begin(), std::to_string(i));
          r.errors.push_back(std::move(e));
        }
      }
      ++i;
    }
    if (r.errors.empty()) r.value.emplace(std::move(out));
    return r;
  }
};

// Reads one value by the rules of a field type, outside any record: none
// when the value does not fit.
template <class T>
std::optional<typename FieldCodec<T>::value_type> read_as(const Json& j, const Coercions& c = {}) {
  return FieldCodec<T>::read(j, c).value;
}

class RecordReader {
 public:
  // `input` must outlive the reader. A value that is no JSON object is one
  // error for the whole record; the fields then add none of their own.
  RecordReader(const Json& input, std::string record, Coercions coercions = {});

  // A field without default.
  template <class T>
  typename FieldCodec<T>::value_type required(std::string_view field) {
    const Json* v = find(field);
    if (!v) {
      add(field, "field required");
      return {};
    }
    return take<T>(field, *v);
  }

  // A field with a default: missing gives the default; null fails unless T is
  // std::optional.
  template <class T>
  typename FieldCodec<T>::value_type get(std::string_view field, typename FieldCodec<T>::value_type default_value) {
    const Json* v = find(field);
    if (!v) return default_value;
    return take<T>(field, *v);
  }

  // An optional field whose default is none.
  template <class T>
  std::optional<typename FieldCodec<T>::value_type> optional(std::string_view field) {
    return get<std::optional<T>>(field, std::nullopt);
  }

  // A text enumeration: exactly one of the members' values, case included.
  template <class E>
  E enumeration(std::string_view field, std::initializer_list<std::pair<E, std::string_view>> members,
                std::optional<E> default_value = std::nullopt) {
    const Json* v = find(field);
    if (!v) {
      if (default_value) return *default_value;
      add(field, "field required");
      return members.begin()->first;
    }
    if (auto e = match_member<E>(*v, members)) return *e;
    add(field, enum_message(member_names(members)));
    return default_value ? *default_value : members.begin()->first;
  }

  template <class E>
  std::optional<E> optional_enumeration(std::string_view field,
                                        std::initializer_list<std::pair<E, std::string_view>> members) {
    const Json* v = find(field);
    if (!v || v->is_null()) return std::nullopt;
    if (auto e = match_member<E>(*v, members)) return e;
    add(field, enum_message(member_names(members)));
    return std::nullopt;
  }

  // A nested record, read by R::from_json; its errors are reported under
  // this field's name.
  template <class R>
  std::optional<R> record(std::string_view field, bool required = true) {
    const Json* v = find(field);
    if (!v) {
      if (required) add(field, "field required");
      return std::nullopt;
    }
    if (v->is_null()) {
      if (required) add(field, "must not be null");
      return std::nullopt;
    }
    try {
      return R::from_json(*v);
    } catch (const ValidationError& e) {
      for (const auto& fe : e.errors()) {
        FieldError x = fe;
        x.loc.insert(x.loc.begin(), std::string(field));
        errors_.push_back(std::move(x));
      }
      return std::nullopt;
    }
  }

  // Whether the input has the key (null counts as present).
  bool has(std::string_view field) const { return find(field) != nullptr; }
  // The raw value of a key, or nullptr.
  const Json* raw(std::string_view field) const { return find(field); }
  // Records a failure of a rule of the record's own.
  void add(std::string_view field, std::string message);
  bool ok() const { return errors_.empty(); }
  // Throws ValidationError when any field failed.
  void finish();

 private:
  const Json* find(std::string_view field) const;

  template <class T>
  typename FieldCodec<T>::value_type take(std::string_view field, const Json& v) {
    auto r = FieldCodec<T>::read(v, coercions_);
    if (r.value) return std::move(*r.value);
    if (v.is_null()) {
      add(field, "must not be null");
    } else {
      for (auto& e : r.errors) {
        e.loc.insert(e.loc.begin(), std::string(field));
        errors_.push_back(std::move(e));
      }
    }
    return {};
  }

  template <class E>
  static std::optional<E> match_member(const Json& v, std::initializer_list<std::pair<E, std::string_view>> members) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& m : members)
      if (m.second == s) return m.first;
    return std::nullopt;
  }

  template <class E>
  static std::vector<std::string_view> member_names(std::initializer_list<std::pair<E, std::string_view>> members) {
    std::vector<std::string_view> out;
    for (const auto& m : members) out.push_back(m.second);
    return out;
  }

  static std::string enum_message(const std::vector<std::string_view>& names);

  const Json& input_;
  std::string record_;
  Coercions coercions_;
  std::vector<FieldError> errors_;
};

// Builds a record's JSON object in field order. Doubles stay doubles (25 is
// written "25.0"), an empty optional is null, a nested record writes its
// to_json().
class RecordWriter {
 public:
  template <class T>
  RecordWriter& field(std::string_view name, const T& v) {
    out_[std::string(name)] = to_value(v);
    return *this;
  }
  Json take() { return std::move(out_); }

  template <class T>
  static Json to_value(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
      return v;
    } else if constexpr (requires { v.to_json(); }) {
      return v.to_json();
    } else if constexpr (std::is_same_v<T, bool>) {
      return Json(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return Json(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<T>) {
      return Json(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return Json(std::string(std::string_view(v)));
    } else if constexpr (requires { v.has_value(); *v; }) {
      if (!v.has_value()) return Json(nullptr);
      return to_value(*v);
    } else {
      Json arr = Json::array();
      for (const auto& item : v) arr.push_back(to_value(item));
      return arr;
    }
  }

 private:
  Json out_ = Json::object();
};

}  // namespace quillmoor::platform::value
