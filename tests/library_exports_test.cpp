// The shipped library as a game loads it: one exported symbol, and no shared library but the C
// runtime. Read from the ELF file's dynamic symbol table and dynamic section.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

class ElfFile {
 public:
  explicit ElfFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  bool Valid() const {
    if (bytes_.size() < sizeof(Elf64_Ehdr)) return false;
    const Elf64_Ehdr header = Header();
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
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED) names.insert(String(strings, entry.d_un.d_val));
      }
    }
    return names;
  }

 private:
  template <typename T>
  T Read(std::size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= bytes_.size()) std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  Elf64_Ehdr Header() const { return Read<Elf64_Ehdr>(0); }
  Elf64_Shdr Section(std::size_t index) const {
    return Read<Elf64_Shdr>(Header().e_shoff + index * sizeof(Elf64_Shdr));
  }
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
  EXPECT_EQ(library.DefinedDynamicSymbols(),
            std::set<std::string>{"VantorGetAudioEffectDefinitions"});
}

TEST(LibraryExports, NeedsOnlyTheCRuntime) {
  const ElfFile library(VELTRIX_LIBRARY_PATH);
  ASSERT_TRUE(library.Valid()) << VELTRIX_LIBRARY_PATH;
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2",
                                         "ld-linux-aarch64.so.1"};
  const std::set<std::string> needed = library.NeededLibraries();
  for (const char* runtime : {"libasan.so.8", "libubsan.so.1", "libtsan.so.2"}) {
    if (needed.count(runtime) != 0) GTEST_SKIP() << "instrumented build: needs " << runtime;
  }
  EXPECT_FALSE(needed.empty());
  for (const std::string& name : needed) EXPECT_EQ(allowed.count(name), 1u) << name;
}

}  // namespace
