// The images on which a reader of mapped ELF images must end the process,
// one row per kind and per order in which faults meet, with the exact
// report that the first failed check gives. Model-based fuzzers never
// generate these images; the death tests run them.
//
// Every row starts from FatalBaseBuilder(): definition 1 "libt.so" and a
// well-formed global function "before" at offset 0x10 with version index 0
// (version ""), so that a lookup that stops at "before" must return, and one
// that goes past it must fail. The rows add their symbols behind it.
#ifndef ZARNET_TESTING_ELF_FATAL_IMAGES_H_
#define ZARNET_TESTING_ELF_FATAL_IMAGES_H_

#include <elf.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/elf_image_builder.h"

namespace zarnet {
namespace elf_testing {

constexpr Elf64_Addr kFatalLinkBase = 0x400000;
constexpr size_t kBeforeOffset = 0x10;

struct FatalImageCase {
  const char* name;
  std::function<void(ElfImageBuilder&)> change;
  const char* condition;  // The check's source text.
  const char* message;
};

inline ElfImageBuilder FatalBaseBuilder() {
  ElfImageBuilder builder;
  builder.SetLinkBase(kFatalLinkBase);
  builder.AddVersionDefinition(1, {"libt.so"});
  builder.AddSymbol({"before", kBeforeOffset, 8, STT_FUNC, STB_GLOBAL, 0});
  return builder;
}

// A death-test pattern that matches `text` literally.
inline std::string LiteralPattern(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

// The whole report line of a failed check in elf_mem_image.cc.
inline std::string FatalReportPattern(const FatalImageCase& c) {
  return "elf_mem_image\\.cc:[0-9]+: FATAL: " +
         LiteralPattern(std::string("Check ") + c.condition +
                        " failed: " + c.message);
}

constexpr char kVerdefCondition[] =
    "0 <= index && static_cast<size_t>(index) <= verdefnum_";
constexpr char kEntryCountCondition[] =
    "version_definition->vd_cnt == 1 || version_definition->vd_cnt == 2";
constexpr char kStrsizeCondition[] = "offset < strsize_";
constexpr char kLinkBaseCondition[] = "link_base_ < sym->st_value";

inline void AddFunction(ElfImageBuilder& b, const char* name,
                        Elf64_Versym versym, size_t offset = 0x20) {
  b.AddSymbol({name, offset, 8, STT_FUNC, STB_GLOBAL, versym});
}

// A relocated symbol whose st_value is `st_value` itself.
inline void AddAtValue(ElfImageBuilder& b, const char* name,
                       Elf64_Addr st_value, Elf64_Versym versym = 1) {
  ElfSymbolDesc symbol(name, st_value, 8, STT_OBJECT, STB_GLOBAL, versym);
  symbol.absolute = true;
  b.AddSymbol(symbol);
}

// "<prefix><number>", built without operator+ on a temporary, which GCC 12
// warns about under C++20 (-Wrestrict, a false positive).
inline std::string Numbered(const char* prefix, uint64_t number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

// Definitions 2 .. last, each with one name "V<index>".
inline void AddDefinitions(ElfImageBuilder& b, int last) {
  for (int i = 2; i <= last; ++i) {
    b.AddVersionDefinition(static_cast<Elf64_Half>(i),
                           {Numbered("V", static_cast<uint64_t>(i))});
  }
}

// DT_STRSZ just at the string that `symbol`'s name starts: that name and
// every later string (version names come last) are out of range.
inline void CutStringsAtName(ElfImageBuilder& b, int symbol) {
  b.SetStrsz(b.Build().layout().symbol_name_offsets[symbol]);
}

inline const std::vector<FatalImageCase>& FatalImageCases() {
  static const std::vector<FatalImageCase> cases = {
      // A defined symbol's masked version index must be at most DT_VERDEFNUM.
      {"version index past DT_VERDEFNUM",
       [](ElfImageBuilder& b) { AddFunction(b, "f", 2); }, kVerdefCondition,
       "index out of range"},
      {"hidden version index past DT_VERDEFNUM",
       [](ElfImageBuilder& b) { AddFunction(b, "f", 0x8002); },
       kVerdefCondition, "index out of range"},
      {"version index 0x7fff",
       [](ElfImageBuilder& b) { AddFunction(b, "f", 0x7fff); },
       kVerdefCondition, "index out of range"},
      {"version index past a DT_VERDEFNUM beyond 64 definitions",
       [](ElfImageBuilder& b) {
         AddDefinitions(b, 80);
         AddFunction(b, "f", 81);
       },
       kVerdefCondition, "index out of range"},
      // A definition that a defined symbol reaches has one or two entries.
      {"reached definition with vd_cnt 0",
       [](ElfImageBuilder& b) {
         b.AddVersionDefinition(2, {"T_1", "libt.so"}).vd_cnt = 0;
         AddFunction(b, "f", 2);
       },
       kEntryCountCondition, "wrong number of entries"},
      {"reached definition with vd_cnt 3",
       [](ElfImageBuilder& b) {
         b.AddVersionDefinition(2, {"T_1", "libt.so"}).vd_cnt = 3;
         AddFunction(b, "f", 2);
       },
       kEntryCountCondition, "wrong number of entries"},
      {"reached definition with three names",
       [](ElfImageBuilder& b) {
         b.AddVersionDefinition(2, {"a", "b", "c"});
         AddFunction(b, "f", 2);
       },
       kEntryCountCondition, "wrong number of entries"},
      {"reached definition 70 of 80 with vd_cnt 3",
       [](ElfImageBuilder& b) {
         AddDefinitions(b, 69);
         b.AddVersionDefinition(70, {"V70", "V2"}).vd_cnt = 3;
         AddFunction(b, "f", 70);
         b.SetVerdefNum(80);
       },
       kEntryCountCondition, "wrong number of entries"},
      // An undefined symbol does not check its index; the defined one does.
      {"definition with vd_cnt 0 met by an undefined symbol first",
       [](ElfImageBuilder& b) {
         b.AddVersionDefinition(2, {"T_1"}).vd_cnt = 0;
         const int undefined =
             b.AddSymbol({"u", 0, 0, STT_FUNC, STB_GLOBAL, 2});
         b.symbol(undefined).st_shndx = SHN_UNDEF;
         AddFunction(b, "f", 2);
       },
       kEntryCountCondition, "wrong number of entries"},
      // Names and version names start inside the string table.
      {"symbol name past DT_STRSZ",
       [](ElfImageBuilder& b) {
         AddFunction(b, "f", 0);
         CutStringsAtName(b, 2);
       },
       kStrsizeCondition, "offset out of range"},
      {"undefined symbol's name past DT_STRSZ",
       [](ElfImageBuilder& b) {
         const int undefined =
             b.AddSymbol({"u", 0, 0, STT_FUNC, STB_GLOBAL, 0});
         b.symbol(undefined).st_shndx = SHN_UNDEF;
         CutStringsAtName(b, 2);
       },
       kStrsizeCondition, "offset out of range"},
      {"version name past DT_STRSZ",
       [](ElfImageBuilder& b) {
         b.AddVersionDefinition(2, {"T_1"});
         AddFunction(b, "f", 2);
         // "T_1", the last string, starts at DT_STRSZ.
         b.SetStrsz(b.Build().layout().strsz - 4);
       },
       kStrsizeCondition, "offset out of range"},
      // A relocated symbol lies above the link base.
      {"relocated symbol at the link base",
       [](ElfImageBuilder& b) { AddAtValue(b, "f", kFatalLinkBase); },
       kLinkBaseCondition, "symbol out of range"},
      {"relocated symbol below the link base",
       [](ElfImageBuilder& b) { AddAtValue(b, "f", kFatalLinkBase - 1); },
       kLinkBaseCondition, "symbol out of range"},
      {"relocated symbol at 0",
       [](ElfImageBuilder& b) { AddAtValue(b, "f", 0); }, kLinkBaseCondition,
       "symbol out of range"},
      // Two faults in one symbol: name, then version, then address.
      {"name and version of one symbol",
       [](ElfImageBuilder& b) {
         AddFunction(b, "f", 5);
         CutStringsAtName(b, 2);
       },
       kStrsizeCondition, "offset out of range"},
      {"version and address of one symbol",
       [](ElfImageBuilder& b) { AddAtValue(b, "f", 0, 5); }, kVerdefCondition,
       "index out of range"},
      // Two faulty symbols: the first in table order fails.
      {"bad address, then bad version",
       [](ElfImageBuilder& b) {
         AddAtValue(b, "f", 0);
         AddFunction(b, "g", 5);
       },
       kLinkBaseCondition, "symbol out of range"},
      {"bad version, then bad address",
       [](ElfImageBuilder& b) {
         AddFunction(b, "f", 5);
         AddAtValue(b, "g", 0);
       },
       kVerdefCondition, "index out of range"},
      {"good index used, then bad definition",
       [](ElfImageBuilder& b) {
         b.AddVersionDefinition(2, {"T_1"});
         b.AddVersionDefinition(3, {"T_2"}).vd_cnt = 0;
         AddFunction(b, "f", 2);
         AddFunction(b, "g", 1);
         AddFunction(b, "h", 3);
       },
       kEntryCountCondition, "wrong number of entries"},
  };
  return cases;
}

inline ElfImage BuildFatalImage(const FatalImageCase& c) {
  ElfImageBuilder builder = FatalBaseBuilder();
  c.change(builder);
  return builder.Build();
}

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_ELF_FATAL_IMAGES_H_
