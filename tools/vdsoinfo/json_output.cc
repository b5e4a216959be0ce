/*
 * Turns a Report into one JSON object on standard output. WriteJsonReport opens the object and
 * hands a single JsonWriter to the section writers in turn; each adds its own key and one value
 * and closes what it opened, because the next one carries on at the nesting level it leaves. A
 * section whose optional is empty becomes null instead of being left out. Text goes to stdout
 * after each symbol during the image walk, and whatever has gathered since then goes out in the
 * last Flush.
 */
#include "tools/vdsoinfo/json_output.h"

#include <cstdio>

#include "tools/vdsoinfo/json.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::ElfMemImageCheck;

// Members added after schema version 1 come last: hidden, needed_version,
// version_table.
void WriteSymbol(const SymbolRow& row, JsonWriter* json) {
  // Indexed by the VersionTable value, so the entries must keep that enum's order. The kNone check
  // below keeps its null entry from String, whose string_view cannot be built from a null pointer.
  static const char* const kTables[] = {nullptr, "DT_VERDEF", "DT_VERNEED"};
  const Elf64_Sym& sym = *row.symbol;
  json->BeginObject()
      .Key("index")
      .Int(row.index)
      .Text("name", row.name)
      .Text("version", row.version)
      .Key("address")
      .Hex(AddressOf(row.address))
      .Key("value")
      .Hex(sym.st_value)
      .Key("size")
      .Int(static_cast<int64_t>(sym.st_size))
      .Key("type")
      .String(TypeName(ELF64_ST_TYPE(sym.st_info)))
      .Key("bind")
      .String(BindName(ELF64_ST_BIND(sym.st_info)))
      .Key("shndx")
      .Int(sym.st_shndx)
      .Key("hidden")
      .Bool(row.hidden);
  // Text takes a string_view, so a null pointer has to be turned into a JSON null before the call.
  if (row.needed_version != nullptr) {
    json->Text("needed_version", row.needed_version);
  } else {
    json->Key("needed_version").Null();
  }
  json->Key("version_table");
  if (row.version_table != VersionTable::kNone) {
    json->String(kTables[static_cast<int>(row.version_table)]);
  } else {
    json->Null();
  }
  json->EndObject();
}

void WriteImage(const ImageFacts& image, JsonWriter* json) {
  const bool present = image.present();
  json->Key("image").BeginObject().Key("source").String(
      image.path != nullptr ? "file" : "vdso");
  if (image.path != nullptr) {
    json->Text("path", image.path);
  } else {
    json->Key("path").Null();
  }
  json->Key("present").Bool(present).Key("absent_reason");
  if (present) {
    json->Null();
  } else {
    json->String(image.absent_reason);
  }
  json->Key("base");
  // A zero base is written as null, not as the string "0x0".
  if (image.base != 0) {
    json->Hex(image.base);
  } else {
    json->Null();
  }
  json->Key("symbols").BeginArray();
  // Flushing inside the walk keeps about one symbol in memory at a time. The nesting state sits in
  // has_members_, apart from the flushed text, so the array simply continues. The first flush also
  // carries the members written before the array.
  ForEachSymbol(image, [json](const SymbolRow& row) {
    WriteSymbol(row, json);
    json->Flush(stdout);
  });
  json->EndArray();
  // Added after schema version 1.
  static const char* const kVerdicts[] = {"present", "absent", "unsafe"};
  // The verdict's integer value picks the word, so kVerdicts must follow the order of the enum.
  json->Key("elf_mem_image")
      .String(kVerdicts[static_cast<int>(image.elf_mem_image)])
      .Key("elf_mem_image_reason");
  if (image.elf_mem_image == ElfMemImageCheck::Verdict::kPresent) {
    json->Null();
  } else {
    json->String(image.elf_mem_image_reason);
  }
  json->EndObject();
}

void WriteLookup(const std::optional<LookupFacts>& lookup, JsonWriter* json) {
  static const char* const kCoverage[] = {"global", "non-global", "none"};
  json->Key("lookup");
  if (!lookup) {
    json->Null();
    return;
  }
  json->BeginObject()
      .Key("offset")
      .Hex(lookup->offset)
      .Key("address")
      .Hex(lookup->address)
      .Key("coverage")
      .String(kCoverage[static_cast<int>(lookup->coverage)])
      .Key("symbol");
  // With coverage kNone, lookup->symbol is not read; WriteSymbol would dereference its symbol
  // pointer.
  if (lookup->coverage != Coverage::kNone) {
    WriteSymbol(lookup->symbol, json);
  } else {
    json->Null();
  }
  json->EndObject();
}

// Added after schema version 1, last: the function at a FILE's ADDRESS.
void WriteFunction(const std::optional<FunctionFacts>& function,
                   JsonWriter* json) {
  json->Key("function");
  if (!function) {
    json->Null();
    return;
  }
  json->BeginObject()
      .Key("link_address")
      .Hex(function->link_address)
      .Key("source")
      .String(debugging_internal::SymbolSourceName(function->source))
      .Key("found")
      .Bool(function->found);
  if (function->found) {
    json->Text("name", function->name);
    // An empty demangled string means null here, while the raw name is still written.
    if (function->demangled.empty()) {
      json->Key("demangled").Null();
    } else {
      json->Text("demangled", function->demangled);
    }
    json->Key("start")
        .Hex(function->start)
        .Key("size")
        .Int(static_cast<int64_t>(function->size));
  } else {
    // Writes the same four members as the found branch, in the same order, so the object's shape
    // does not depend on the result.
    json->Key("name").Null().Key("demangled").Null();
    json->Key("start").Null().Key("size").Null();
  }
  json->EndObject();
}

void WriteCpu(const std::optional<CpuFacts>& cpu, JsonWriter* json) {
  static const char* const kRoutine[] = {"vdso", "syscall", "other"};
  json->Key("getcpu");
  if (!cpu) {
    json->Null();
    return;
  }
  json->BeginObject()
      .Key("routine")
      .String(kRoutine[static_cast<int>(cpu->routine)])
      .Key("address")
      .Hex(cpu->address);
  // cpu->symbol is read for the kVdso routine only; the other routines give null for both members.
  if (cpu->routine == Routine::kVdso) {
    json->Text("symbol", cpu->symbol.name).Text("version", cpu->symbol.version);
  } else {
    json->Key("symbol").Null().Key("version").Null();
  }
  json->Key("cpu")
      .Int(cpu->cpu)
      .Key("sched_getcpu")
      .Int(cpu->sched_cpu)
      .EndObject();
}

void WriteProbes(const std::optional<std::vector<Probe>>& probes,
                 JsonWriter* json) {
  json->Key("readable");
  // No probes at all gives null, whereas a present but empty vector gives [].
  if (!probes) {
    json->Null();
    return;
  }
  json->BeginArray();
  for (const Probe& probe : *probes) {
    json->BeginObject()
        .Key("what")
        .String(probe.what)
        .Key("address")
        .Hex(probe.address)
        .Key("readable")
        .Bool(probe.readable)
        .EndObject();
  }
  json->EndArray();
}

}  // namespace

void WriteJsonReport(const Report& report) {
  JsonWriter json;
  json.BeginObject().Key("schema_version").Int(kJsonSchemaVersion);
  WriteImage(report.image, &json);
  WriteLookup(report.lookup, &json);
  WriteCpu(report.cpu, &json);
  WriteProbes(report.probes, &json);
  WriteFunction(report.function, &json);
  json.EndObject();
  // Sends what the sections after the symbol walk left in the writer. It must come before the
  // newline, which bypasses the writer and goes straight to the same stdio stream.
  json.Flush(stdout);
  std::printf("\n");
}

}  // namespace vdsoinfo
}  // namespace zarnet
