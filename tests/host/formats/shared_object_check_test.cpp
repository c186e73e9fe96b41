// The check of a shared object against its own ELF headers: files cut short
// and headers that reach past the end (also by sums that overflow) are
// refused with the furthest byte they describe; files that are no ELF
// object the check reads are left to the loader.
#include <gtest/gtest.h>

#include <elf.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/formats/shared_object_check.h"
#include "tests/support/run_program.h"

namespace zent::host {
namespace {

std::string gainPlugin() {
  const std::string program = test::programPath("zent-plugin-host");
  return program.substr(0, program.rfind('/')) + "/test-plugins/Zent Test Gain.clap";
}

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <class T>
void put(std::vector<uint8_t>& bytes, size_t at, const T& value) {
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A 64-bit little-endian head with one program header at 64 and, when
// `sections` is set, a section table at 120.
std::vector<uint8_t> elf64(Elf64_Phdr segment, uint16_t sections = 0, uint16_t phentsize = sizeof(Elf64_Phdr)) {
  Elf64_Ehdr head{};
  std::memcpy(head.e_ident, ELFMAG, SELFMAG);
  head.e_ident[EI_CLASS] = ELFCLASS64;
  head.e_ident[EI_DATA] = ELFDATA2LSB;
  head.e_ident[EI_VERSION] = EV_CURRENT;
  head.e_type = ET_DYN;
  head.e_machine = EM_X86_64;
  head.e_phoff = 64;
  head.e_phentsize = phentsize;
  head.e_phnum = 1;
  head.e_shentsize = sizeof(Elf64_Shdr);
  head.e_shnum = sections;
  head.e_shoff = sections ? 120 : 0;
  std::vector<uint8_t> bytes;
  put(bytes, 0, head);
  put(bytes, 64, segment);
  return bytes;
}

class SharedObjectCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zent-elf-check-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder = name;
  }
  void TearDown() override {
    for (const std::string& path : written) unlink(path.c_str());
    rmdir(folder.c_str());
  }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    written.push_back(path);
    return path;
  }
  // The check's reason, or "whole" when it passes the file.
  static std::string verdict(const std::string& path) {
    std::string reason;
    return sharedObjectIsWhole(path, reason) ? "whole" : reason;
  }
  static std::string cutShort(const std::string& path, size_t holds, const std::string& describes) {
    return path + " is cut short: it holds " + std::to_string(holds) + " bytes of the " + describes +
           " its ELF headers describe";
  }

  std::string folder;
  std::vector<std::string> written;
};

TEST_F(SharedObjectCheck, PluginWholeAndCut) {
  const std::vector<uint8_t> whole = fileBytes(gainPlugin());
  ASSERT_GT(whole.size(), 4096u);
  EXPECT_EQ(verdict(gainPlugin()), "whole");
  // The linker writes the section table last: every cut is short of the whole size.
  const std::string total = std::to_string(whole.size());
  for (size_t size : {size_t(4096), whole.size() - 1}) {
    SCOPED_TRACE(size);
    const std::string path = write("cut.clap", std::vector<uint8_t>(whole.begin(), whole.begin() + size));
    EXPECT_EQ(verdict(path), cutShort(path, size, total));
  }
}

TEST_F(SharedObjectCheck, CraftedHeaders) {
  Elf64_Phdr inside{};
  inside.p_type = PT_LOAD;
  inside.p_offset = 0;
  inside.p_filesz = 64;
  Elf64_Phdr beyond = inside;
  beyond.p_offset = 100;
  beyond.p_filesz = 4000;
  Elf64_Phdr overflowing = inside;
  overflowing.p_offset = ~uint64_t(0) - 7;
  overflowing.p_filesz = 16;
  Elf64_Phdr memoryOnly = beyond;  // no bytes in the file: nothing to map from it
  memoryOnly.p_filesz = 0;
  memoryOnly.p_memsz = 1 << 20;

  // Extended numbering: e_shnum 0 and the count in section 0's sh_size.
  std::vector<uint8_t> extended = elf64(inside, 1);
  Elf64_Shdr first{};
  first.sh_size = 1000;
  put(extended, 120, first);
  put(extended, offsetof(Elf64_Ehdr, e_shnum), uint16_t(0));
  // A section with bytes past the end, and one of no bytes (.bss) past it.
  std::vector<uint8_t> sections = elf64(inside, 2);
  Elf64_Shdr data{};
  data.sh_type = SHT_PROGBITS;
  data.sh_offset = 200;
  data.sh_size = 300;
  put(sections, 120 + 64, data);
  std::vector<uint8_t> bss = sections;
  data.sh_type = SHT_NOBITS;
  put(bss, 120 + 64, data);

  std::vector<uint8_t> elf32(52);
  std::memcpy(elf32.data(), ELFMAG, SELFMAG);
  elf32[EI_CLASS] = ELFCLASS32;
  elf32[EI_DATA] = ELFDATA2LSB;
  put(elf32, offsetof(Elf32_Ehdr, e_phoff), uint32_t(52));
  put(elf32, offsetof(Elf32_Ehdr, e_phentsize), uint16_t(sizeof(Elf32_Phdr)));
  put(elf32, offsetof(Elf32_Ehdr, e_phnum), uint16_t(1));
  Elf32_Phdr segment32{};
  segment32.p_offset = 60;
  segment32.p_filesz = 1000;
  put(elf32, 52, segment32);

  std::vector<uint8_t> bigEndian = elf64(beyond);
  bigEndian[EI_DATA] = ELFDATA2MSB;
  std::vector<uint8_t> shortTable = elf64(inside);
  shortTable.resize(100);
  std::vector<uint8_t> manyPhdrs = elf64(inside);
  put(manyPhdrs, offsetof(Elf64_Ehdr, e_phnum), uint16_t(0xffff));

  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* describes;  // null: whole
  } cases[] = {
      {"inside", elf64(inside), nullptr},
      {"segment beyond", elf64(beyond), "4100"},
      {"overflowing sum", elf64(overflowing), "18446744073709551615"},
      {"memory only", elf64(memoryOnly), nullptr},
      {"program table beyond", shortTable, "120"},
      {"65535 program headers", manyPhdrs, "3670024"},  // 64 + 65535 x 56
      {"extended section count", extended, "64120"},    // 120 + 1000 x 64
      {"section beyond", sections, "500"},
      {"no-bytes section beyond", bss, nullptr},
      {"32-bit segment beyond", elf32, "1060"},
      {"another header size", elf64(beyond, 0, 32), nullptr},  // the loader refuses it
      {"big-endian", bigEndian, nullptr},                      // the loader refuses it
      {"text", std::vector<uint8_t>{'n', 'o', 't', ' ', 'E', 'L', 'F'}, nullptr},
      {"empty", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.bytes);
    EXPECT_EQ(verdict(path), c.describes ? cutShort(path, c.bytes.size(), c.describes) : "whole");
  }
  EXPECT_EQ(verdict(folder + "/missing"), "whole");  // the loader says why
}

}  // namespace
}  // namespace zent::host
