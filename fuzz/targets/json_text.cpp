// The JSON text reader: any bytes give a value or the reader's own error, and
// a value survives a write and a read in every output style.
#include <cmath>

#include "fuzz/fuzz.hpp"
#include "platform/value/json.hpp"

namespace value = quillmoor::platform::value;
using value::DumpOptions;
using value::Json;

namespace {

bool has_non_finite(const Json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& v : j)
      if (has_non_finite(v)) return true;
  return false;
}

std::vector<DumpOptions> styles() {
  std::vector<DumpOptions> out;
  out.push_back(DumpOptions{});
  out.push_back(DumpOptions::indented());
  out.push_back(DumpOptions::indented(0));
  out.push_back(DumpOptions::compact(true));
  out.push_back(DumpOptions::compact(false));
  out.push_back(DumpOptions::canonical());
  DumpOptions unicode_sorted;
  unicode_sorted.ensure_ascii = false;
  unicode_sorted.sort_keys = true;
  unicode_sorted.indent = 2;
  out.push_back(unicode_sorted);
  DumpOptions odd_separators;
  odd_separators.item_separator = " ,\n";
  odd_separators.key_separator = "\t:";
  out.push_back(odd_separators);
  return out;
}

}  // namespace

FUZZ_TARGET(json_text) {
  static const auto all_styles = styles();
  Json v;
  try {
    v = value::parse_json(quillmoor::fuzz::as_text(data, size));
  } catch (const value::JsonParseError&) {
    return 0;  // the reader's own refusal
  }
  // Canonical text names the value exactly: number kinds, big integers, NaN.
  const std::string canonical = value::dump_json(v, DumpOptions::canonical());
  FUZZ_CHECK(value::dump_json(value::parse_json(canonical), DumpOptions::canonical()) == canonical);
  for (const auto& style : all_styles) {
    const std::string text = value::dump_json(v, style);
    Json back = value::parse_json(text);
    FUZZ_CHECK(value::dump_json(back, DumpOptions::canonical()) == canonical);
    // Without sorting, member order survives as well.
    if (!style.sort_keys) FUZZ_CHECK(value::dump_json(back, DumpOptions::compact(true)) == value::dump_json(v, DumpOptions::compact(true)));
  }
  DumpOptions strict;
  strict.allow_nan = false;
  try {
    value::dump_json(v, strict);
    FUZZ_CHECK(!has_non_finite(v));
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(has_non_finite(v));
  }
  return 0;
}
