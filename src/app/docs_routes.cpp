#include "app/docs_routes.hpp"

#include <algorithm>

#include "app/dependencies.hpp"
#include "app/paths.hpp"
#include "platform/value/regex.hpp"
#include "platform/value/unicode.hpp"

namespace quillmoor::app::docs_routes {

namespace fs = std::filesystem;
namespace net = platform::net;
namespace value = platform::value;

namespace {

// Absolute, "." and ".." removed, links followed as far as the path exists.
fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// Whether `file` lies below `root` by whole components (the root itself does not).
bool lies_inside(const fs::path& root, const fs::path& file) {
  // Comparing components rather than characters keeps /a/inst-other/x out of /a/inst: the walk
  // stops at "inst" against "inst-other", before the root's end.
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_it != file.end();
}

const value::Regex& MD_LINK_RE() {
  // Group 1 runs to the first closing parenthesis, line breaks included, so "](AI(1).md)" captures
  // "AI(1".
  static const value::Regex re(R"(\]\(([^)]+)\))");
  return re;
}

platform::Task<net::Response> list_route(fs::path root, net::Request&) { co_return net::Response::json(list_docs(root)); }

// The coroutine owns its copy of the root, but the request is a reference and must outlive the
// task.
platform::Task<net::Response> get_route(fs::path root, net::Request& request) {
  co_return net::Response::json(get_doc(root, request.path_param("doc_id")));
}

}  // namespace

const std::vector<DocEntry>& DOC_CATALOG() {
  static const std::vector<DocEntry> catalog = {
      {"getting_started", "README.md", "Getting Started"},
      {"index", "README.md", "Getting Started"},
      {"windows_guide", "docs/PRODUCT_WINDOWS.md", "Windows Guide"},
      {"linux_guide", "docs/PRODUCT_LINUX.md", "Linux Guide"},
      {"dashboard", "docs/DASHBOARD.md", "Dashboard Guide"},
      {"ai", "docs/AI.md", "AI Confluence Manual"},
      {"strategies", "docs/STRATEGIES.md", "Strategies"},
      {"faq", "docs/FAQ.md", "FAQ"},
      {"glossary", "docs/GLOSSARY.md", "Glossary"},
      {"data", "docs/DATA.md", "Data and Backup"},
      {"security", "docs/SECURITY.md", "Security"},
      {"api_setup", "docs/API_SETUP.md", "API Setup"},
  };
  return catalog;
}

const DocEntry* _doc_by_id(std::string_view doc_id) {
  for (const auto& row : DOC_CATALOG())
    if (row.id == doc_id) return &row;
  return nullptr;
}

fs::path _resolve_path(const fs::path& root, std::string_view doc_id) {
  const DocEntry* row = _doc_by_id(doc_id);
  if (!row) throw net::HttpException(404, "Unknown document: " + std::string(doc_id));
  const fs::path real_root = resolved(root);
  const fs::path file = resolved(real_root / row->rel_path);
  std::error_code ec;
  // The path is resolved before this test, so a symbolic link is judged by where it leads. With
  // the error code, a failed file check also ends in the 404.
  if (!lies_inside(real_root, file) || !fs::is_regular_file(file, ec)) throw net::HttpException(404, "Document not found");
  return file;
}

std::optional<std::string> _href_to_doc_id(const fs::path& root, std::string_view href, std::string_view current_rel) {
  std::string_view link = value::strip(href);
  link = link.substr(0, link.find('#'));
  if (link.empty() || link.starts_with("http")) return std::nullopt;
  const fs::path real_root = resolved(root);
  // From docs/FAQ.md, "../README.md" becomes <root>/docs/../README.md and resolves to
  // <root>/README.md. An absolute link replaces everything to its left, so it is judged on its
  // own.
  const fs::path target = resolved(real_root / fs::path(std::string(current_rel)).parent_path() / std::string(link));
  if (!lies_inside(real_root, target)) return std::nullopt;
  for (const auto& row : DOC_CATALOG())
    if (resolved(real_root / row.rel_path) == target) return row.id;
  return std::nullopt;
}

std::string _rewrite_internal_links(const fs::path& root, std::string_view content, std::string_view current_rel) {
  return MD_LINK_RE().replace_all(content, [&](const value::RegexMatch& m) -> std::string {
    const std::string whole = m.group(0);
    // The view below points into this string, which must therefore live until the replacement is
    // built.
    const std::string group = m.group(1);
    std::string_view target = value::strip(group);
    if (target.starts_with("http") || target.starts_with("doc://") || target.starts_with("#")) return whole;
    if (!target.ends_with(".md") && target.find(".md#") == std::string_view::npos) return whole;
    const std::size_t hash = target.find('#');
    auto doc_id = _href_to_doc_id(root, target.substr(0, hash), current_rel);
    if (!doc_id) return whole;
    // The split is at the first '#', which stays in the anchor: "AI.md#a#b" gives "#a#b".
    const std::string anchor = hash == std::string_view::npos ? "" : std::string(target.substr(hash));
    return "](doc://" + *doc_id + anchor + ")";
  });
}

Json list_docs(const fs::path& root) {
  Json out = Json::array();
  for (const auto& row : DOC_CATALOG()) {
    const fs::path path = root / row.rel_path;
    std::error_code ec;
    // Follows links but makes no containment check, so a listed row can still answer 404 when
    // fetched.
    if (!fs::is_regular_file(path, ec)) continue;
    Json meta = Json::object();
    meta["id"] = row.id;
    meta["title"] = row.title;
    meta["filename"] = path.filename().string();
    out.push_back(std::move(meta));
  }
  return out;
}

Json get_doc(const fs::path& root, std::string_view doc_id) {
  const DocEntry* row = _doc_by_id(doc_id);
  if (!row) throw net::HttpException(404, "Unknown document: " + std::string(doc_id));
  const fs::path file = _resolve_path(root, doc_id);
  const std::string text = dependencies::read_text_file(file);
  Json doc = Json::object();
  // Echoes the requested identifier, so "index" stays "index" although "getting_started" names the
  // same file.
  doc["id"] = std::string(doc_id);
  doc["title"] = row->title;
  doc["content"] = _rewrite_internal_links(root, text, row->rel_path);
  return doc;
}

net::Router router(const fs::path& root) {
  const fs::path real_root = resolved(root);
  net::Router r;
  dependencies::declare(r, "GET", "/api/docs", A_READ,
                        [real_root](net::Request& request) { return list_route(real_root, request); });
  dependencies::declare(r, "GET", "/api/docs/{doc_id}", A_READ,
                        [real_root](net::Request& request) { return get_route(real_root, request); });
  return r;
}

net::Router router() { return router(bundle_root()); }

}  // namespace quillmoor::app::docs_routes
