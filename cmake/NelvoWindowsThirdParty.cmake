# Third-party code of a Windows build (cross-compiled with cmake/toolchains/mingw-w64.cmake).
#
# The header-only libraries come from the Debian packages the Linux build uses, but never through
# /usr/include itself: the cross compiler would find glibc's headers there. Each gets a folder of
# the build tree holding nothing but a link to its own headers. OpenSSL and SQLite are the static
# builds of scripts/windows-deps.sh, found under the toolchain's root paths; GoogleTest is built
# from Debian's source copy with the cross compiler.
include_guard(GLOBAL)

set(NELVO_WINDOWS_HEADERS ${PROJECT_BINARY_DIR}/windows-headers)

# A folder <build>/windows-headers/<library>/ holding a link to /usr/include/<entry>.
function(nelvo_windows_header_folder out library entry)
  set(folder ${NELVO_WINDOWS_HEADERS}/${library})
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: install the packages of "
                        "debian-packages.txt (./dev.sh installs them)")
  endif()
  if(NOT IS_SYMLINK ${folder}/${entry})
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK /usr/include/${entry} ${folder}/${entry} SYMBOLIC)
  endif()
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# {fmt} in its header-only form: no library of it is built for Windows.
nelvo_windows_header_folder(fmt_headers fmt fmt)
add_library(nelvo_fmt_headers INTERFACE)
target_include_directories(nelvo_fmt_headers SYSTEM INTERFACE ${fmt_headers})
target_compile_definitions(nelvo_fmt_headers INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS nelvo_fmt_headers)

nelvo_windows_header_folder(json_headers nlohmann nlohmann)
add_library(nelvo_json_headers INTERFACE)
target_include_directories(nelvo_json_headers SYSTEM INTERFACE ${json_headers})
add_library(nlohmann_json::nlohmann_json ALIAS nelvo_json_headers)

# The tools layer looks for SimpleIni.h itself; it finds it here.
nelvo_windows_header_folder(simpleini_headers simpleini SimpleIni.h)
set(SIMPLEINI_INCLUDE_DIR ${simpleini_headers} CACHE PATH "Folder of SimpleIni.h" FORCE)

# Static OpenSSL needs these system libraries of Windows besides the two FindOpenSSL adds:
# bcrypt for its random numbers, user32 and advapi32 for the event log and the certificate store
# engine.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ws2_32 crypt32 user32 advapi32 bcrypt)

# GoogleTest from Debian's source copy (libgtest-dev, libgmock-dev), built with the cross
# compiler; its targets carry the names the Linux build gets from find_package(GTest).
function(nelvo_windows_googletest)
  set(source /usr/src/googletest)
  if(NOT EXISTS ${source}/CMakeLists.txt)
    message(FATAL_ERROR "${source} is missing: install libgtest-dev and libgmock-dev")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${source} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()
