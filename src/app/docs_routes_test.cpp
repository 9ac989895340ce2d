// The in-app manual: catalogue listing, fetching, containment and link rewriting.
#include "app/docs_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/loop.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::docs_routes {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using platform::testing::TempDir;

class Docs : public ::testing::Test {
 protected:
  // Every catalogued file, each holding its own name.
  void write_all() {
    for (const auto& row : DOC_CATALOG()) root.write("inst/" + row.rel_path, "# " + row.rel_path + "\n");
  }
  net::Response call(const std::string& path) {
    net::Router r = router(base());
    net::Request req;
    req.method = "GET";
    req.path = path;
    return platform::run_until_complete(r.dispatch(req));
  }
  Json body(const std::string& path) { return platform::value::parse_json(call(path).body); }
  fs::path base() const { return root / "inst"; }

  TempDir root;
};

TEST_F(Docs, ListingFollowsTheCatalogueAndLeavesOutMissingFiles) {
  fs::create_directories(base());
  EXPECT_EQ(call("/api/docs").status, 200);
  EXPECT_EQ(body("/api/docs"), Json::array());

  write_all();
  Json listing = body("/api/docs");
  ASSERT_EQ(listing.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(listing[i]["id"], DOC_CATALOG()[i].id);
    EXPECT_EQ(listing[i]["title"], DOC_CATALOG()[i].title);
  }
  EXPECT_EQ(platform::value::dump_json(listing[0]), R"({"id": "getting_started", "title": "Getting Started", "filename": "README.md"})");
  EXPECT_EQ(platform::value::dump_json(listing[1]), R"({"id": "index", "title": "Getting Started", "filename": "README.md"})");
  EXPECT_EQ(listing[7]["filename"], "FAQ.md");

  fs::remove(base() / "docs/GLOSSARY.md");
  listing = body("/api/docs");
  EXPECT_EQ(listing.size(), 11u);
  for (const auto& item : listing) EXPECT_NE(item["id"], "glossary");
}

TEST_F(Docs, FetchingAnswersTheRewrittenTextOr404) {
  write_all();
  root.write("inst/README.md", "\xEF\xBB\xBFSee [faq](docs/FAQ.md).\r\nEnd\r");
  Json doc = body("/api/docs/getting_started");
  EXPECT_EQ(platform::value::dump_json(doc, platform::value::DumpOptions::compact(false)),
            "{\"id\":\"getting_started\",\"title\":\"Getting Started\",\"content\":\"\xEF\xBB\xBFSee [faq](doc://faq).\\nEnd\\n\"}");
  Json index = body("/api/docs/index");
  EXPECT_EQ(index["content"], doc["content"]);
  EXPECT_EQ(index["id"], "index");

  auto unknown = call("/api/docs/FAQ");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Unknown document: FAQ"})");

  fs::remove(base() / "docs/DATA.md");
  auto missing = call("/api/docs/data");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Document not found"})");

  // A folder in place of the file is no document either.
  fs::remove(base() / "docs/SECURITY.md");
  fs::create_directories(base() / "docs/SECURITY.md");
  EXPECT_EQ(call("/api/docs/security").status, 404);

  // Bytes that are not UTF-8: the generic server error.
  root.write("inst/docs/FAQ.md", "caf\xE9");
  auto broken = call("/api/docs/faq");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"detail":"Internal Server Error"})");
}

TEST_F(Docs, AFileLinkedFromOutsideTheRootIsListedButNotServed) {
  write_all();
  root.write("outside/secret.md", "not for the viewer");
  // A sibling folder whose name begins with the root's name is outside too.
  root.write("inst-other/AI.md", "sibling");
  fs::remove(base() / "docs/STRATEGIES.md");
  fs::create_symlink(root / "outside/secret.md", base() / "docs/STRATEGIES.md");
  fs::remove(base() / "docs/AI.md");
  fs::create_symlink(root / "inst-other/AI.md", base() / "docs/AI.md");

  Json listing = body("/api/docs");
  EXPECT_EQ(listing.size(), 12u);
  for (const char* id : {"strategies", "ai"}) {
    auto answer = call(std::string("/api/docs/") + id);
    EXPECT_EQ(answer.status, 404) << id;
    EXPECT_EQ(answer.body, R"({"detail":"Document not found"})") << id;
  }

  // A root reached through a link resolves first: its files are inside.
  fs::create_symlink(base(), root / "link-to-inst");
  net::Router linked = router(root / "link-to-inst");
  net::Request req;
  req.method = "GET";
  req.path = "/api/docs/faq";
  EXPECT_EQ(platform::run_until_complete(linked.dispatch(req)).status, 200);
}

TEST_F(Docs, LinksToCataloguedDocumentsBecomeDocLinks) {
  write_all();
  const fs::path r = base();
  struct Case {
    std::string current;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"docs/FAQ.md", "[a](AI.md#setup)", "[a](doc://ai#setup)"},
      {"docs/FAQ.md", "[r](../README.md)", "[r](doc://getting_started)"},
      {"docs/FAQ.md", "[x](docs/AI.md)", "[x](docs/AI.md)"},
      {"README.md", "[d](docs/DASHBOARD.md)", "[d](doc://dashboard)"},
      {"docs/FAQ.md", "[e](FAQ.md#)", "[e](doc://faq#)"},
      {"docs/FAQ.md", "[h](AI.md#a#b)", "[h](doc://ai#a#b)"},
      {"docs/FAQ.md", "[s](  AI.md  )", "[s](doc://ai)"},
      {"docs/FAQ.md", "[c](AI.MD)", "[c](AI.MD)"},
      {"docs/FAQ.md", "[n](NOTES.md)", "[n](NOTES.md)"},
      {"docs/FAQ.md", "[o](../../outside/README.md)", "[o](../../outside/README.md)"},
      {"docs/FAQ.md", "[k](doc://ai)", "[k](doc://ai)"},
      {"docs/FAQ.md", "[k](#top)", "[k](#top)"},
      {"docs/FAQ.md", "[w](https://example.org/AI.md)", "[w](https://example.org/AI.md)"},
      {"docs/FAQ.md", "[w](httpAI.md)", "[w](httpAI.md)"},
      {"docs/FAQ.md", R"([t](AI.md "Title"))", R"([t](AI.md "Title"))"},
      {"docs/FAQ.md", "[p](AI(1).md)", "[p](AI(1).md)"},
      {"docs/FAQ.md", "[ref]: AI.md", "[ref]: AI.md"},
      {"docs/FAQ.md", "[m](AI.md) and [n](GLOSSARY.md)\n`[c](DATA.md)`", "[m](doc://ai) and [n](doc://glossary)\n`[c](doc://data)`"},
      {"docs/FAQ.md", "[l](\nAI.md\n)", "[l](doc://ai)"},
      {"docs/FAQ.md", "[]() [a](AI.md", "[]() [a](AI.md"},
      {"docs/FAQ.md", "[i](../README.md#x)", "[i](doc://getting_started#x)"},
      {"docs/FAQ.md", "[abs](" + (r / "docs/AI.md").string() + ")", "[abs](doc://ai)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_rewrite_internal_links(r, c.text, c.current), c.expected);
  }
  // A link's target need not exist to be rewritten: only the catalogue decides.
  fs::remove(r / "docs/AI.md");
  EXPECT_EQ(_rewrite_internal_links(r, "[a](AI.md)", "docs/FAQ.md"), "[a](doc://ai)");
  EXPECT_EQ(_href_to_doc_id(r, "", "docs/FAQ.md"), std::nullopt);
  EXPECT_EQ(_href_to_doc_id(r, "#only", "docs/FAQ.md"), std::nullopt);
}

}  // namespace
}  // namespace quillmoor::app::docs_routes
