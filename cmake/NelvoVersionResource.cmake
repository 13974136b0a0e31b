# The version record of a Windows binary: a VERSIONINFO resource compiled into the target, which
# GetFileVersionInfoW reads back (the Windows form of the ELF note of the Linux build).
include_guard(GLOBAL)

set(NELVO_PRODUCT_NAME "Nelvo Plugin Host")
set(NELVO_COMPANY_NAME "Nelvo Plugin Host maintainers" CACHE STRING
    "CompanyName of the version record of every Windows binary")
set(NELVO_VERSION_RESOURCE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/NelvoVersion.rc.in)

# nelvo_version_resource(<target> <version>): <version> has one to four numbers ("3.0.0.1");
# missing ones count as 0, as Windows shows them.
function(nelvo_version_resource target version)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "${target}: '${version}' is no Windows file version (1 to 4 numbers)")
  endif()
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN parts "," NELVO_RC_VERSION_NUMBERS)
  list(JOIN parts "." NELVO_RC_VERSION_TEXT)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(NELVO_RC_FILE_TYPE VFT_APP)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(NELVO_RC_FILE_TYPE VFT_DLL)
  else()
    message(FATAL_ERROR "${target}: only programs and libraries carry a version record")
  endif()
  set(NELVO_RC_PRODUCT_NAME "${NELVO_PRODUCT_NAME}")
  set(NELVO_RC_COMPANY_NAME "${NELVO_COMPANY_NAME}")
  # The file's name is known only when the build is generated (OUTPUT_NAME may be set later).
  set(NELVO_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  set(NELVO_RC_TARGET "${target}")
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc.in)
  set(resource ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${NELVO_VERSION_RESOURCE_TEMPLATE} ${staged} @ONLY)
  file(GENERATE OUTPUT ${resource} INPUT ${staged})
  target_sources(${target} PRIVATE ${resource})
endfunction()
