// Every declared store, read from files a hand has damaged: each section of
// the wrong form and each record that is no object or misses a key its use
// needs is set aside with the file kept beside it and a warning naming file,
// section and record, and the rest loads.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/openrouter_models/openrouter_models.hpp"
#include "app/state/sections.hpp"
#include "app/state/state.hpp"
#include "app/state/test_util.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app {
namespace {

using namespace state_testing;

// How the test reaches one declared store: a document with a neighbour the
// damage must leave alone, the writing of a document into the store's files
// (answering the file that holds `section`), and the opening that answers
// the document as loaded.
struct StoreWay {
  Json base;
  std::string neighbour;  // the path of a member that must load; empty: none
  std::function<fs::path(const Json& document, const std::string& section)> write;
  std::function<Json()> open;
};

std::string stored_text(const Json& v) { return platform::value::dump_json(v, platform::value::DumpOptions::indented(4)); }

// The split files of the global store, each with its part of `document`.
fs::path write_split(const Json& document, const std::string& section) {
  fs::create_directories("data");
  write_text("data/state.json", "{}");
  for (const char* name : {"timestamps", "managed_positions"})
    write_text(fs::path("data") / ("state." + std::string(name) + ".json"), stored_text(document[name]));
  std::map<std::string, Json> groups;
  for (const auto& group : StateStore::_meta_group_files()) groups[group] = Json::object();
  for (auto& [key, v] : document["meta"].items()) groups[StateStore::_meta_group_for_key(key)][key] = v;
  for (auto& [group, payload] : groups)
    write_text(fs::path("data") / ("state." + group + ".json"), stored_text(payload));
  const std::string top = section.substr(0, section.find('.'));
  if (top != "meta") return fs::path("data") / ("state." + top + ".json");
  const std::string rest = section.substr(5);
  const std::string key = rest.substr(0, rest.find('.'));
  return fs::path("data") / ("state." + StateStore::_meta_group_for_key(key) + ".json");
}

std::function<fs::path(const Json&, const std::string&)> one_file(fs::path file) {
  return [file](const Json& document, const std::string&) {
    write_text(file, stored_text(document));
    return file;
  };
}

const Json kStateBase = Json::parse(R"({"timestamps": {}, "managed_positions": {}, "meta": {"neighbour": 1}})");

std::map<std::string, StoreWay> ways() {
  auto strategy = [](const std::string& name) {
    return StoreWay{kStateBase, "meta.neighbour", one_file(StrategyStateStore::path_for(name)),
                    [name] { return StrategyStateStore::open(name)->_read(); }};
  };
  return {
      {"state",
       {kStateBase, "meta.neighbour", write_split, [] { return StateStore::open("data/state.json")->_read(); }}},
      {"trading history",
       {Json::array(), "", one_file("data/trading_history.json"),
        [] { return StateStore::open("data/trading_history.json", "trading history")->_read(); }}},
      {"copy_trading", strategy("copy_trading")},
      {"whale_trading", strategy("whale_trading")},
      {"whale_monitor", strategy("whale_monitor")},
      {"model health",
       {Json::parse(R"({"window_size": 250, "updated_at": null, "models": {}})"), "window_size",
        one_file(AI_MODEL_HEALTH_FILE), [] { return AIModelHealthStore::open()->_read(); }}},
      {"model catalog",
       {Json::parse(R"({"fetched_at": 5, "indexed": {}})"), "fetched_at",
        one_file(fs::path("data") / openrouter_models::OPENROUTER_MODELS_CACHE_FILENAME),
        [] { return openrouter_models::_read_catalog_cache(nullptr).value_or(Json()); }}},
  };
}

// The member at a dotted path, made (as objects) where missing.
Json& at_path(Json& document, const std::string& path) {
  Json* at = &document;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    const std::size_t dot = path.find('.', start);
    at = &(*at)[path.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return *at;
}

const Json* find_path(const Json& document, const std::string& path) {
  const Json* at = &document;
  std::size_t start = 0;
  while (!path.empty()) {
    const std::size_t dot = path.find('.', start);
    if (!at->is_object()) return nullptr;
    auto it = at->find(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return at;
}

std::string shown(const std::string& path) { return path.starts_with("meta.") ? path.substr(5) : path; }

struct Damage {
  std::string name;
  Json value;                // what stands at the section's path
  std::string named;         // what the warning must name
  std::function<void(const Json& loaded)> after;
};

// The kinds of damage a section can take.
std::vector<Damage> damages_of(const DeclaredSection& section) {
  std::vector<Damage> out;
  const bool object = section.form == SectionForm::object;
  if (!section.path.empty()) {
    const Json wrong = section.form == SectionForm::object ? Json::array()
                       : section.form == SectionForm::list ? Json::object()
                                                           : Json("many");
    out.push_back({"the wrong form", wrong, shown(section.path) + ": it is ", [section](const Json& loaded) {
                     const Json* v = find_path(loaded, section.path);
                     if (section.form == SectionForm::number) {
                       EXPECT_EQ(v, nullptr);
                     } else {
                       ASSERT_NE(v, nullptr);
                       EXPECT_TRUE(v->empty() && (section.form == SectionForm::object ? v->is_object() : v->is_array()))
                           << platform::value::dump_json(*v);
                     }
                   }});
  }
  if (!section.records) return out;
  Json good = Json::object();
  for (const auto& key : section.required) good[key] = "k";
  const std::string label = (section.record_label.empty() ? shown(section.path) : section.record_label) + " ";
  std::vector<std::pair<std::string, Json>> bad = {{"no object", 5}};
  for (const auto& key : section.required) {
    Json missing = good;
    missing.erase(key);
    bad.push_back({"missing " + key, missing});
  }
  for (auto& [name, record] : bad) {
    Json value = object ? Json::object() : Json::array();
    if (object) {
      value["bad"] = record;
      value["good"] = good;
    } else {
      value.push_back(record);
      value.push_back(good);
    }
    out.push_back({"a record " + name, value, label + (object ? "'bad'" : "1") + ": it ", [section, object](const Json& loaded) {
                     const Json* v = find_path(loaded, section.path);
                     ASSERT_NE(v, nullptr);
                     ASSERT_EQ(v->size(), 1u) << platform::value::dump_json(*v);
                     if (object) {
                       EXPECT_TRUE(v->contains("good"));
                     }
                   }});
  }
  return out;
}

class DeclaredStores : public StateTest {};

TEST_F(DeclaredStores, EverySectionOfTheWrongFormAndEveryUnusableRecordIsSetAsideNamedAndKept) {
  const auto all = ways();
  for (const StoreDeclaration& declared : declared_stores()) {
    SCOPED_TRACE(declared.store);
    const auto way = all.find(declared.store);
    ASSERT_NE(way, all.end()) << "the test has no way to open the declared store " << declared.store;
    for (const DeclaredSection& section : declared.sections) {
      for (const Damage& damage : damages_of(section)) {
        SCOPED_TRACE(section.path + ": " + damage.name);
        platform::run_until_complete(StateStore::close_all());
        fs::remove_all("data");
        Json document = way->second.base;
        at_path(document, section.path) = damage.value;
        const fs::path file = way->second.write(document, section.path);
        const std::string written = read_text(file);

        LogCapture logs;
        const Json loaded = way->second.open();
        // One warning names the file and the section or record.
        int naming = 0;
        for (const auto& w : logs.warnings())
          if (w.find(file.string()) != std::string::npos && w.find("set aside " + damage.named) != std::string::npos)
            ++naming;
        EXPECT_EQ(naming, 1) << ::testing::PrintToString(logs.warnings());
        damage.after(loaded);
        if (!way->second.neighbour.empty()) {
          const Json* kept = find_path(loaded, way->second.neighbour);
          ASSERT_NE(kept, nullptr);
          EXPECT_EQ(*kept, *find_path(way->second.base, way->second.neighbour));
        }
        // The file as it was is kept beside it; the file holds what loaded.
        const auto copies = files_starting(file.parent_path(), file.filename().string() + ".corrupt-");
        ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(files_in(file.parent_path()));
        EXPECT_EQ(read_text(file.parent_path() / copies[0]), written);
        EXPECT_NE(read_text(file), written);
      }
    }
  }
}

// An intact file of every store loads without a word and is not rewritten.
TEST_F(DeclaredStores, AnIntactFileIsTakenWhole) {
  const auto all = ways();
  for (const StoreDeclaration& declared : declared_stores()) {
    SCOPED_TRACE(declared.store);
    platform::run_until_complete(StateStore::close_all());
    fs::remove_all("data");
    const StoreWay& way = all.at(declared.store);
    Json document = way.base;
    const fs::path file = way.write(document, declared.sections.front().path);
    LogCapture logs;
    way.open();
    EXPECT_TRUE(logs.warnings().empty()) << ::testing::PrintToString(logs.warnings());
    EXPECT_TRUE(files_starting(file.parent_path(), file.filename().string() + ".corrupt-").empty());
  }
}

}  // namespace
}  // namespace quillmoor::app
