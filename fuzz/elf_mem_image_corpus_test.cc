// Replays the committed seed corpus through the fuzzer's checks in every
// ordinary build, so that the sanitizer and g++ builds run the model too.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/elf_mem_image_check.h"

namespace zarnet {
namespace elf_fuzzing {
namespace {

std::vector<std::string> CorpusFiles(const std::string& directory) {
  std::vector<std::string> files;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") files.push_back(directory + "/" + name);
  }
  closedir(dir);
  return files;
}

TEST(ElfMemImageCorpusTest, SeedInputsMatchTheModel) {
  const std::vector<std::string> files = CorpusFiles(ZARNET_ELF_CORPUS_DIR);
  ASSERT_FALSE(files.empty()) << "no seed corpus at " << ZARNET_ELF_CORPUS_DIR;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // A mismatch aborts with its description on standard error.
    CheckElfMemImageInput(bytes.data(), bytes.size());
  }
}

}  // namespace
}  // namespace elf_fuzzing
}  // namespace zarnet
