// Replays fuzz inputs through one target with plain g++ code: every file
// under the given paths (folders read in name order), one call each. A
// broken check aborts, naming the file last announced on stderr.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace quillmoor::fuzz {
std::map<std::string, TargetFn, std::less<>>& targets();
}

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto& table = quillmoor::fuzz::targets();
  if (argc < 3 || !table.count(argv[1])) {
    std::cerr << "usage: " << argv[0] << " TARGET FILE_OR_FOLDER...\ntargets:";
    for (const auto& [name, fn] : table) std::cerr << " " << name;
    std::cerr << "\n";
    return 2;
  }
  const auto fn = table.find(argv[1])->second;
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    // Absolute: a target may change the working folder (http_request works in one of its own).
    const fs::path p = fs::absolute(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(p)) {
      files.push_back(p);
    } else {
      std::cerr << "no such file or folder: " << p << "\n";
      return 2;
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "no inputs to replay\n";
    return 2;
  }
  for (const auto& f : files) {
    std::cerr << "replaying " << f.string() << "\n";
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fn(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::cerr << files.size() << " inputs replayed through " << argv[1] << "\n";
  return 0;
}
