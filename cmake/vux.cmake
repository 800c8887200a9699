# Helpers shared by the package and test CMakeLists files.

set(VUX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# g++ 12 reports overlaps that cannot happen (-Wrestrict) in std::string
# copies and concatenations once they are inlined at -O3, as in a Release
# build (a compiler fault fixed in g++ 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VUX_WARNINGS -Wno-restrict)
endif()
if(VUX_WERROR)
  list(APPEND VUX_WARNINGS -Werror)
endif()

set(VUX_SAN_FLAGS "")
set(VUX_SAN_TEST_ENV "")
if(VUX_SANITIZE)
  set(VUX_SAN_FLAGS -fsanitize=${VUX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # A sanitizer report fails the suite and any vux it runs. AddressSanitizer
  # and UBSan abort at the first one: by default they exit with 1, the
  # program's own code for an ordinary failure, which a test expecting that
  # failure would take. ThreadSanitizer reports every race and then exits
  # with 66.
  set(VUX_SAN_TEST_ENV
      "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1"
      "TSAN_OPTIONS=exitcode=66:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan-suppressions.txt")
  # g++ 12's flow analysis reports false maybe-uninitialized warnings inside
  # Boost.Asio/Beast once sanitizers instrument the code.
  list(APPEND VUX_WARNINGS -Wno-maybe-uninitialized)
endif()

# The cost of the build (bench/build measures it). Two switches, on by
# default and independent of each other:
# - VUX_PCH: two precompiled headers, built once and reused by every target
#   of their kind (REUSE_FROM): cmake/pch/lib.h for the libraries (compiled
#   as they are, -O2 in RelWithDebInfo) and cmake/pch/test.h for the suites
#   (-O0). A reused header is valid only for the flags it was built with, so
#   each is built by a target of its own with the flags of its users; g++
#   reports a mismatch (-Winvalid-pch, an error with VUX_WERROR).
# - VUX_UNITY: each target's sources compiled as a few combined units (all of
#   a suite's in one; the libraries' by 16), which parses the headers and
#   instantiates the templates once per unit instead of once per file. A file
#   whose internal names clash with a sibling's is compiled on its own
#   (vux_unity_apart in its CMakeLists.txt) until the clash is renamed.
option(VUX_PCH "Precompile the heavy common headers (cmake/pch)" ON)
option(VUX_UNITY "Compile each target's sources as a few combined units" ON)
set(VUX_UNITY_LIB_BATCH 16 CACHE STRING "Sources per combined unit of a library (0: all)")
set(VUX_UNITY_TEST_BATCH 0 CACHE STRING "Sources per combined unit of a suite (0: all)")
if(VUX_PCH)
  add_library(vux_pch_lib OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_compile_options(vux_pch_lib PRIVATE ${VUX_WARNINGS} ${VUX_SAN_FLAGS} -pthread)
  target_link_libraries(vux_pch_lib PRIVATE PkgConfig::FMT nlohmann_json::nlohmann_json)
  target_precompile_headers(vux_pch_lib PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/lib.h)
  if(VUX_TESTS)
    add_library(vux_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_compile_options(vux_pch_test PRIVATE ${VUX_WARNINGS} ${VUX_SAN_FLAGS} -pthread
                           $<$<CONFIG:RelWithDebInfo>:-O0>)
    target_link_libraries(vux_pch_test PRIVATE PkgConfig::FMT nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(vux_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/test.h)
  endif()
endif()

# vux_build_cost(TARGET lib|test [OWN_PCH]): the precompiled header of its
# kind (unless the target has its own) and the unity build for TARGET.
function(vux_build_cost target kind)
  cmake_parse_arguments(ARG "OWN_PCH" "" "" ${ARGN})
  if(VUX_PCH AND NOT ARG_OWN_PCH)
    target_precompile_headers(${target} REUSE_FROM vux_pch_${kind})
    # -pthread defines _REENTRANT: the headers are built with it, so every
    # user is too (nearly all are anyway, through RE2's flags).
    target_compile_options(${target} PRIVATE -pthread)
  endif()
  if(VUX_UNITY)
    string(TOUPPER ${kind} kind_upper)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VUX_UNITY_${kind_upper}_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # In a combined unit each source is an included file, so g++ takes a
      # class of a source's own (a pimpl) that holds a type of its anonymous
      # namespace for a header's, which it is not.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# vux_unity_apart(FILE...): these sources of the calling directory are left
# out of the combined units (their internal names clash with a sibling's).
function(vux_unity_apart)
  foreach(file ${ARGN})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# vux_library(NAME [OWN_PCH] [DEPS target...]): the static library of
# src/NAME, made of every .cpp in that directory, in namespace vux::NAME,
# included as "NAME/header.h" from the src directory. OWN_PCH: the library
# precompiles headers of its own instead of the shared ones.
function(vux_library name)
  cmake_parse_arguments(ARG "OWN_PCH" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(vux_${name} STATIC ${srcs})
  target_include_directories(vux_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(vux_${name} PRIVATE ${VUX_WARNINGS} ${VUX_SAN_FLAGS})
  target_link_options(vux_${name} PUBLIC ${VUX_SAN_FLAGS})
  target_link_libraries(vux_${name} PUBLIC ${ARG_DEPS})
  if(ARG_OWN_PCH)
    vux_build_cost(vux_${name} lib OWN_PCH)
  else()
    vux_build_cost(vux_${name} lib)
  endif()
endfunction()

# vux_test(NAME [DEPS target...] [ENV VAR=value...] [LABELS l...]): one
# GoogleTest binary from every .cpp in the calling directory; each test case is
# registered with CTest.
function(vux_test name)
  cmake_parse_arguments(ARG "" "LOCK" "DEPS;ENV;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  # The suites' own code is compiled without optimisation: it spends its
  # time in the libraries under test (optimised) and in the processes it
  # runs, and optimising it cost more than half of the whole build.
  target_compile_options(${name} PRIVATE ${VUX_WARNINGS} ${VUX_SAN_FLAGS}
                         $<$<CONFIG:RelWithDebInfo>:-O0>)
  target_link_options(${name} PRIVATE ${VUX_SAN_FLAGS} ${VUX_TOOL_LINK_OPTIONS})
  # Test binaries obey the test-only VUX_TEST_* settings, as test-bin/vux does.
  target_link_libraries(${name} PRIVATE vux_test_hooks ${ARG_DEPS} vux_testsupport GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  vux_build_cost(${name} test)
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600 RESOURCE_LOCK "${ARG_LOCK}")
  # The discovery script splits a list-valued ENVIRONMENT into separate
  # properties, so the environment is set by a second include file that runs
  # after it, on the list of tests it discovered.
  # VUX_BIN is the program built for the suites (it obeys the test-only
  # settings); VUX_USER_BIN the vux a user runs, which obeys none.
  set(env "VUX_BIN=$<TARGET_FILE:vux_testbin>" "VUX_USER_BIN=$<TARGET_FILE:vux>" "VUX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ${VUX_SAN_TEST_ENV} ${ARG_ENV})
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake
    CONTENT "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${env}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  # Suites that run the real binary (through the black-box runner) need it
  # built first; pure unit suites do not wait for it.
  set(runs_binary FALSE)
  foreach(src ${srcs})
    file(STRINGS ${src} hits REGEX "support/blackbox\\.h|VUX_BIN")
    if(hits)
      set(runs_binary TRUE)
    endif()
  endforeach()
  if(runs_binary)
    add_dependencies(${name} vux vux_testbin)
  endif()
endfunction()

# vux_fuzz(NAME SOURCE [DEPS target...]): a libFuzzer target (clang only).
function(vux_fuzz name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -g)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_property(GLOBAL APPEND PROPERTY VUX_FUZZ_TARGETS ${name})
endfunction()

# vux_bench(NAME [DEPS target...]): a Google Benchmark binary from every .cpp
# in the calling directory.
function(vux_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${VUX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_link_options(${name} PRIVATE ${VUX_TOOL_LINK_OPTIONS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
endfunction()
