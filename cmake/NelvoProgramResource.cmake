# The host program's own Windows resources: its icon and the tray's error icon, rendered from
# their SVG sources into .ico files at build time, and the manifest (common controls 6, dpi
# awareness per monitor), compiled into the program with windres.
include_guard(GLOBAL)

set(NELVO_ICON_SOURCE_DIR ${PROJECT_SOURCE_DIR}/resources/icons)
set(NELVO_WINDOWS_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/resources/windows)
# The sizes Windows asks for: small and large icons at 100 % to 200 %, and the shell's largest.
set(NELVO_ICON_SIZES 16 20 24 32 40 48 64 256)

find_program(NELVO_RSVG_CONVERT rsvg-convert)
find_program(NELVO_IM_CONVERT convert)

# nelvo_ico(<svg> <ico>): one .ico with every size of NELVO_ICON_SIZES.
function(nelvo_ico svg ico)
  if(NOT NELVO_RSVG_CONVERT OR NOT NELVO_IM_CONVERT)
    message(FATAL_ERROR "The program's icons need rsvg-convert (librsvg2-bin) and convert "
                        "(imagemagick)")
  endif()
  get_filename_component(stem ${ico} NAME_WE)
  set(pngs)
  set(commands)
  foreach(size IN LISTS NELVO_ICON_SIZES)
    set(png ${CMAKE_CURRENT_BINARY_DIR}/${stem}-${size}.png)
    list(APPEND pngs ${png})
    list(APPEND commands COMMAND ${NELVO_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg})
  endforeach()
  add_custom_command(
    OUTPUT ${ico}
    ${commands}
    COMMAND ${NELVO_IM_CONVERT} ${pngs} ${ico}
    DEPENDS ${svg}
    COMMENT "Rendering ${stem}.ico"
    VERBATIM)
endfunction()

# nelvo_program_resource(<target>): the icons and the manifest of the host program.
function(nelvo_program_resource target)
  set(NELVO_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/nelvo-host.ico)
  set(NELVO_ERROR_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/nelvo-host-error.ico)
  set(NELVO_MANIFEST_FILE ${NELVO_WINDOWS_RESOURCE_DIR}/nelvo-host.manifest)
  nelvo_ico(${NELVO_ICON_SOURCE_DIR}/nelvo-host.svg ${NELVO_ICON_FILE})
  nelvo_ico(${NELVO_ICON_SOURCE_DIR}/nelvo-host-error.svg ${NELVO_ERROR_ICON_FILE})
  set(resource ${CMAKE_CURRENT_BINARY_DIR}/${target}_program.rc)
  configure_file(${NELVO_WINDOWS_RESOURCE_DIR}/nelvo-host.rc.in ${resource} @ONLY)
  set_source_files_properties(${resource} PROPERTIES OBJECT_DEPENDS
    "${NELVO_ICON_FILE};${NELVO_ERROR_ICON_FILE};${NELVO_MANIFEST_FILE}")
  target_sources(${target} PRIVATE ${resource} ${NELVO_ICON_FILE} ${NELVO_ERROR_ICON_FILE})
endfunction()
