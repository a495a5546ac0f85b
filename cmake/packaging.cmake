# pkg-config file and the Debian package (cpack -G DEB).

# The .pc file finds the prefix from where it lies, so a staged or moved
# installation still works.
file(RELATIVE_PATH PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PC_TO_PREFIX "${PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexlink.pc.in ${CMAKE_BINARY_DIR}/vexlink.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vexlink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME vexlink)
set(CPACK_PACKAGE_VENDOR "the vexlink developers")
set(CPACK_PACKAGE_CONTACT "vexlink developers <vexlink@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The terminal font is read at run time from console-data.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "console-data")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lrzsz, gkermit, ckermit")
include(CPack)
