/*
 * Turns one input into an image, the symbols the model expects in it and a series of lookups, and
 * aborts at the first answer of ElfMemImage that differs. The decisions come from one FuzzInput,
 * so the order of the draws is part of what an input means: the image parameters take the first
 * bytes, the queries what is left. A symbol is identified by its index in the dynamic symbol
 * table, which the expected vector follows entry for entry. Lookups start from a marker record,
 * which shows whether they wrote to it.
 */
#include "fuzz/model_input_check.h"

#include <elf.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "fuzz/elf_image_model.h"
#include "fuzz/fuzz_input.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace elf_fuzzing {
namespace {

using debugging_internal::ElfMemImage;
using elf_testing::ElfImage;
using SymbolInfo = ElfMemImage::SymbolInfo;

constexpr int kMaxQueries = 64;

// Because this does not return, IndexOf needs no value after it and the checks can go on as if
// their condition held.
[[noreturn]] __attribute__((format(printf, 1, 2))) void Mismatch(
    const char* format, ...) {
  // Best effort: the process ends either way.
  (void)std::fputs("elf_mem_image mismatch: ", stderr);
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is above.
  (void)std::vfprintf(stderr, format, args);
  va_end(args);
  (void)std::fputc('\n', stderr);
  std::abort();
}

uint64_t AsAddress(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// Entries lie sizeof(Elf64_Sym), 24 bytes, apart, so index 2 is 48 bytes past dynsym. The index is
// not checked here; callers keep it below the expected number of symbols.
const Elf64_Sym* SymbolEntry(const ElfImage& image, size_t index) {
  return static_cast<const Elf64_Sym*>(
      image.At(image.layout().dynsym + index * sizeof(Elf64_Sym)));
}

// The model's index of the symbol that `info` describes; a record that
// points at no entry of the table is a mismatch of its own.
size_t IndexOf(const ElfImage& image, size_t count, const SymbolInfo& info,
               const char* context) {
  for (size_t i = 0; i < count; ++i) {
    // Comparing addresses rather than names tells apart symbols that are equal in name, version
    // and type.
    if (info.symbol == SymbolEntry(image, i)) return i;
  }
  Mismatch("%s: record points at no symbol entry (%p)", context,
           static_cast<const void*>(info.symbol));
}

// Leaves info.symbol to the callers, which have matched it to this index before. Names and
// versions are compared by content, since the model holds its own strings.
void CheckRecord(const SymbolInfo& info, const ExpectedSymbol& expected,
                 size_t index, const char* context) {
  if (std::strcmp(info.name, expected.name.c_str()) != 0) {
    Mismatch("%s: symbol %zu name '%s', model '%s'", context, index, info.name,
             expected.name.c_str());
  }
  if (std::strcmp(info.version, expected.version.c_str()) != 0) {
    Mismatch("%s: symbol %zu version '%s', model '%s'", context, index,
             info.version, expected.version.c_str());
  }
  if (AsAddress(info.address) != expected.address) {
    Mismatch("%s: symbol %zu address %p, model 0x%llx", context, index,
             info.address, static_cast<unsigned long long>(expected.address));
  }
}

void CheckWalk(const ElfMemImage& view, const ElfImage& image,
               const std::vector<ExpectedSymbol>& expected) {
  size_t index = 0;
  for (auto it = view.begin(); it != view.end(); ++it, ++index) {
    // Comes before expected[index] is read, and also stops a walk that never reaches its end.
    if (index == expected.size()) {
      Mismatch("walk: more than %zu symbols", index);
    }
    if (it->symbol != SymbolEntry(image, index)) {
      Mismatch("walk: symbol %zu is not table entry %zu", index, index);
    }
    CheckRecord(*it, expected[index], index, "walk");
  }
  if (index != expected.size()) {
    Mismatch("walk: %zu symbols, model %zu", index, expected.size());
  }
  auto end = view.end();
  ++end;
  if (end != view.end()) Mismatch("walk: ++end left the end");
}

// A record that no lookup should write: any change to it is visible.
SymbolInfo Untouched() {
  // Static, so that each call yields the same pointers and IsUntouched can compare addresses. The
  // symbol pointer is not a real entry and must not be followed.
  static const char kMarker[] = "untouched";
  return SymbolInfo{kMarker, kMarker, kMarker,
                    reinterpret_cast<const Elf64_Sym*>(kMarker)};
}

bool IsUntouched(const SymbolInfo& info) {
  const SymbolInfo marker = Untouched();
  return info.name == marker.name && info.version == marker.version &&
         info.address == marker.address && info.symbol == marker.symbol;
}

// The answer of a lookup: a symbol index, or none; and whether it returned
// true.
struct Answer {
  // Not implied by index: an address covered only by symbols that are not global gives found false
  // with an index of 0 or more.
  bool found = false;
  int index = -1;  // The symbol left in *info_out, -1 for untouched.
};

void CheckAnswer(const ElfImage& image,
                 const std::vector<ExpectedSymbol>& expected,
                 const Answer& model, bool found, const SymbolInfo& info,
                 const char* context) {
  if (found != model.found) {
    Mismatch("%s: returned %d, model %d", context, found, model.found);
  }
  if (model.index < 0) {
    if (!IsUntouched(info)) Mismatch("%s: *info_out was written", context);
    return;
  }
  // Asked before IndexOf, which would report the marker as a record that points at no entry.
  if (IsUntouched(info)) Mismatch("%s: *info_out was not written", context);
  const size_t index = IndexOf(image, expected.size(), info, context);
  if (index != static_cast<size_t>(model.index)) {
    Mismatch("%s: symbol %zu, model %d", context, index, model.index);
  }
  CheckRecord(info, expected[index], index, context);
}

struct NameQuery {
  std::string name;
  std::string version;
  int type = STT_NOTYPE;
};

// Names, versions and types mostly taken from the image, so that many
// queries match and near-misses differ in one part only.
NameQuery DrawNameQuery(FuzzInput* input, const ImageParams& params,
                        const std::vector<ExpectedSymbol>& expected) {
  NameQuery query;
  const ExpectedSymbol* symbol =
      expected.empty() ? nullptr
                       : &expected[input->InRange(0, expected.size() - 1)];
  // Both verdefs and the chosen names list must hold at least one entry, as size() - 1 would wrap
  // for an empty one.
  const VerdefParams& verdef =
      params.verdefs[input->InRange(0, params.verdefs.size() - 1)];
  // About three draws in four take the symbol's name. An image without symbols reads no byte for
  // that choice and goes straight to ShortString.
  query.name = symbol != nullptr && input->InRange(0, 3) != 0
                   ? symbol->name
                   : input->ShortString(3);
  switch (input->InRange(0, 3)) {
    case 0:
      query.version = symbol != nullptr ? symbol->version : "";
      break;
    case 1:
      query.version = verdef.names[input->InRange(0, verdef.names.size() - 1)];
      break;
    case 2:
      query.version = input->ShortString(3);
      break;
    default:
      break;
  }
  query.type =
      symbol != nullptr && input->Bool() ? symbol->type : input->Byte() & 0xf;
  return query;
}

Answer ModelLookupSymbol(const std::vector<ExpectedSymbol>& expected,
                         const NameQuery& query) {
  // Table order decides between duplicates: if entries 2 and 5 both match, the answer is 2.
  // Binding plays no part.
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].name == query.name &&
        expected[i].version == query.version &&
        expected[i].type == query.type) {
      return Answer{true, static_cast<int>(i)};
    }
  }
  return Answer{};
}

void CheckLookupSymbol(const ElfMemImage& view, const ElfImage& image,
                       const std::vector<ExpectedSymbol>& expected,
                       const NameQuery& query) {
  const Answer model = ModelLookupSymbol(expected, query);
  SymbolInfo info = Untouched();
  const bool found = view.LookupSymbol(
      query.name.c_str(), query.version.c_str(), query.type, &info);
  CheckAnswer(image, expected, model, found, info, "LookupSymbol");
  const bool found_without_info = view.LookupSymbol(
      query.name.c_str(), query.version.c_str(), query.type, nullptr);
  if (found_without_info != model.found) {
    Mismatch("LookupSymbol('%s', '%s', %d, nullptr): returned %d, model %d",
             query.name.c_str(), query.version.c_str(), query.type,
             found_without_info, model.found);
  }
}

// Addresses at a symbol's edges and inside it, near the image, or anywhere.
uint64_t DrawAddress(FuzzInput* input, const ElfImage& image,
                     const std::vector<ExpectedSymbol>& expected) {
  const uint64_t base = AsAddress(image.base());
  if (expected.empty() || input->OneIn(4)) {
    return input->Bool() ? base + input->InRange(0, 256) : input->Bits(64);
  }
  const ExpectedSymbol& symbol =
      expected[input->InRange(0, expected.size() - 1)];
  const uint64_t start = symbol.address;
  // For a symbol at 0x1000 of size 0x10 the first four cases below give 0x1000, 0x100f, 0x1010 and
  // 0xfff, so both sides of each edge are tried. Unsigned arithmetic wraps, which keeps start - 1
  // defined at 0.
  const uint64_t end = start + symbol.st_size;
  switch (input->InRange(0, 4)) {
    case 0:
      return start;
    case 1:
      return end - 1;
    case 2:
      return end;
    case 3:
      return start - 1;
    default:
      return start + input->InRange(0, symbol.st_size);
  }
}

// A thread-local symbol's value is an offset and an undefined one's is no
// address of the image: such symbols cover nothing.
bool Covers(const ExpectedSymbol& symbol, uint64_t address) {
  // The range below is half open: size 0 covers nothing, and neither does a range whose end wraps
  // past 64 bits, since that end falls below the start.
  if (symbol.st_shndx == SHN_UNDEF || symbol.type == STT_TLS) return false;
  return symbol.address <= address && address < symbol.address + symbol.st_size;
}

// With a record to fill, the first global symbol that covers the address
// answers; otherwise the record holds the last covering one, and the result
// is false.
Answer ModelLookupByAddress(const std::vector<ExpectedSymbol>& expected,
                            uint64_t address) {
  Answer answer;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!Covers(expected[i], address)) continue;
    answer.index = static_cast<int>(i);
    // If symbols 1 and 3 cover the address and neither is global, the answer is false with index
    // 3; a global one at 4 makes it true with index 4, and later ones are not looked at.
    if (expected[i].binding == STB_GLOBAL) {
      answer.found = true;
      return answer;
    }
  }
  return answer;
}

// The answer expected without a record, where binding does not matter: an address that only a weak
// symbol covers is true here but not found in ModelLookupByAddress.
bool AnyCovers(const std::vector<ExpectedSymbol>& expected, uint64_t address) {
  return std::any_of(expected.begin(), expected.end(),
                     [address](const ExpectedSymbol& symbol) {
                       return Covers(symbol, address);
                     });
}

void CheckLookupByAddress(const ElfMemImage& view, const ElfImage& image,
                          const std::vector<ExpectedSymbol>& expected,
                          uint64_t address) {
  // Only compared, never dereferenced.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const void* pointer = reinterpret_cast<const void*>(address);
  SymbolInfo info = Untouched();
  const bool found = view.LookupSymbolByAddress(pointer, &info);
  CheckAnswer(image, expected, ModelLookupByAddress(expected, address), found,
              info, "LookupSymbolByAddress");
  const bool covered = view.LookupSymbolByAddress(pointer, nullptr);
  if (covered != AnyCovers(expected, address)) {
    Mismatch("LookupSymbolByAddress(%p, nullptr): returned %d, model %d",
             pointer, covered, !covered);
  }
}

}  // namespace

void CheckModelInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  ImageParams params = DrawImageParams(&input);
  // ExpectSymbols needs the built image, and BuildImage gets a pointer through which it may change
  // params, so the model is made last. The queries draw on params in the same state.
  const ElfImage image = BuildImage(&params);
  const std::vector<ExpectedSymbol> expected = ExpectSymbols(params, image);

  const ElfMemImage view(image.base());
  if (!view.IsPresent()) Mismatch("a well-formed image is absent");
  if (static_cast<size_t>(view.GetNumSymbols()) != expected.size()) {
    Mismatch("GetNumSymbols() %d, model %zu", view.GetNumSymbols(),
             expected.size());
  }
  CheckWalk(view, image, expected);
  // An input used up by the parameters is still walked but gets no queries. A query that starts on
  // the last bytes is completed with zeros.
  for (int i = 0; i < kMaxQueries && !input.empty(); ++i) {
    if (input.Bool()) {
      CheckLookupSymbol(view, image, expected,
                        DrawNameQuery(&input, params, expected));
    } else {
      CheckLookupByAddress(view, image, expected,
                           DrawAddress(&input, image, expected));
    }
  }
}

}  // namespace elf_fuzzing
}  // namespace zarnet
