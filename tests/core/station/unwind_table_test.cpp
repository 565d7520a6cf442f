// The program's unwind lookup table (.eh_frame_hdr) as the linker wrote it:
// an exception can be caught only when the entry found for each function's
// address describes that function. A linker that keeps an empty entry there
// (lld 14 with gcc's objects) ends the program at the first throw from it.

#include <gtest/gtest.h>

#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

const std::uint8_t* g_unwind_header = nullptr;

int unwind_find_main_program(dl_phdr_info* info, std::size_t, void*) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;  // a shared library
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME)
      g_unwind_header = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  }
  return 1;
}

template <typename T>
T unwind_read(const std::uint8_t*& p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  p += sizeof value;
  return value;
}

std::uint64_t unwind_uleb(const std::uint8_t*& p) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = *p++;
    value |= std::uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
  }
}

// Bytes of a pointer in DWARF exception-header encoding <encoding>; 0 when unknown.
int unwind_pointer_size(std::uint8_t encoding) {
  switch (encoding & 0x0f) {
    case 0x00: return 8;  // absptr
    case 0x02: case 0x0a: return 2;
    case 0x03: case 0x0b: return 4;
    case 0x04: case 0x0c: return 8;
    default: return 0;
  }
}

// The FDE pointer encoding of a CIE ("R" of its augmentation); 0xff when it has none.
std::uint8_t unwind_fde_encoding(const std::uint8_t* cie) {
  const std::uint8_t* p = cie + 8;  // length, CIE id
  const std::uint8_t version = *p++;
  const std::string augmentation(reinterpret_cast<const char*>(p));
  p += augmentation.size() + 1;
  if (augmentation.empty() || augmentation[0] != 'z') return 0xff;
  unwind_uleb(p);  // code alignment
  unwind_uleb(p);  // data alignment (its sign does not matter here)
  if (version == 1) ++p; else unwind_uleb(p);  // return address register
  unwind_uleb(p);  // augmentation data length
  for (std::size_t i = 1; i < augmentation.size(); ++i) {
    const char c = augmentation[i];
    if (c == 'R') return *p;
    if (c == 'L') ++p;
    if (c == 'P') {
      const std::uint8_t encoding = *p++;
      p += unwind_pointer_size(encoding);
    }
  }
  return 0xff;
}

TEST(Unwinding, EveryEntryOfTheLookupTableDescribesItsFunction) {
  dl_iterate_phdr(unwind_find_main_program, nullptr);
  ASSERT_NE(g_unwind_header, nullptr) << "the program has no .eh_frame_hdr";
  const std::uint8_t* p = g_unwind_header;
  ASSERT_EQ(p[0], 1);     // version
  ASSERT_EQ(p[2], 0x03);  // the count: udata4
  ASSERT_EQ(p[3], 0x3b);  // the table: datarel sdata4, sorted
  p += 4 + unwind_pointer_size(g_unwind_header[1]);
  const std::uint32_t count = unwind_read<std::uint32_t>(p);
  ASSERT_GT(count, 1000u);
  std::uint32_t empty = 0;
  std::string first_empty;
  std::intptr_t previous = INTPTR_MIN;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::intptr_t location = reinterpret_cast<std::intptr_t>(g_unwind_header) + unwind_read<std::int32_t>(p);
    const std::uint8_t* fde = g_unwind_header + unwind_read<std::int32_t>(p);
    ASSERT_GT(location, previous) << "entry " << i << " is out of order";
    previous = location;
    const std::uint8_t* q = fde;
    ASSERT_NE(unwind_read<std::uint32_t>(q), 0xffffffffu);  // 32-bit lengths
    const std::uint8_t* cie = q - unwind_read<std::int32_t>(q);
    const std::uint8_t encoding = unwind_fde_encoding(cie);
    ASSERT_EQ(unwind_pointer_size(encoding), 4) << "entry " << i;
    const std::uint8_t* begin_field = q;
    std::intptr_t begin = unwind_read<std::int32_t>(q);
    if ((encoding & 0x70) == 0x10) begin += reinterpret_cast<std::intptr_t>(begin_field);  // pcrel
    ASSERT_EQ(begin, location) << "entry " << i << " points at another function's FDE";
    if (unwind_read<std::uint32_t>(q) == 0 && empty++ == 0) first_empty = std::to_string(location);
  }
  EXPECT_EQ(empty, 0u) << "first empty entry at address " << first_empty << " of " << count;
}

}  // namespace
