#pragma once
// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
#include <filesystem>
#include <string_view>

namespace quillmoor::platform::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quillmoor-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }
  // Writes `content` to `relative` (parent folders created); answers the path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillmoor::platform::testing
