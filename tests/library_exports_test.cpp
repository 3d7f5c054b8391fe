// The shipped library as a game loads it: one exported symbol, no shared library but the C
// runtime, and no symbol version newer than the oldest glibc it is meant for. Read from the ELF
// file's dynamic symbol table, dynamic section and version needs.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Reads a 64-bit little-endian shared object from a copy of its bytes, so that the tests can
// compare what the library exports and needs with what it may. Each query picks the sections of
// one type, walks their records and looks names up in the string table that the section's sh_link
// points to. Valid must hold before the answers mean anything. Offsets come from the file itself,
// so Read and String stop at its end, yielding zeros or a shorter name.
class ElfFile {
 public:
  explicit ElfFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  bool Valid() const {
    if (bytes_.size() < sizeof(Elf64_Ehdr)) return false;
    const Elf64_Ehdr header = Header();
    // The byte order matters because Read copies fields as they stand, and the entry size because
    // Section steps by sizeof(Elf64_Shdr). The last term keeps the section header table inside the
    // file.
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
           header.e_type == ET_DYN && header.e_shentsize == sizeof(Elf64_Shdr) &&
           header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) <= bytes_.size();
  }

  // Names of the symbols the library defines for others: global or weak, not hidden.
  std::set<std::string> DefinedDynamicSymbols() const {
    std::set<std::string> names;
    for (const Elf64_Shdr& section : Sections(SHT_DYNSYM)) {
      const Elf64_Shdr strings = Section(section.sh_link);
      for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size;
           offset += sizeof(Elf64_Sym)) {
        const auto symbol = Read<Elf64_Sym>(section.sh_offset + offset);
        const unsigned binding = ELF64_ST_BIND(symbol.st_info);
        // An undefined symbol is an import, not an export; the test also drops the null entry that
        // opens a symbol table.
        const bool exported = symbol.st_shndx != SHN_UNDEF &&
                              (binding == STB_GLOBAL || binding == STB_WEAK) &&
                              ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT;
        if (exported) names.insert(String(strings, symbol.st_name));
      }
    }
    return names;
  }

  std::set<std::string> NeededLibraries() const {
    std::set<std::string> names;
    for (const Elf64_Shdr& section : Sections(SHT_DYNAMIC)) {
      const Elf64_Shdr strings = Section(section.sh_link);
      for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= section.sh_size;
           offset += sizeof(Elf64_Dyn)) {
        const auto entry = Read<Elf64_Dyn>(section.sh_offset + offset);
        // DT_NULL ends the array, and the section may hold unused entries after it.
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED) names.insert(String(strings, entry.d_un.d_val));
      }
    }
    return names;
  }

  // The symbol versions the library asks of the libraries it needs ("GLIBC_2.14", ...).
  std::set<std::string> NeededVersions() const {
    std::set<std::string> names;
    for (const Elf64_Shdr& section : Sections(SHT_GNU_verneed)) {
      const Elf64_Shdr strings = Section(section.sh_link);
      std::size_t need = section.sh_offset;
      for (std::size_t file = 0; file < section.sh_info; ++file) {
        // Two linked lists: sh_info counts the records, one for each needed library, and each has
        // its own chain of versions. vn_aux, vn_next and vna_next are byte distances from the
        // record that holds them. A next of 0 ends its chain; going on would read the same record
        // again.
        const auto entry = Read<Elf64_Verneed>(need);
        std::size_t aux = need + entry.vn_aux;
        for (std::size_t i = 0; i < entry.vn_cnt; ++i) {
          const auto version = Read<Elf64_Vernaux>(aux);
          names.insert(String(strings, version.vna_name));
          if (version.vna_next == 0) break;
          aux += version.vna_next;
        }
        if (entry.vn_next == 0) break;
        need += entry.vn_next;
      }
    }
    return names;
  }

 private:
  template <typename T>
  T Read(std::size_t offset) const {
    T value{};
    // Past the end the value stays zeroed, and a zeroed Elf64_Verneed has vn_next 0, so a bad
    // offset also ends that walk. Copying lets a record start at any address in the buffer.
    if (offset + sizeof(T) <= bytes_.size()) std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  Elf64_Ehdr Header() const { return Read<Elf64_Ehdr>(0); }
  Elf64_Shdr Section(std::size_t index) const {
    return Read<Elf64_Shdr>(Header().e_shoff + index * sizeof(Elf64_Shdr));
  }
  // Empty when the file has no section of this type, which makes the queries return empty sets;
  // the tests therefore also check that something was read.
  std::vector<Elf64_Shdr> Sections(Elf64_Word type) const {
    std::vector<Elf64_Shdr> found;
    for (std::size_t i = 0; i < Header().e_shnum; ++i) {
      const Elf64_Shdr section = Section(i);
      if (section.sh_type == type) found.push_back(section);
    }
    return found;
  }
  std::string String(const Elf64_Shdr& table, std::size_t offset) const {
    std::string text;
    for (std::size_t i = table.sh_offset + offset;
         i < bytes_.size() && i < table.sh_offset + table.sh_size && bytes_[i] != '\0'; ++i) {
      text += bytes_[i];
    }
    return text;
  }

  std::vector<char> bytes_;
};

TEST(LibraryExports, ExactlyTheEntryIsExported) {
  const ElfFile library(VELTRIX_LIBRARY_PATH);
  ASSERT_TRUE(library.Valid()) << VELTRIX_LIBRARY_PATH;
  // Comparing whole sets catches a missing entry as well as a stray export.
  EXPECT_EQ(library.DefinedDynamicSymbols(),
            std::set<std::string>{"VantorGetAudioEffectDefinitions"});
}

TEST(LibraryExports, NeedsOnlyTheCRuntime) {
  const ElfFile library(VELTRIX_LIBRARY_PATH);
  ASSERT_TRUE(library.Valid()) << VELTRIX_LIBRARY_PATH;
  // Names the dynamic loaders of both x86-64 and aarch64, so one list serves either build.
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2",
                                         "ld-linux-aarch64.so.1"};
  const std::set<std::string> needed = library.NeededLibraries();
  for (const char* runtime : {"libasan.so.8", "libubsan.so.1", "libtsan.so.2"}) {
    if (needed.count(runtime) != 0) GTEST_SKIP() << "instrumented build: needs " << runtime;
  }
  // With nothing read, the loop below would pass without having checked a name.
  EXPECT_FALSE(needed.empty());
  for (const std::string& name : needed) EXPECT_EQ(allowed.count(name), 1u) << name;
}

// "GLIBC_2.14" -> {2, 14}; anything else -> {-1, -1}.
std::pair<int, int> GlibcVersion(const std::string& name) {
  int major = -1;
  int minor = -1;
  char rest = 0;
  // The %c detects leftovers. "GLIBC_2.14" fills two fields and matches; "GLIBC_2.2.5" puts its
  // second dot in rest, returns 3 and goes on to the next pattern, where %*d reads the 5 without
  // counting it and the result is 2 again.
  if (std::sscanf(name.c_str(), "GLIBC_%d.%d%c", &major, &minor, &rest) == 2) {
    return {major, minor};
  }
  if (std::sscanf(name.c_str(), "GLIBC_%d.%d.%*d%c", &major, &minor, &rest) == 2) {
    return {major, minor};
  }
  // Constants, since a partial match may already have written major and minor.
  return {-1, -1};
}

// The runtimes that games ship in go back to glibc 2.17; the C++ runtime is linked in, so no
// libstdc++ version may be asked for.
TEST(LibraryExports, NeedsNoSymbolVersionAboveGlibc217) {
  const ElfFile library(VELTRIX_LIBRARY_PATH);
  ASSERT_TRUE(library.Valid()) << VELTRIX_LIBRARY_PATH;
  const std::set<std::string> versions = library.NeededVersions();
  // The base version is 2.2.5 on x86-64 and 2.17 on aarch64, so one of the two has to appear.
  EXPECT_GE(versions.count("GLIBC_2.2.5") + versions.count("GLIBC_2.17"), 1u)
      << "the base version of every import is missing: the version table was not read";
  std::pair<int, int> highest{0, 0};
  for (const std::string& name : versions) {
    const std::pair<int, int> version = GlibcVersion(name);
    EXPECT_NE(version.first, -1) << "not a glibc version: " << name;
    // Pairs compare number by number, so {2, 9} is below {2, 17}, whereas as text "2.9" would come
    // out higher.
    highest = std::max(highest, version);
  }
  EXPECT_LE(highest, std::make_pair(2, 17))
      << "highest glibc version: " << highest.first << "." << highest.second;
}

TEST(LibraryExports, GlibcVersionsAreReadAsNumbers) {
  const struct {
    const char* name;
    std::pair<int, int> version;
  } cases[] = {
      {"GLIBC_2.2.5", {2, 2}},      {"GLIBC_2.17", {2, 17}},  {"GLIBC_2.36", {2, 36}},
      {"GLIBCXX_3.4.29", {-1, -1}}, {"CXXABI_1.3", {-1, -1}}, {"GLIBC_PRIVATE", {-1, -1}},
  };
  for (const auto& c : cases) EXPECT_EQ(GlibcVersion(c.name), c.version) << c.name;
  EXPECT_LT(GlibcVersion("GLIBC_2.9"), GlibcVersion("GLIBC_2.17"));
}

}  // namespace
