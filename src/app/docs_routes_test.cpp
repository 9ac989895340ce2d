// The in-app manual: catalogue listing, fetching, containment and link rewriting.
#include "app/docs_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/loop.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/value/json.hpp"
#include "platform/value/regex.hpp"
#include "platform/value/unicode.hpp"
#include "quillmoor_build.hpp"

namespace quillmoor::app::docs_routes {
namespace {

namespace fs = std::filesystem;
namespace net = platform::net;
using platform::testing::TempDir;

// Keeps the installation in "inst" below the temporary folder, which leaves room for files beside
// the root. Each call() builds a new router, so the files are all that carries over from one
// request to the next.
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
  // With the folder there but empty, the listing is still a 200 with an empty array, not an error.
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
  // Comparing the dumped text also fixes the order of the members, which the lookups by key above
  // do not see.
  EXPECT_EQ(platform::value::dump_json(listing[0]), R"({"id": "getting_started", "title": "Getting Started", "filename": "README.md"})");
  EXPECT_EQ(platform::value::dump_json(listing[1]), R"({"id": "index", "title": "Getting Started", "filename": "README.md"})");
  // Row 7, counted from 0, is docs/FAQ.md; the listing reports its last path component only.
  EXPECT_EQ(listing[7]["filename"], "FAQ.md");

  fs::remove(base() / "docs/GLOSSARY.md");
  listing = body("/api/docs");
  EXPECT_EQ(listing.size(), 11u);
  for (const auto& item : listing) EXPECT_NE(item["id"], "glossary");
}

TEST_F(Docs, FetchingAnswersTheRewrittenTextOr404) {
  write_all();
  // Holds a byte order mark, a CRLF and a lone CR. The expected content keeps the mark and has one
  // \n for each of the two line ends.
  root.write("inst/README.md", "\xEF\xBB\xBFSee [faq](docs/FAQ.md).\r\nEnd\r");
  Json doc = body("/api/docs/getting_started");
  EXPECT_EQ(platform::value::dump_json(doc, platform::value::DumpOptions::compact(false)),
            "{\"id\":\"getting_started\",\"title\":\"Getting Started\",\"content\":\"\xEF\xBB\xBFSee [faq](doc://faq).\\nEnd\\n\"}");
  Json index = body("/api/docs/index");
  EXPECT_EQ(index["content"], doc["content"]);
  EXPECT_EQ(index["id"], "index");

  // The catalogue's identifier is "faq", and the lookup does not fold case.
  auto unknown = call("/api/docs/FAQ");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"Unknown document: FAQ"})");

  // The row is still in the catalogue, so the answer carries the other 404 message, without the
  // identifier.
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
  // The byte 0xE9 would open a three-byte UTF-8 sequence, but the text ends there, so reading the
  // file fails after the path checks have passed.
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

  // The listing's file check follows both links to regular files, so all twelve rows stay; only
  // the fetch compares the resolved path with the root.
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
  // The field current is the path, relative to the root, of the document that holds the text;
  // relative targets start from its folder. A row whose expected text equals its input must pass
  // through unchanged.
  struct Case {
    std::string current;
    std::string text;
    std::string expected;
  };
  // From docs/FAQ.md, "docs/AI.md" means docs/docs/AI.md, which no row names, so it stays.
  // "httpAI.md" stays because the test is for the bare prefix "http". The link inside backticks is
  // rewritten too, since the pattern knows nothing of Markdown code spans.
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
  // Resolving follows the part of the path that exists and appends the rest, so the link and its
  // row still give equal paths once the file is gone.
  EXPECT_EQ(_rewrite_internal_links(r, "[a](AI.md)", "docs/FAQ.md"), "[a](doc://ai)");
  // These two are called directly because the rewriting never passes them on: it needs a ".md"
  // target and returns early on a leading '#'.
  EXPECT_EQ(_href_to_doc_id(r, "", "docs/FAQ.md"), std::nullopt);
  EXPECT_EQ(_href_to_doc_id(r, "#only", "docs/FAQ.md"), std::nullopt);
}

// The manual as it ships: README.md and the files of docs/ under the source
// root, served through the real routes.
class ShippedManual : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as they are on disk for the UTF-8 check. A file that cannot be
  // opened reads as an empty string, so missing() tests for the file first.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The anchors of a Markdown file's headings, as a Markdown viewer makes
  // them: lower case, spaces as "-", punctuation but "-" and "_" dropped.
  static std::set<std::string> anchors(const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    bool fenced = false;
    for (std::string line; std::getline(lines, line);) {
      // The flag flips at the opening and the closing fence, so a line such as "# build" inside a
      // code block is not taken for a heading.
      if (line.rfind("```", 0) == 0) fenced = !fenced;
      const auto text_at = line.find_first_not_of('#');
      // The position equals the number of leading '#': 0 is an ordinary line, and npos is an empty
      // line or one of '#' alone.
      if (fenced || text_at == 0 || text_at == std::string::npos) continue;
      const std::string heading = platform::value::to_lower(platform::value::strip(line.substr(text_at)));
      std::string slug;
      for (char c : heading) {
        const bool ascii_word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Bytes from 0x80 up are kept, so letters outside ASCII survive whole in their UTF-8 form.
        if (ascii_word || static_cast<unsigned char>(c) >= 0x80) slug += c;
        else if (c == ' ') slug += '-';
      }
      // "## Data & Backup" gives "data--backup": both spaces become "-" and the "&" between them
      // is dropped. Headings with the same text collapse into one entry.
      out.insert(slug);
    }
    return out;
  }
  // Every "](target)" of a text: the target trimmed, as the routes read it.
  static std::vector<std::string> links(const std::string& text) {
    std::vector<std::string> out;
    // Must stay equal to the pattern in MD_LINK_RE(), which is local to docs_routes.cpp; otherwise
    // this test would look at other links than the routes rewrite.
    static const platform::value::Regex link(R"(\]\(([^)]+)\))");
    for (const auto& m : link.find_all(text)) out.emplace_back(platform::value::strip(m.group(1)));
    return out;
  }
  // The file and heading a link leads to exist; "" or what is missing.
  static std::string missing(const fs::path& file, const std::string& anchor) {
    if (!fs::is_regular_file(file)) return file.string() + " does not exist";
    // An empty anchor asks for the file alone, so a link without '#' and one ending in a bare '#'
    // are treated alike.
    if (!anchor.empty() && !anchors(read(file)).count(anchor)) return file.string() + " has no heading #" + anchor;
    return "";
  }

  // Throws if the source folder does not exist. With links already followed, the relative paths
  // taken from it below can be compared with the catalogue's.
  const fs::path root = fs::canonical(QUILLMOOR_SOURCE_ROOT);
};

TEST_F(ShippedManual, EveryCataloguedFileIsServedAndEveryLinkLeadsToAFileThatExists) {
  net::Router r = router(root);
  const auto get = [&r](const std::string& path) {
    net::Request req;
    req.method = "GET";
    req.path = path;
    return platform::run_until_complete(r.dispatch(req));
  };
  // Eleven paths from twelve rows, as README.md appears twice.
  std::set<std::string> catalogued;
  for (const auto& row : DOC_CATALOG()) catalogued.insert(row.rel_path);

  // Every catalogued file that ships is listed and served whole, as UTF-8, with
  // its links to catalogued documents as "doc://" links.
  const Json listing = platform::value::parse_json(get("/api/docs").body);
  std::set<std::string> listed;
  for (const auto& item : listing) listed.insert(item["id"].get<std::string>());
  for (const auto& row : DOC_CATALOG()) {
    SCOPED_TRACE(row.id);
    // A catalogued file absent from the source tree is no failure here, provided the listing
    // leaves it out.
    if (!fs::exists(root / row.rel_path)) {
      EXPECT_FALSE(listed.count(row.id));
      continue;
    }
    EXPECT_TRUE(listed.count(row.id));
    const net::Response answer = get("/api/docs/" + row.id);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string content = platform::value::parse_json(answer.body)["content"].get<std::string>();
    EXPECT_TRUE(platform::value::is_valid_utf8(read(root / row.rel_path)));
    // A search pinned to position 0 is a prefix test: each served document must open with a
    // top-level heading, with nothing before it, not even a byte order mark.
    EXPECT_EQ(content.rfind("# ", 0), 0u) << content.substr(0, 80);
    for (const std::string& target : links(content)) {
      SCOPED_TRACE(target);
      if (target.rfind("doc://", 0) == 0) {
        const std::string id = target.substr(6, target.find('#') - 6);
        const DocEntry* linked = _doc_by_id(id);
        ASSERT_NE(linked, nullptr);
        const auto hash = target.find('#');
        // The rewriting consults the catalogue alone, so the linked file and its heading are
        // checked on disk here.
        EXPECT_EQ(missing(root / linked->rel_path, hash == std::string::npos ? "" : target.substr(hash + 1)), "");
        continue;
      }
      if (target.rfind("http", 0) == 0 || target.rfind("#", 0) == 0) continue;
      const fs::path to = fs::weakly_canonical(root / fs::path(row.rel_path).parent_path() / target.substr(0, target.find('#')));
      // A relative link that was left alone must not lead to a catalogued file. The generic form
      // has "/" separators, as the catalogue's paths do.
      EXPECT_FALSE(catalogued.count(fs::relative(to, root).generic_string())) << "a catalogued document not rewritten";
    }
  }

  // Every relative link of README.md and docs/ leads to a file (and a heading)
  // that exists.
  std::vector<fs::path> files = {root / "README.md"};
  // Looks at docs/ itself and not at its subfolders, and takes in Markdown files the catalogue
  // does not name.
  for (const auto& entry : fs::directory_iterator(root / "docs"))
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  std::size_t relative = 0;
  for (const fs::path& file : files) {
    const std::string text = read(file);
    for (const std::string& target : links(text)) {
      SCOPED_TRACE(file.string() + ": " + target);
      if (target.rfind("http", 0) == 0 || target.rfind("doc://", 0) == 0) continue;
      const auto hash = target.find('#');
      const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
      // A target that begins with '#' points into the same file, so only the heading is looked up
      // and the link is not counted as relative.
      if (hash == 0) {
        EXPECT_EQ(missing(file, anchor), "");
        continue;
      }
      EXPECT_EQ(missing(file.parent_path() / target.substr(0, hash), anchor), "");
      ++relative;
    }
  }
  // Keeps the loop from passing with nothing checked, as it would if the pattern stopped matching.
  EXPECT_GT(relative, 0u);
}

}  // namespace
}  // namespace quillmoor::app::docs_routes
