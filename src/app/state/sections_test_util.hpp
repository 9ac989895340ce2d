#pragma once
// Test support: a stored value taken through a store's declaration.
#include <string>
#include <utility>
#include <vector>

#include "app/state/sections.hpp"

namespace quillmoor::app::sections_testing {

// A stored paper account (the value of meta "paper_trading") as the state's
// reader takes it when its file is read: what is kept, and the text of each
// thing set aside.
struct ReadAccount {
  Json kept;
  std::vector<std::string> set_aside;
};
inline ReadAccount read_paper_account(const Json& stored) {
  Json meta = Json::object();
  meta["paper_trading"] = stored;
  Json document = Json::object();
  document["meta"] = std::move(meta);
  ReadAccount out;
  for (const SetAside& aside : set_aside_undeclared(document, *store_declaration("state")))
    out.set_aside.push_back(aside.what);
  out.kept = document["meta"]["paper_trading"];
  return out;
}

}  // namespace quillmoor::app::sections_testing
