# cmake -DSOURCE_DIR=<project> -P CheckLayers.cmake
#
# Reads every include of src/ and fails on one that runs upwards (a folder including a folder to
# its right in the layer order of docs/architecture.md), on a POSIX or Linux header included
# outside platform/posix/, or on a Windows header outside the Windows folders and files. Every fault is named with its file and line; headers no target
# compiles are read too.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers.cmake: pass -DSOURCE_DIR=<project folder>")
endif()

file(STRINGS ${SOURCE_DIR}/docs/architecture.md order_line REGEX "^    layers: ")
string(REGEX REPLACE "^    layers: " "" order_line "${order_line}")
string(REGEX REPLACE " +" ";" order "${order_line}")
list(LENGTH order layer_count)
if(layer_count LESS 2)
  message(FATAL_ERROR "docs/architecture.md: no line \"    layers: <bottom> ... <top>\"")
endif()

# Headers of the operating system that only the platform layer may name.
set(system_headers "^(unistd|fcntl|dlfcn|pthread|signal|poll|pwd|grp|dirent|ifaddrs|spawn|syslog|termios|netdb|libgen)\\.h$|^(sys|linux|netinet|arpa|net)/")
# Windows headers: only in the Windows folders (platform/win32/, ui/win32/) and in *_win32.cpp.
set(windows_headers "^(windows|winsock2|ws2tcpip|commctrl|shellapi|shlobj|iphlpapi|wincrypt|winhttp|tlhelp32|bcrypt|knownfolders|winver|userenv|sddl|aclapi|ras|objbase|iptypes|psapi|setupapi|cfgmgr32|wtsapi32|winternl)\\.h$")

set(faults "")
set(checked 0)
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src
     ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.inc ${SOURCE_DIR}/src/*.in)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" folder "${file}")
  list(FIND order ${folder} own)
  if(own LESS 0)
    string(APPEND faults "src/${file}: the folder ${folder} is not in the layer order\n")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${file} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
      continue()
    endif()
    set(bracket "${CMAKE_MATCH_1}")
    set(target "${CMAKE_MATCH_2}")
    math(EXPR checked "${checked} + 1")
    if(bracket STREQUAL "<")
      if(target MATCHES "${system_headers}" AND NOT file MATCHES "^platform/posix/")
        string(APPEND faults "src/${file}:${number}: <${target}> belongs in platform/posix/\n")
      endif()
      if(target MATCHES "${windows_headers}" AND NOT file MATCHES "(^|/)win32/|_win32\\.cpp$")
        string(APPEND faults "src/${file}:${number}: <${target}> belongs in a win32/ folder or a *_win32.cpp file\n")
      endif()
    elseif(target MATCHES "^([^/]+)/")
      list(FIND order ${CMAKE_MATCH_1} theirs)
      if(theirs GREATER own)
        string(APPEND faults
               "src/${file}:${number}: ${folder} includes ${target} from ${CMAKE_MATCH_1}, above it\n")
      endif()
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes against the layers:\n${faults}")
endif()
message(STATUS "${checked} includes of src/ follow the layers: ${order_line}")
