# Helpers every target of ours goes through: warnings as errors on our own code, and the
# version record that GetFileVersion reads back from any binary the build makes (an ELF note on
# Linux, a VERSIONINFO resource on Windows).

if(WIN32)
  include(NelvoVersionResource)
endif()

set(NELVO_VERSION_STAMP_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../src/platform/VersionStamp.cpp)

function(nelvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  nelvo_unity(${target})
endfunction()

# With NELVO_UNITY_BUILD the sources of a target are compiled in batches, each batch as one
# translation unit: the headers (standard library, gtest, nlohmann/json, OpenSSL) are parsed once
# per batch instead of once per file, which is most of the sanitizer builds' time. File-local
# names must therefore be unique within a target; a file that cannot share a translation unit
# says so with SKIP_UNITY_BUILD_INCLUSION. The plain build keeps one file per unit, so that every
# file is still proven to compile on its own.
function(nelvo_unity target)
  if(NELVO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${NELVO_UNITY_BATCH_SIZE})
  endif()
endfunction()

function(nelvo_stamp target)
  if(WIN32)
    nelvo_version_resource(${target} ${PROJECT_VERSION})
    return()
  endif()
  target_sources(${target} PRIVATE ${NELVO_VERSION_STAMP_SOURCE})
  set_source_files_properties(${NELVO_VERSION_STAMP_SOURCE} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_DEFINITIONS "NELVO_FILE_VERSION=\"${PROJECT_VERSION}\"")
endfunction()

# Stamps a target with a version of its own instead of the product's: test programs that stand
# for another release (an installer, an older program). The target must not also be stamped with
# nelvo_stamp, or it would carry two records.
function(nelvo_stamp_version target version)
  if(WIN32)
    nelvo_version_resource(${target} ${version})
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_stamp.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT
    "#define NELVO_FILE_VERSION \"${version}\"\n#include \"${NELVO_VERSION_STAMP_SOURCE}\"\n")
  target_sources(${target} PRIVATE ${source})
endfunction()

# A program of ours (host, tools, test runners, benchmarks): warnings + version stamp.
function(nelvo_executable target)
  add_executable(${target} ${ARGN})
  nelvo_warnings(${target})
  nelvo_stamp(${target})
endfunction()

# A shared library of ours (plugins, test plugins): warnings + version stamp.
function(nelvo_shared_library target)
  add_library(${target} SHARED ${ARGN})
  nelvo_warnings(${target})
  nelvo_stamp(${target})
endfunction()

# One GoogleTest runner per test folder, registered test by test with CTest.
function(nelvo_test target)
  nelvo_layer_test(${target} nelvo_core nelvo_test_support SOURCES ${ARGN})
endfunction()

# A runner that links only the layers it tests (and GoogleTest): it builds before the layers
# above them do, as the Windows runners must while those layers are still being ported.
function(nelvo_layer_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
  nelvo_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main
                                          GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${target}."
                       PROPERTIES ENVIRONMENT "NELVO_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# A libFuzzer harness; its seed corpus lives in fuzz/corpus/<name>/ when there is one.
function(nelvo_fuzzer target)
  nelvo_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE nelvo_core)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NELVO_FUZZERS ${target})
endfunction()
