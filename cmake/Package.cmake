# Install rules and the Debian package (scripts/package runs `cpack -G DEB` in the build folder).
# The package installs under /usr: the three programs, the assets, a desktop entry that registers
# the application's URL schemes, the D-Bus activation file, hicolor icons, AppStream metadata and
# man pages. Its dependencies are computed from the binaries (dpkg-shlibdeps).
include(GNUInstallDirs)

set(APPSHELL_PACKAGE_PREFIX "/usr")
set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging/linux)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(APPSHELL_INSTALLED_BINARY "${APPSHELL_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/appshell")

# The desktop entry lists one "x-scheme-handler/<scheme>" per URL scheme.
set(APPSHELL_DESKTOP_MIME_TYPES "")
set(APPSHELL_METAINFO_SCHEMES "")
foreach(_scheme IN LISTS APPSHELL_URL_SCHEMES)
  string(TOLOWER "${_scheme}" _scheme)
  string(APPEND APPSHELL_DESKTOP_MIME_TYPES "x-scheme-handler/${_scheme};")
  string(APPEND APPSHELL_METAINFO_SCHEMES "    <mediatype>x-scheme-handler/${_scheme}</mediatype>\n")
endforeach()
if(NOT APPSHELL_URL_SCHEMES)
  message(WARNING "APPSHELL_URL_SCHEMES is empty: the shell takes no app links and its desktop entry registers none")
endif()
string(TIMESTAMP APPSHELL_RELEASE_DATE "%Y-%m-%d" UTC)

configure_file(${_pkg_src}/app.desktop.in ${_pkg_out}/${APPSHELL_APP_ID}.desktop @ONLY)
configure_file(${_pkg_src}/app.service.in ${_pkg_out}/${APPSHELL_APP_ID}.service @ONLY)
configure_file(${_pkg_src}/app.metainfo.xml.in ${_pkg_out}/${APPSHELL_APP_ID}.metainfo.xml @ONLY)

install(TARGETS appshell appshell-bridge appshell-logs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# settings::assetsDir() finds them at ../share/<app name>/assets from the binary.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION ${CMAKE_INSTALL_DATADIR}/${APPSHELL_APP_NAME}/assets)
install(FILES ${_pkg_out}/${APPSHELL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg_out}/${APPSHELL_APP_ID}.service DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
install(FILES ${_pkg_out}/${APPSHELL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_pkg_src}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${APPSHELL_APP_ID}.svg)

# PNG icons in the usual sizes, drawn from the SVG (rsvg-convert, Debian's librsvg2-bin).
find_program(RSVG_CONVERT rsvg-convert)
set(_icon_pngs "")
if(RSVG_CONVERT)
  foreach(_size 16 22 24 32 48 64 128 256 512)
    set(_png ${_pkg_out}/icons/${_size}/${APPSHELL_APP_ID}.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}/icons/${_size}
      COMMAND ${RSVG_CONVERT} -w ${_size} -h ${_size} -o ${_png} ${_pkg_src}/icon.svg
      DEPENDS ${_pkg_src}/icon.svg VERBATIM)
    list(APPEND _icon_pngs ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
  endforeach()
else()
  message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): the package gets the scalable icon only")
endif()

# Man pages, compressed as Debian installs them.
find_program(GZIP gzip REQUIRED)
set(_man_pages "")
foreach(_page appshell appshell-bridge appshell-logs)
  set(_gz ${_pkg_out}/man/${_page}.1.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}/man
    COMMAND sh -c "${GZIP} -9n < '${_pkg_src}/man/${_page}.1' > '${_gz}'"
    DEPENDS ${_pkg_src}/man/${_page}.1 VERBATIM)
  list(APPEND _man_pages ${_gz})
  install(FILES ${_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The package's copyright and changelog files, as Debian policy wants them.
set(_changelog ${_pkg_out}/doc/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}/doc
  COMMAND sh -c "${GZIP} -9n < '${_pkg_out}/changelog' > '${_changelog}'"
  DEPENDS ${_pkg_out}/changelog VERBATIM)
string(TIMESTAMP APPSHELL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(APPSHELL_PACKAGE_MAINTAINER "appshell maintainers <maintainers@appshell.invalid>" CACHE STRING
    "The Debian package's Maintainer field")
file(WRITE ${_pkg_out}/changelog
  "${APPSHELL_APP_NAME} (${APPSHELL_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${APPSHELL_VERSION}, build ${APPSHELL_BUILD_NUMBER}.\n\n"
  " -- ${APPSHELL_PACKAGE_MAINTAINER}  ${APPSHELL_CHANGELOG_DATE}\n")
string(TOLOWER "${APPSHELL_APP_NAME}" APPSHELL_PACKAGE_NAME)
install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${APPSHELL_PACKAGE_NAME})
install(FILES ${_pkg_src}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${APPSHELL_PACKAGE_NAME})

add_custom_target(appshell_package_files ALL DEPENDS ${_icon_pngs} ${_man_pages} ${_changelog})

set(CPACK_PACKAGE_NAME ${APPSHELL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${APPSHELL_VERSION})
set(CPACK_PACKAGE_CONTACT "${APPSHELL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell that runs a web application as a native program")
set(CPACK_PACKAGE_DESCRIPTION
  "One window with an embedded Chromium view, native facilities for the pages\nthrough a JavaScript bridge, web bundles served from a local HTTPS server,\nand an encrypted log. Links of the application's own URL scheme open in the\nrunning window.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${APPSHELL_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, so dpkg-shlibdeps cannot see them: the icon font, the desktop's URL opener and Qt's
# Wayland platform plugin (loaded at run time in a Wayland session).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-materialdesignicons-webfont, xdg-utils, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
