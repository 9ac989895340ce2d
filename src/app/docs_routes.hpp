#pragma once
// The in-app manual: a fixed catalogue of documents beside the program,
// listed at GET /api/docs and served one at a time at GET /api/docs/{doc_id},
// with every inline Markdown link to a catalogued document rewritten as
// "doc://<id>[#anchor]" for the dashboard's viewer. Both routes are open (no
// management key). Every request tests, reads and rewrites the files anew.
//
// The documentation root is the installation root (bundle_root()), resolved
// (absolute, links followed) once when the router is built.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/router.hpp"
#include "platform/value/json.hpp"

namespace quillmoor::app::docs_routes {

using Json = platform::value::Json;

struct DocEntry {
  std::string id;
  std::string rel_path;  // "/"-separated, relative to the root
  std::string title;
};

// The twelve rows, in order; "getting_started" and "index" name the same file.
const std::vector<DocEntry>& DOC_CATALOG();
// The row of an identifier (exact, case-sensitive), or nullptr.
const DocEntry* _doc_by_id(std::string_view doc_id);

// The absolute path of a catalogued document's file: the root and the row's
// path resolved (links followed), lying inside the resolved root by whole
// components and naming a regular file. HttpException 404 "Unknown document:
// <doc_id>" for an identifier the catalogue lacks, 404 "Document not found"
// otherwise.
std::filesystem::path _resolve_path(const std::filesystem::path& root, std::string_view doc_id);

// The identifier of the catalogued document a relative link points to, seen
// from the document `current_rel`; none for an empty or "http" link, one
// that leaves the root, or one the catalogue does not hold (the first row of
// a file wins: "README.md" is "getting_started").
std::optional<std::string> _href_to_doc_id(const std::filesystem::path& root, std::string_view href,
                                           std::string_view current_rel);

// `content` with each "](target)" whose trimmed target is a ".md" file (or
// ".md#anchor") of the catalogue replaced by "](doc://<id><#anchor>)"; every
// other text unchanged.
std::string _rewrite_internal_links(const std::filesystem::path& root, std::string_view content,
                                    std::string_view current_rel);

// GET /api/docs: [{"id", "title", "filename"}] of the rows whose file exists.
Json list_docs(const std::filesystem::path& root);
// GET /api/docs/{doc_id}: {"id", "title", "content"}; the 404s above. A file
// that cannot be read or is not UTF-8 fails (the generic 500).
Json get_doc(const std::filesystem::path& root, std::string_view doc_id);

// The two routes over `root` (absolute, links resolved here).
platform::net::Router router(const std::filesystem::path& root);
// Over the installation root.
platform::net::Router router();

}  // namespace quillmoor::app::docs_routes
