# Ways to compile the whole tree for less, used by CI (scripts/test.sh); off
# by default so that an edit-compile cycle recompiles one file, not a batch.
#
# KELDRIN_UNITY_BUILD compiles the .cpp files of each target in batches of
# KELDRIN_UNITY_BATCH_SIZE (a test executable's in batches of
# KELDRIN_TEST_UNITY_BATCH_SIZE) as one translation unit. Headers are read
# once per batch and inline code is instrumented and optimised once per
# batch, which is most of the cost of a sanitizer build. Compiler messages
# still name the original file and line; a failing batch is
# <target>.dir/Unity/unity_<n>_cxx.cxx, which lists the files it includes.
#
# A batch shares one anonymous namespace and one set of file-level `using`
# declarations, so two files of one target must not define file-local helpers
# with the same name: prefix them after their file. A file that cannot share
# (it defines macros, or a name clash is not yours to rename) opts out with
#   set_source_files_properties(the_file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# in its folder's CMakeLists.txt; a whole target with
#   set_target_properties(the_target PROPERTIES UNITY_BUILD OFF)
#
# KELDRIN_PCH precompiles the standard library, GoogleTest, Google Benchmark
# and Qt headers once per target family (core, desktop, test executables,
# benchmarks, fuzz targets) instead of once per source file.
# KELDRIN_LLD links with lld where it is installed: the sanitizer builds link
# several dozen large executables, and lld does each in a fraction of the time
# of the default linker. Only clang's objects: gcc leaves a zero-length unwind
# entry (FDE) for a function part with no code (an empty cold part, a body
# that is all unreachable), at the address where the next function starts.
# GNU ld drops such entries; lld 14 keeps the first FDE of each address in
# the lookup table of .eh_frame_hdr, which may be the empty one, and an
# exception thrown from the next function then ends the program. gcc's
# builds take GNU ld.
#
# KELDRIN_TEST_SHARDS > 0 runs each test executable as that many ctest tests
# (GoogleTest's own sharding) instead of one process per test case; each
# process of a sanitizer build costs a fifth of a CPU second to start and
# stop, more than most cases take. A failing shard's output names the case.
# Developers keep the default (0): one ctest test per case, so -R finds it.
option(KELDRIN_UNITY_BUILD "Compile each target's sources in batches (unity build)" OFF)
set(KELDRIN_UNITY_BATCH_SIZE 32 CACHE STRING "Source files per unity batch")
# Test files are cheap to compile (their own code at -O0 in CI) and most of
# what they cost is reading the headers they share; beyond 32 a larger batch
# saved nothing more.
set(KELDRIN_TEST_UNITY_BATCH_SIZE 32 CACHE STRING "Source files per unity batch of a test executable")
# The desktop library at -O0 (CI's sanitizer build) costs mostly the Qt
# headers each batch instantiates and instruments again: CI takes batches of
# 64 there, half as many batches doing it, where the core's optimised
# batches showed no gain from that size.
set(KELDRIN_DESKTOP_UNITY_BATCH_SIZE "" CACHE STRING
    "Source files per unity batch of the desktop library (empty: KELDRIN_UNITY_BATCH_SIZE)")
option(KELDRIN_PCH "Precompile the standard library, GoogleTest, Google Benchmark and Qt headers" OFF)
option(KELDRIN_LLD "Link with lld when it is installed" ON)
set(KELDRIN_TEST_SHARDS 0 CACHE STRING "ctest tests per test executable (0: one per test case)")
# KELDRIN_TEST_CODE_FLAGS are compile options for the test executables' own
# sources only (not the libraries they test, nor the shared test support).
# CI compiles the test code with -O0 -g0: the optimiser is most of what a
# test file costs to compile under the sanitizers, and test code is rarely
# hot (the simulated channels' noise, which is, is drawn in the test support).
set(KELDRIN_TEST_CODE_FLAGS "" CACHE STRING "Extra compile options for the test executables' own sources")
# KELDRIN_DESKTOP_CODE_FLAGS are compile options for the desktop library's own
# sources. CI compiles it with -O0: it is Qt glue whose tests spend their time
# in the core library, Qt and SQLite, and the optimiser is more than half of
# what its compilation costs under the sanitizers.
set(KELDRIN_DESKTOP_CODE_FLAGS "" CACHE STRING "Extra compile options for the desktop library's own sources")
# KELDRIN_BENCH_CODE_FLAGS are compile options for the benchmarks' own sources.
# CI compiles the benchmarks to keep them building, never runs them, and
# compiles them at -O0; timing them needs the default (empty).
set(KELDRIN_BENCH_CODE_FLAGS "" CACHE STRING "Extra compile options for the benchmarks' own sources")

# __FILE__ (GoogleTest's assertions record it) names files relative to the
# checkout, so a compilation in another checkout is the same one to ccache.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(KELDRIN_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(KELDRIN_LLD_PROGRAM ld.lld)
  if(KELDRIN_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(KELDRIN_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KELDRIN_UNITY_BATCH_SIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc takes every batched .cpp for a header and warns that a class of it
    # holds a type of the file's anonymous namespace; a build without
    # batches still checks real headers for that.
    add_compile_options(-Wno-subobject-linkage)
    # A batch grows gcc's heap past a gigabyte, and by default its collector
    # walks that heap first at 128 MB and again each time it has doubled:
    # first at 256 MB and then each time it has tripled cut CI's gcc check
    # by 6 to 11 % of its CPU time, for about 0.3 GB more a job (the
    # objects are the same, byte for byte).
    add_compile_options(--param=ggc-min-expand=200 --param=ggc-min-heapsize=262144)
  endif()
endif()

# The standard headers most core files include.
set(KELDRIN_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <stdexcept> <string> <string_view> <unordered_map> <utility> <variant> <vector>)
set(KELDRIN_PCH_TEST ${KELDRIN_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)
set(KELDRIN_PCH_QT <QObject> <QString> <QStringList> <QTimer> <QThread> <QMutex> <QCoreApplication> <QWidget>)

# keldrin_precompile(<target> <header>...): the target's own precompiled header.
function(keldrin_precompile target)
  if(KELDRIN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# keldrin_pch_family(<family> LIBRARIES <lib>... HEADERS <header>...
#                    [OPTIONS <option>...]): one precompiled header for many
# executables (the test executables of a side). It is built by a small
# program of its own that links the libraries' usage requirements only, so
# the executables need no library built to start compiling. Reusing it needs
# the same compile flags: list what the family's executables link (imported
# and interface targets, no built library) and the options they add.
function(keldrin_pch_family family)
  if(NOT KELDRIN_PCH)
    return()
  endif()
  cmake_parse_arguments(PCH "" "" "LIBRARIES;HEADERS;OPTIONS" ${ARGN})
  set(donor keldrin_pch_${family})
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${donor}.cpp "int main() { return 0; }\n")
  add_executable(${donor} ${CMAKE_CURRENT_BINARY_DIR}/${donor}.cpp)
  target_link_libraries(${donor} PRIVATE ${PCH_LIBRARIES})
  target_compile_options(${donor} PRIVATE ${PCH_OPTIONS})
  target_precompile_headers(${donor} PRIVATE ${PCH_HEADERS})
  set_property(GLOBAL PROPERTY KELDRIN_PCH_DONOR_${family} ${donor})
endfunction()

# keldrin_precompile_reuse(<target> <family>): use the family's header.
function(keldrin_precompile_reuse target family)
  get_property(donor GLOBAL PROPERTY KELDRIN_PCH_DONOR_${family})
  if(KELDRIN_PCH AND donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
