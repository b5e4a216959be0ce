// Replays the committed seed corpora through the fuzzers' checks in every
// ordinary build, so that the sanitizer and g++ builds run them too.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/elf_raw_bytes_check.h"
#include "fuzz/model_input_check.h"
#include "testing/dynamic_symbols_fuzz.h"

namespace zarnet {
namespace elf_fuzzing {
namespace {

std::vector<std::string> CorpusFiles(const char* directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(directory, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

std::vector<uint8_t> ReadBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ElfMemImageCorpusTest, SeedInputsMatchTheModel) {
  const std::vector<std::string> files = CorpusFiles(ZARNET_ELF_CORPUS_DIR);
  ASSERT_FALSE(files.empty()) << "no seed corpus at " << ZARNET_ELF_CORPUS_DIR;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ReadBytes(file);
    // A mismatch aborts with its description on standard error.
    CheckModelInput(bytes.data(), bytes.size());
  }
}

TEST(ElfMemImageCorpusTest, RawSeedsAreCheckedBeforeTheyAreViewed) {
  const std::vector<std::string> files = CorpusFiles(ZARNET_ELF_RAW_CORPUS_DIR);
  ASSERT_FALSE(files.empty())
      << "no seed corpus at " << ZARNET_ELF_RAW_CORPUS_DIR;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ReadBytes(file);
    // A read outside the bytes faults or is reported; a bad reason aborts.
    CheckRawElfBytes(bytes.data(), bytes.size());
  }
}

// Laid-out objects (GNU hash only, SysV hash only and unversioned, both)
// and the inputs that the fuzzer once found, each named for what it broke.
TEST(DynamicSymbolsCorpusTest, SeedsAreCheckedBeforeTheyAreViewed) {
  const std::vector<std::string> files = CorpusFiles(ZARNET_DS_CORPUS_DIR);
  ASSERT_FALSE(files.empty()) << "no seed corpus at " << ZARNET_DS_CORPUS_DIR;
  int present = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> bytes = ReadBytes(file);
    // A read outside the bytes faults or is reported.
    present +=
        elf_testing::RunDynamicSymbolsOnBytes(bytes.data(), bytes.size()) ==
        debugging_internal::ElfImageCheck::Verdict::kPresent;
  }
  EXPECT_GE(present, 3);
}

}  // namespace
}  // namespace elf_fuzzing
}  // namespace zarnet
