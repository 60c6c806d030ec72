# Desktop integration and the Debian package: the menu entry, the application icon in the sizes the
# desktop's icon theme uses, the manual page, the systemd user unit, and the CPack setup
# (scripts/package.sh builds the .deb).
include(GNUInstallDirs)

set(SONVELLE_ICON_SIZES 16 22 24 32 48 64 128 256)
set(SONVELLE_ICON_DIR ${CMAKE_BINARY_DIR}/packaging/icons)

# The PNGs are painted at build time by the program's own icon code, so they cannot drift from it.
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_executable(sonvelle_icons ${CMAKE_CURRENT_LIST_DIR}/write_icons.cpp ${PROJECT_SOURCE_DIR}/ui/app_icon.cpp)
target_include_directories(sonvelle_icons PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sonvelle_icons PRIVATE Qt6::Gui)

set(icon_files "")
foreach(size ${SONVELLE_ICON_SIZES})
  list(APPEND icon_files ${SONVELLE_ICON_DIR}/${size}x${size}/apps/sonvelle.png)
endforeach()
# The painter is a build tool: sanitizer reports about Qt's own start-up must not fail the build.
add_custom_command(
  OUTPUT ${icon_files}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0
          $<TARGET_FILE:sonvelle_icons> ${SONVELLE_ICON_DIR} ${SONVELLE_ICON_SIZES}
  DEPENDS sonvelle_icons
  COMMENT "Painting the application icon"
  VERBATIM)
add_custom_target(sonvelle_icon_files ALL DEPENDS ${icon_files})

# The manual page, with the project version filled in, compressed as Debian installs manual pages.
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sonvelle.1.in ${CMAKE_BINARY_DIR}/packaging/sonvelle.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/sonvelle.1.gz
  COMMAND ${GZIP_PROGRAM} -9n -c ${CMAKE_BINARY_DIR}/packaging/sonvelle.1 > ${CMAKE_BINARY_DIR}/packaging/sonvelle.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/sonvelle.1
  COMMENT "Compressing the manual page")
add_custom_target(sonvelle_man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/sonvelle.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/sonvelle.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/sonvelle.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size ${SONVELLE_ICON_SIZES})
  install(FILES ${SONVELLE_ICON_DIR}/${size}x${size}/apps/sonvelle.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The systemd user unit, written at install time for the prefix installed to: its ExecStart names the
# program where this install puts it, and it goes where systemd's user manager looks: under /usr,
# lib/systemd/user (the package's place); under any other prefix, share/systemd/user
# (~/.local/share/systemd/user for `cmake --install build --prefix ~/.local`).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(sonvelle_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  else()
    set(sonvelle_unit_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/systemd/user\")
  endif()
  set(SONVELLE_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/sonvelle.service.in\" \"${CMAKE_BINARY_DIR}/packaging/sonvelle.service\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/sonvelle.service\" DESTINATION \"\${sonvelle_unit_dir}\")
")

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sonvelle)
set(CPACK_PACKAGE_VENDOR "Sonvelle")
set(CPACK_PACKAGE_CONTACT "Sonvelle developers <sonvelle@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plays this computer's sound on a UPnP media player")
set(CPACK_PACKAGE_DESCRIPTION
    "Sonvelle records the mix of the default playback device, serves it as an\n\
endless WAV stream over HTTP (port 8989, /as.wav), finds UPnP MediaRenderers\n\
on the local network and keeps the chosen one playing while the computer\n\
plays and stopped while it is silent. The computer's own speakers are turned\n\
down while it runs and restored when it ends.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Capture and the speaker volume go through a PulseAudio-compatible sound server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
include(CPack)
