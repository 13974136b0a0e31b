# What an installation holds, and the Debian package made from it.
#
# The install rules describe the files under any prefix: the programs and the plugin in one
# private folder (the program loads its plugin from its own folder), commands in bin/ as links
# into it, the menu entry, the icons and the manual pages. `cmake --install` with DESTDIR stages
# them; the target `deb` adds what only a system package carries (autostart entry, copyright,
# changelog, control data) and builds dist/nelvo-host_<version>_<arch>.deb.

set(NELVO_PRIVATE_DIR lib/nelvo-host)
set(NELVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS nelvo-host nelvo-keytool RUNTIME DESTINATION ${NELVO_PRIVATE_DIR})
install(TARGETS npNelvoPluginZRB LIBRARY DESTINATION ${NELVO_PRIVATE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Relative links, so that the tree may be staged or moved anywhere; the program finds its own
# folder through the link (the system resolves /proc/self/exe), and with it the plugin.
foreach(program nelvo-host nelvo-keytool)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    message(STATUS \"Installing: \${link}\")
    file(CREATE_LINK ../${NELVO_PRIVATE_DIR}/${program} \"\${link}\" SYMBOLIC)")
endforeach()

install(FILES ${NELVO_PACKAGING_DIR}/nelvo-host.desktop DESTINATION share/applications)

# Every size of the icon is rendered from the one SVG source; the source itself is the scalable
# one.
set(NELVO_ICON_SOURCE ${PROJECT_SOURCE_DIR}/resources/icons/nelvo-host.svg)
set(NELVO_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(NELVO_RSVG_CONVERT rsvg-convert)
set(icon_files)
if(NELVO_RSVG_CONVERT)
  foreach(size ${NELVO_ICON_SIZES})
    set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/nelvo-host.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${NELVO_RSVG_CONVERT} --width=${size} --height=${size} --format=png
              --output=${png} ${NELVO_ICON_SOURCE}
      DEPENDS ${NELVO_ICON_SOURCE}
      COMMENT "Rendering the ${size}x${size} icon"
      VERBATIM)
    list(APPEND icon_files ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${NELVO_ICON_SOURCE} DESTINATION share/icons/hicolor/scalable/apps)
else()
  message(STATUS "rsvg-convert not found (librsvg2-bin): no icons, no package")
endif()

# Manual pages, compressed as Debian installs them.
set(man_files)
foreach(page nelvo-host.1 nelvo-keytool.1)
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${NELVO_PACKAGING_DIR}/man/${page} ${gz}
    DEPENDS ${NELVO_PACKAGING_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_files ${gz})
  install(FILES ${gz} DESTINATION share/man/man1)
endforeach()

# Part of every build, so that `cmake --install` after a plain build finds them.
add_custom_target(nelvo-install-data ALL DEPENDS ${icon_files} ${man_files})

set(NELVO_DIST_DIR ${PROJECT_SOURCE_DIR}/dist CACHE PATH "Where the packages are put")

# A target that builds one package from the installation's files (which need the rendered icons)
# with the script and arguments given; without rsvg-convert it says what is missing and fails.
function(nelvo_package_target name script)
  if(NELVO_RSVG_CONVERT)
    add_custom_target(${name}
      COMMAND ${script} --build-dir ${PROJECT_BINARY_DIR} --source-dir ${PROJECT_SOURCE_DIR}
              --version ${PROJECT_VERSION} --output ${NELVO_DIST_DIR} ${ARGN}
      USES_TERMINAL
      VERBATIM)
  else()
    add_custom_target(${name}
      COMMAND ${CMAKE_COMMAND} -E echo "${name}: rsvg-convert is missing: install librsvg2-bin"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
  endif()
  add_dependencies(${name} nelvo-host npNelvoPluginZRB nelvo-keytool nelvo-install-data)
endfunction()

nelvo_package_target(deb ${NELVO_PACKAGING_DIR}/debian/build-deb.sh)

# The per-user installer: a small program of ours with the product's version record, followed by
# the installation's files (packaging/installer/build-installer.sh). The target installer puts
# dist/nelvo-host-<version>-install.run beside the package.
find_package(OpenSSL 3 REQUIRED)
nelvo_executable(nelvo-setup-stub ${NELVO_PACKAGING_DIR}/installer/SetupStub.cpp)
target_link_libraries(nelvo-setup-stub PRIVATE OpenSSL::Crypto)
nelvo_package_target(installer ${NELVO_PACKAGING_DIR}/installer/build-installer.sh
                     --stub $<TARGET_FILE:nelvo-setup-stub>
                     --keep-tree ${PROJECT_BINARY_DIR}/installer-tree)
add_dependencies(installer nelvo-setup-stub)
