# Cross-compiling for Windows with Debian's MinGW-w64 compilers.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake [-DNELVO_WINDOWS_ARCH=i686] ...
#
# The -posix compilers, because their thread model is what gives std::thread and std::mutex;
# -static, so that the programs and the plugin carry the C and C++ runtimes and winpthreads and
# run on a Windows that has nothing else installed. OpenSSL and SQLite come from
# scripts/windows-deps.sh (built once per machine from Debian's sources, then found in its cache
# in well under a second); the programs of the build run under Wine with a prefix of the build
# folder's own (scripts/wine-run.sh).

# A toolchain file is read again by every check CMake compiles: what it worked out once is
# handed to those runs instead of being worked out again.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NELVO_WINDOWS_ARCH NELVO_WINDOWS_DEPS_PREFIXES)

if(NOT NELVO_WINDOWS_ARCH)
  set(NELVO_WINDOWS_ARCH x86_64)
endif()
set(NELVO_WINDOWS_ARCH ${NELVO_WINDOWS_ARCH} CACHE STRING "Windows target: x86_64 or i686")
if(NOT NELVO_WINDOWS_ARCH MATCHES "^(x86_64|i686)$")
  message(FATAL_ERROR "NELVO_WINDOWS_ARCH must be x86_64 or i686, not '${NELVO_WINDOWS_ARCH}'")
endif()
set(_nelvo_triple ${NELVO_WINDOWS_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${NELVO_WINDOWS_ARCH})
set(CMAKE_C_COMPILER ${_nelvo_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_nelvo_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_nelvo_triple}-windres)

foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# The libraries built from Debian's sources, for this architecture. The script is asked at every
# configure (it answers from its cache at once) rather than remembered here, so a build folder
# follows the cache when a newer Debian version is built; a prefix list given on the command line
# is taken as it is.
get_filename_component(_nelvo_source_dir ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
if(NOT NELVO_WINDOWS_DEPS_PREFIXES)
  execute_process(
    COMMAND ${_nelvo_source_dir}/scripts/windows-deps.sh ${NELVO_WINDOWS_ARCH}
    OUTPUT_VARIABLE _nelvo_prefixes
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _nelvo_result)
  if(NOT _nelvo_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps.sh ${NELVO_WINDOWS_ARCH} failed (${_nelvo_result})")
  endif()
  string(REPLACE "\n" ";" _nelvo_prefixes "${_nelvo_prefixes}")
  set(NELVO_WINDOWS_DEPS_PREFIXES "${_nelvo_prefixes}")
  # When the cache holds a newer build, the libraries found in the old one are looked up again.
  if(DEFINED _NELVO_WINDOWS_DEPS_FOUND_IN AND NOT _NELVO_WINDOWS_DEPS_FOUND_IN STREQUAL _nelvo_prefixes)
    foreach(variable OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY LIB_EAY SSL_EAY
                     SQLite3_INCLUDE_DIR SQLite3_LIBRARY)
      unset(${variable} CACHE)
    endforeach()
  endif()
  set(_NELVO_WINDOWS_DEPS_FOUND_IN "${_nelvo_prefixes}" CACHE INTERNAL "")
endif()

# Headers and libraries come from the cross compiler's own tree and those prefixes only: one
# header of /usr/include on the path would bring glibc's in.
set(CMAKE_FIND_ROOT_PATH /usr/${_nelvo_triple} ${NELVO_WINDOWS_DEPS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and build steps run the 64-bit programs under Wine (Debian's wine runs them once wine64
# is installed). 32-bit ones would need wine32 from the i386 architecture; none are run.
if(NELVO_WINDOWS_ARCH STREQUAL "x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${_nelvo_source_dir}/scripts/wine-run.sh --prefix=${CMAKE_BINARY_DIR}/wineprefix)
endif()
