# Installation and packages.
#   Linux:   cpack -G DEB  -> velksearch_VERSION_ARCH.deb: both programs, man
#            pages, a menu entry with its icon, and a systemd user unit.
#   Windows: cpack -G ZIP  -> velksearch-VERSION-win64.zip: both programs and
#            a README.
set(CPACK_PACKAGE_NAME velksearch)
set(CPACK_PACKAGE_VENDOR "VelkSearch")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fast desktop file search with a web page and a command-line client")

if(WIN32)
  install(TARGETS velksearch velk RUNTIME DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
# Where the package puts things; the unit file names the program by it.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(VELK_UNIT_BINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/velksearch.service.in ${CMAKE_BINARY_DIR}/packaging/velksearch.service @ONLY)

# Man pages are installed compressed, as Debian's tools expect.
set(VELK_MAN_PAGES)
foreach(page velksearch.1 velk.1)
  set(out ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/${page} > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${page}
    VERBATIM)
  list(APPEND VELK_MAN_PAGES ${out})
endforeach()
add_custom_target(velk_man_pages ALL DEPENDS ${VELK_MAN_PAGES})

install(TARGETS velksearch velk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velksearch.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velksearch.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velksearch.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VelkSearch developers <velksearch@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening the page and files, and the folder dialog.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
# The summary above is the first line; this is the body.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "VelkSearch keeps an in-memory index of every file and folder under a root
and answers name, path, wildcard and content queries as you type, from a
page it serves on a loopback port. The velk command searches the running
service from a terminal or a script, locate-style. A systemd user unit runs
the service headless at login.")
set(CPACK_STRIP_FILES ON)
include(CPack)
