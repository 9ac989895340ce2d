#pragma once
// What each store's file holds, declared once per store, and the one reader
// that takes a document through its store's declaration.
//
// Every store that the program keeps on disk (the global state, the trading
// history, the strategies' stores, the model health, the model catalog)
// declares its sections and their forms here. When a file is read, the reader
// sets aside what does not fit: a section of the wrong form is replaced by an
// empty one (a number section is dropped), and a record of a section that is
// no object, misses a key its use needs or fails its own check is taken out
// alone. The rest loads. The store that read the file keeps the file as it was
// beside it and warns once per thing set aside, naming file, section and
// record.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/json.hpp"

namespace quillmoor::app {

using Json = platform::value::Json;

enum class SectionForm { object, list, number };

// Why a value cannot be used; none when it can.
using ValueCheck = std::optional<std::string> (*)(const Json& value);

struct DeclaredSection {
  // Where the section lies in the document: the names of the members above
  // it and its own, joined by "." ("meta.paper_trading.positions").
  std::string path;
  SectionForm form = SectionForm::object;
  // The section's members (an object) or items (a list) are records: each
  // must be an object that holds every key of `required` and passes `check`.
  bool records = false;
  // How a record is named in a warning ("paper position"); the section's
  // name when empty.
  std::string record_label;
  std::vector<std::string> required;
  // For records, each record's own check; for a number section, the value's.
  ValueCheck check = nullptr;
};

struct StoreDeclaration {
  // The store's name ("state", "trading history", "copy_trading", ...).
  std::string store;
  std::vector<DeclaredSection> sections;
};

// Every store's declaration; the one list the reader and its test walk.
const std::vector<StoreDeclaration>& declared_stores();
// The declaration of the store named `store`; none when it declares nothing.
const StoreDeclaration* store_declaration(std::string_view store);

// One thing set aside: the section's path, and a text naming the section or
// the record and why ("paper position 'm:YES': it misses its slug").
struct SetAside {
  std::string section;
  std::string what;
};

// The one reader: takes `document` through `declared`, in the declaration's
// order, setting aside in place what does not fit. A section that is absent
// or null is no damage (it reads as empty); the document itself (an empty
// path) is taken as its loader takes it, and only its records are checked.
std::vector<SetAside> set_aside_undeclared(Json& document, const StoreDeclaration& declared);

// "it is a list, not an object" when `value` (not null) is not of `form`;
// none when it is.
std::optional<std::string> wrong_form(const Json& value, SectionForm form);

// For a file that no store writes (the model catalog's cache), after the
// reader set something aside from it: the file as it was is kept beside it
// now, as "<name>.corrupt-<UTC time>", and one warning per thing set aside
// names the file and the thing. A copy that fails is warned as well.
void keep_file_aside(const std::filesystem::path& file, const std::vector<SetAside>& asides);

// The largest figure a paper record may hold (a million times the largest
// amount a setting allows), and the least share count or price above 0
// (figures are stored to 6 places).
inline constexpr double PAPER_FIGURE_MOST = 1e15;
inline constexpr double PAPER_FIGURE_LEAST = 1e-6;

}  // namespace quillmoor::app
