// The symbol-file fuzzer's hook over its seeds: the objects made here under
// the build-id the hook takes for the loaded one, each found through the
// source it holds, and the committed corpus, each read without a fault or
// a broken name (the hook ends the process on one).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/symbol_files_fuzz.h"

namespace zarnet {
namespace elf_testing {
namespace {

using debugging_internal::SymbolSource;
using debugging_internal::symbol_files::MiniDebugInfoSupported;

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

SymbolSource RunOn(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadFile(path);
  EXPECT_FALSE(bytes.empty()) << path;
  return RunSymbolFilesOnBytes(bytes.data(), bytes.size());
}

TEST(SymbolFilesCorpusTest, SeedObjectsReachTheirSources) {
  const std::string variants = ZARNET_SF_SEED_VARIANTS;
  EXPECT_EQ(RunOn(ZARNET_SF_SEED_OBJECT), SymbolSource::kSymbolTable);
  // A debug file read as the object's own file holds the same .symtab.
  EXPECT_EQ(RunOn(variants + "/beside/libsf.debug"),
            SymbolSource::kSymbolTable);
  EXPECT_EQ(RunOn(variants + "/mini/libsf.so"),
            MiniDebugInfoSupported() ? SymbolSource::kMiniDebugInfo
                                     : SymbolSource::kNone);
  EXPECT_EQ(RunOn(variants + "/stripped/libsf.so"), SymbolSource::kNone);
}

TEST(SymbolFilesCorpusTest, CommittedSeedsReadWithoutFault) {
  int seeds = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(ZARNET_SF_CORPUS_DIR)) {
    const std::vector<unsigned char> bytes = ReadFile(entry.path());
    RunSymbolFilesOnBytes(bytes.data(), bytes.size());
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace elf_testing
}  // namespace zarnet
