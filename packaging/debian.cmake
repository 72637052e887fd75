# `cpack` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr makes
# pbxdrv_VERSION_ARCH.deb from the install rules; scripts/package.sh does
# both. Its dependencies come from the shared libraries the files really
# use (dpkg-shlibdeps), plus adduser for the service user.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pbxdrv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pbxdrv developers <pbxdrv@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telephone-exchange driver with its reference host and simulator")
set(CPACK_PACKAGE_DESCRIPTION
  "pbxdrv is a module that a host application loads to talk to a private\n"
  "telephone exchange over a serial or TCP link: it stores the exchange's call\n"
  "records and allows or bars the external line of an extension.\n"
  "\n"
  "This package holds the module, its runtime and C header for hosts\n"
  "(pkg-config pbxrt, CMake find_package(pbxdrv)), the reference host\n"
  "pbxhost with systemd units for running it as a service, and the\n"
  "exchange simulator pbxsim.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Hosts built against libpbxrt.so.0 depend on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A Debian package carries its changelog, compressed; the date honours
# SOURCE_DATE_EPOCH, so the same sources make the same file.
string(TIMESTAMP PBX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(debian/changelog.in debian/changelog @ONLY)
add_custom_command(OUTPUT debian/changelog.gz
  COMMAND gzip -9 -n -c debian/changelog > debian/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
add_custom_target(debian_changelog ALL DEPENDS debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence, in Debian's machine-readable copyright format.
install(FILES debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
