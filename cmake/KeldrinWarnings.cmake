# Project-wide compile settings, applied through one interface target so the
# libraries, tests, fuzzers and benchmarks all agree.
add_library(keldrin_options INTERFACE)
target_compile_options(keldrin_options INTERFACE -Wall -Wextra -Wpedantic)
if(KELDRIN_WERROR)
  target_compile_options(keldrin_options INTERFACE -Werror)
endif()
target_include_directories(keldrin_options INTERFACE ${PROJECT_SOURCE_DIR})
# gcc 12 at -O3 reads overlapping copies (-Wrestrict) and writes past an end
# (-Wstringop-overflow) into libstdc++'s own string and vector code once it is
# inlined into a test's or a benchmark's loops (a "x" + std::to_string(i), a
# byte flipped in a copied vector), where none happens; gcc 13 no longer does.
# Only the tests' and benchmarks' own code built at the build's -O3 meets it,
# so only they leave these two out (KELDRIN_TEST_CODE_FLAGS and
# KELDRIN_BENCH_CODE_FLAGS set other levels, and their builds keep them).
set(KELDRIN_O3_FALSE_ALARM_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  set(KELDRIN_O3_FALSE_ALARM_OPTIONS -Wno-restrict -Wno-stringop-overflow)
endif()

if(KELDRIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KELDRIN_FUZZ needs clang (configure with CC=clang-14 CXX=clang++-14)")
  endif()
  # The fuzz targets link the very objects the tests run, so one compilation
  # serves both; that compilation is the sanitizer build.
  set(KELDRIN_SANITIZE ON)
endif()
if(KELDRIN_SANITIZE AND KELDRIN_TSAN)
  message(FATAL_ERROR "KELDRIN_SANITIZE (or KELDRIN_FUZZ) and KELDRIN_TSAN cannot be combined")
endif()
if(KELDRIN_SANITIZE)
  # Undefined behaviour stops the program, so a report fails the test or fuzz
  # run that caused it whatever UBSAN_OPTIONS says.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The object-size check makes clang cost a one-line accessor such as
    # std::vector::size at about twice its usual inlining limit, so every
    # container access became a call and the sanitized tests ran at a
    # fraction of their speed. Without it (AddressSanitizer checks the same
    # accesses against the real allocation) they inline again, and the core
    # compiles an eighth faster than with a raised inlining limit, the tests
    # running as fast.
    add_compile_options(-fno-sanitize=object-size)
    # The stack-use-after-return check runs only when ASAN_OPTIONS sets
    # detect_stack_use_after_return, which this clang's runtime leaves off
    # and CI does not set: its instrumentation cost every function with a
    # local array or an address-taken local a branch and a fake-stack call
    # path, and a compilation about 5 % of its time, for a check that never ran.
    add_compile_options(-fsanitize-address-use-after-return=never)
  endif()
endif()
if(KELDRIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Collects the sources of one layout folder and its subfolders; CONFIGURE_DEPENDS
# lets a new file join the build without editing any CMakeLists.
function(keldrin_glob_sources out_var)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()
