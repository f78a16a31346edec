// The seeds of a fuzz target's corpus, for its replay test (compilers without libFuzzer run the
// targets' seeds as unit tests). zyk_add_fuzzer names the corpus folder in ZYK_FUZZ_CORPUS.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fuzz_replay {

struct Seed {
  std::string name;  // the file's name, for the failure's trace
  std::vector<uint8_t> bytes;
};

// The replay test's corpus folder; empty when the build named none.
inline std::string corpus() {
  const char* dir = std::getenv("ZYK_FUZZ_CORPUS");
  return dir ? dir : "";
}

// Every file of the folder, read whole.
inline std::vector<Seed> seeds(const std::string& dir) {
  std::vector<Seed> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back({entry.path().filename().string(),
                   std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>())});
  }
  return out;
}

// The seeds of the replay test's corpus; none, and a failure, when the build named no folder.
inline std::vector<Seed> corpus_seeds() {
  const std::string dir = corpus();
  if (dir.empty()) {
    ADD_FAILURE() << "ZYK_FUZZ_CORPUS names no seed folder";
    return {};
  }
  return seeds(dir);
}

}  // namespace fuzz_replay
