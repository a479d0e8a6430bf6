#include "config/build_info.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace qirova::build {
namespace {

// The GNU build-id note among the notes of one PT_NOTE segment of `size` bytes; every length
// is checked against what is left of the segment.
std::string build_id_in(const unsigned char* p, size_t size) {
  auto pad4 = [](size_t n) { return (n + 3) & ~size_t(3); };
  while (size >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) h;
    std::memcpy(&h, p, sizeof h);
    p += sizeof h;
    size -= sizeof h;
    const size_t name = pad4(h.n_namesz), desc = pad4(h.n_descsz);
    if (name > size || desc > size - name) return {};
    if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(p, "GNU", 4) == 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out;
      for (size_t i = 0; i < h.n_descsz; ++i) {
        out += kHex[p[name + i] >> 4];
        out += kHex[p[name + i] & 15];
      }
      return out;
    }
    p += name + desc;
    size -= name + desc;
  }
  return {};
}

}  // namespace

std::string linked_build_id() {
  std::string id;
  // The first object dl_iterate_phdr reports is the executable itself.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) -> int {
        auto& found = *static_cast<std::string*>(out);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum && found.empty(); ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          found = build_id_in(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
        }
        return 1;  // the executable only
      },
      &id);
  return id;
}

}  // namespace qirova::build
