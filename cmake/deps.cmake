# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
# How each one reaches the executable (static archive, header only, or opened
# on first use) and why: cmake/LINKING.md. Packages keep naming the
# PkgConfig::<NAME> targets; this file decides what those targets link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)

# The libraries of the C runtime itself stay shared.
set(VUX_SHARED_SYSTEM_LIBS m dl pthread rt c)

# vux_link_archives(PREFIX): the pkg-config target PkgConfig::PREFIX links the
# static archives of its modules and of their private dependencies
# (pkg-config --static), in dependency order, instead of the shared objects.
# Only the archive members the program references are linked in.
function(vux_link_archives prefix)
  # pkg-config repeats a library after each user of it; keep the last mention
  # so that every archive comes after everything that needs it.
  set(names ${${prefix}_STATIC_LIBRARIES})
  list(REVERSE names)
  list(REMOVE_DUPLICATES names)
  list(REVERSE names)
  set(items "")
  foreach(name ${names})
    if(name IN_LIST VUX_SHARED_SYSTEM_LIBS)
      list(APPEND items ${name})
      continue()
    endif()
    find_library(VUX_ARCHIVE_${name} NAMES lib${name}.a
      HINTS ${${prefix}_STATIC_LIBRARY_DIRS} ${${prefix}_LIBRARY_DIRS})
    if(NOT VUX_ARCHIVE_${name})
      message(FATAL_ERROR "static archive lib${name}.a (for ${prefix}) not found: "
                          "its -dev package is missing from scripts/install-deps.sh")
    endif()
    list(APPEND items ${VUX_ARCHIVE_${name}})
  endforeach()
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${items};Threads::Threads")
endfunction()

# vux_headers_only(PREFIX): PkgConfig::PREFIX gives the include directories
# and flags but links nothing (the library is compiled in from its headers, or
# opened at run time by the package that uses it).
function(vux_headers_only prefix)
  set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "" INTERFACE_LINK_OPTIONS "")
endfunction()

# Static archives.
vux_link_archives(RE2)
vux_link_archives(ICU)
vux_link_archives(SQLITE3)
vux_link_archives(FREETYPE)
vux_link_archives(SECCOMP)

# Compiled in from the headers: {fmt} once, in src/base/fmt_impl.cpp; toml++
# in the one source file that reads TOML.
vux_headers_only(FMT)
vux_headers_only(TOMLPP)
set_target_properties(PkgConfig::TOMLPP PROPERTIES
  INTERFACE_COMPILE_OPTIONS "" INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

# Opened on first use (base::DynLib): src/net (libcurl), src/base (libcrypto),
# src/update (libzip), src/auth (libsecret).
vux_headers_only(CURL)
vux_headers_only(OPENSSL)
vux_headers_only(LIBZIP)
vux_headers_only(LIBSECRET)

# The whole of OpenSSL as shared libraries, for tests and tools that use more
# of it than the product (TLS servers, certificates): OpenSSL::SSL and
# OpenSSL::Crypto. Never for a package of the program.
find_package(OpenSSL 3 REQUIRED)

# Link options of the executable: the C++ runtime linked in (the shared one
# alone costs as much as the rest of a start), and no symbol of a static
# archive exported, so that a library opened later never binds to our copies.
# Sanitizer and fuzz builds keep the shared runtime, which their own runtimes
# expect.
set(VUX_EXE_LINK_OPTIONS -Wl,--exclude-libs,ALL -Wl,--as-needed)
if(NOT VUX_SANITIZE AND NOT VUX_FUZZ)
  list(APPEND VUX_EXE_LINK_OPTIONS -static-libstdc++ -static-libgcc)
endif()
# Packed relative relocations (glibc 2.36, binutils 2.38): the loader reads a
# few kilobytes instead of some 180 KB of relocation entries at every start.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VUX_HAVE_PACKED_RELOCS)
if(VUX_HAVE_PACKED_RELOCS)
  list(APPEND VUX_EXE_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
endif()

# The suites and benchmarks link with lld (Debian's lld), several times faster
# than the default linker on their large archives. The program itself keeps
# the default linker: Debian's lld 14 has no packed relative relocations.
check_linker_flag(CXX "-fuse-ld=lld" VUX_HAVE_LLD)
set(VUX_TOOL_LINK_OPTIONS "")
if(VUX_HAVE_LLD)
  set(VUX_TOOL_LINK_OPTIONS -fuse-ld=lld)
endif()

if(VUX_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
