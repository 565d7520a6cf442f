/*
 * Turns code addresses into readable function names. The constructor maps the running executable,
 * collects its function symbols and sorts them by start address; lookups then subtract the load
 * bias and search that list. Addresses outside the program, or any address when no symbols were
 * collected, go to the dynamic linker instead. The name-shortening function is separate and works
 * on text alone.
 */
#include "desktop/diagnostics/stack_symbols.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::desktop::watchdog {

namespace {

struct ProgramLoad {
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  bool found = false;
};

// The program itself is the first object the loader lists.
int firstObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* load = static_cast<ProgramLoad*>(data);
  load->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Program headers hold link-time addresses, so the load bias is added to get the range in
    // memory; the end is exclusive.
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    load->ranges.emplace_back(begin, begin + ph.p_memsz);
  }
  load->found = true;
  // Nonzero ends the iteration, so later libraries never overwrite the program's bias.
  return 1;
}

QString demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not a mangled C++ one, such as main, fails here and is returned as it stands.
  if (status != 0 || plain == nullptr) return QString::fromLatin1(name);
  QString out = QString::fromLatin1(plain);
  std::free(plain);  // NOLINT: the demangler's buffer is malloc'd
  return out;
}

}  // namespace

StackSymbols::StackSymbols() {
  ProgramLoad load;
  dl_iterate_phdr(&firstObject, &load);
  // Each early return leaves symbols_ empty, which sends function() to dladdr.
  if (!load.found) return;
  bias_ = load.bias;
  programRanges_ = std::move(load.ranges);
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    ::close(fd);
    return;
  }
  mapSize_ = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, mapSize_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  // Set only for a successful mapping, since the destructor unmaps whatever non-null pointer it
  // finds. The mapping outlives the closed descriptor and must last as long as the object, because
  // names_ points into it.
  map_ = map;
  const auto* bytes = static_cast<const unsigned char*>(map_);
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shentsize != sizeof(ElfW(Shdr)) ||
      eh->e_shoff == 0 || eh->e_shoff + std::uint64_t{eh->e_shnum} * sizeof(ElfW(Shdr)) > mapSize_) {
    return;
  }
  const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    const ElfW(Shdr)& table = sections[i];
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= eh->e_shnum) continue;
    const ElfW(Shdr)& strings = sections[table.sh_link];
    if (table.sh_offset + table.sh_size > mapSize_ || strings.sh_offset + strings.sh_size > mapSize_ ||
        table.sh_entsize != sizeof(ElfW(Sym))) {
      continue;
    }
    names_ = reinterpret_cast<const char*>(bytes + strings.sh_offset);
    namesSize_ = strings.sh_size;
    const auto* syms = reinterpret_cast<const ElfW(Sym)*>(bytes + table.sh_offset);
    const std::size_t count = table.sh_size / sizeof(ElfW(Sym));
    symbols_.reserve(count / 2);
    for (std::size_t k = 0; k < count; ++k) {
      const ElfW(Sym)& s = syms[k];
      // The low four bits of st_info are the symbol's type; a zero value marks a function not
      // defined in the program.
      if ((s.st_info & 0xf) != STT_FUNC || s.st_value == 0 || s.st_name >= namesSize_) continue;
      symbols_.push_back(Symbol{s.st_value, s.st_size, s.st_name});
    }
    break;
  }
  std::sort(symbols_.begin(), symbols_.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
}

StackSymbols::~StackSymbols() {
  if (map_ != nullptr) ::munmap(map_, mapSize_);
}

QString StackSymbols::function(std::uintptr_t address) const {
  const bool inProgram = std::any_of(programRanges_.begin(), programRanges_.end(), [&](const auto& range) {
    return address >= range.first && address < range.second;
  });
  if (inProgram && !symbols_.empty()) {
    const std::uint64_t at = address - bias_;
    // Finds the first symbol starting after the address, so the one before it is the only
    // candidate. A symbol at 0x1000 of size 0x20 covers 0x101f but not 0x1020; size zero counts as
    // one byte.
    auto after = std::upper_bound(symbols_.begin(), symbols_.end(), at,
                                  [](std::uint64_t a, const Symbol& s) { return a < s.start; });
    if (after != symbols_.begin()) {
      const Symbol& s = *(after - 1);
      if (at < s.start + std::max<std::uint64_t>(s.size, 1)) return demangled(names_ + s.name);
    }
    return QString();
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    return demangled(info.dli_sname);
  }
  return QString();
}

QString StackSymbols::moduleOffset(std::uintptr_t address) {
  Dl_info info{};
  // With no module known, the raw address is all that can be shown.
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) {
    return QStringLiteral("0x%1").arg(static_cast<qulonglong>(address), 0, 16);
  }
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  return QStringLiteral("%1+0x%2")
      .arg(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName())
      .arg(static_cast<qulonglong>(address - base), 0, 16);
}

QString shortFunctionName(const QString& demangledName) {
  QString s = demangledName;
  // Removed before the scan, or its own '(' would be taken for the start of the parameters.
  s.remove(QStringLiteral("(anonymous namespace)::"));
  // The parameter list starts at the first '(' outside template arguments
  // that does not belong to an operator's name.
  int angle = 0;
  int cut = -1;
  int op = -1;  // where an operator's name starts: its brackets are no template's
  for (int i = 0; i < s.size() && cut < 0; ++i) {
    const QChar c = s[i];
    if (angle == 0 && s.mid(i, 8) == QLatin1String("operator")) {
      op = i;
      int j = i + 8;
      // The call operator's own brackets are part of its name, so the cut in operator()(int) falls
      // at the second pair.
      if (s.mid(j, 2) == QLatin1String("()")) j += 2;
      while (j < s.size() && s[j] != QLatin1Char('(')) ++j;
      if (j < s.size()) cut = j;
      break;
    }
    if (c == QLatin1Char('<')) {
      ++angle;
    } else if (c == QLatin1Char('>') && angle > 0) {
      --angle;
    } else if (c == QLatin1Char('(') && angle == 0) {
      cut = i;
    }
  }
  const QString rest = cut < 0 ? QString() : s.mid(cut);
  // A lambda's marker comes after the enclosing function's parameter list:
  // ns::run()::{lambda(int)#1}::operator()(int) const is cut after run and ends as
  // ns::run::<lambda>.
  const bool lambda = rest.contains(QLatin1String("::$_")) || rest.contains(QLatin1String("{lambda")) ||
                      rest.contains(QLatin1String("'lambda"));
  const QString head = cut < 0 ? s : s.left(cut);
  // The operator's name is set aside so that its < or > is not read as a template bracket: bool
  // ns::Id::operator<(int) becomes ns::Id::operator<.
  const QString scoped = op < 0 ? head : head.left(op);
  // No template arguments, and no return type (what a space at the top
  // level leaves before the name).
  QString plain;
  angle = 0;
  for (const QChar c : scoped) {
    if (c == QLatin1Char('<')) {
      ++angle;
    } else if (c == QLatin1Char('>') && angle > 0) {
      --angle;
    } else if (angle == 0) {
      plain.append(c);
    }
  }
  const int space = plain.lastIndexOf(QLatin1Char(' '));
  if (space >= 0) plain = plain.mid(space + 1);
  if (op >= 0) plain += head.mid(op);
  if (lambda) plain += QStringLiteral("::<lambda>");
  return plain;
}

}  // namespace tandrel::desktop::watchdog
