#pragma once

// Names for the addresses of a stack sample: the program's own functions
// from its symbol table (static functions and lambdas among them), a shared
// library's from the symbols it exports, else the module and offset.

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace tandrel::desktop::watchdog {

class StackSymbols {
 public:
  // Reads the running program's symbol table (tens of milliseconds for a
  // large program: made off the GUI thread).
  StackSymbols();
  ~StackSymbols();
  StackSymbols(const StackSymbols&) = delete;
  StackSymbols& operator=(const StackSymbols&) = delete;

  // The demangled name of the function that holds `address`, or empty.
  QString function(std::uintptr_t address) const;
  // The file name of the module that holds `address` and the address's
  // offset in it, for a frame no symbol names.
  static QString moduleOffset(std::uintptr_t address);
  bool programSymbolsRead() const { return !symbols_.empty(); }

 private:
  struct Symbol {
    std::uint64_t start;
    std::uint64_t size;
    std::uint32_t name;
  };
  std::vector<Symbol> symbols_;  // by start
  const char* names_ = nullptr;
  std::size_t namesSize_ = 0;
  void* map_ = nullptr;
  std::size_t mapSize_ = 0;
  std::uintptr_t bias_ = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> programRanges_;
};

// A demangled name made short: no parameters, return type or template
// arguments, no anonymous namespace; a lambda reads "<lambda>" after the
// function it is in.
QString shortFunctionName(const QString& demangled);

}  // namespace tandrel::desktop::watchdog
