# The Debian package: cmake --build BUILD --target package makes
# kestro_VERSION_ARCH.deb of what the install rules put under the prefix /usr:
# the stripped program, the man page, the bash completion and the copyright
# file, with the shared libraries it links declared as dependencies (found by
# dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "duplicate file finder with a database engine of its own")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kestro catalogues every file of the directories it is given (or of every drive
of the machine) into a database of its own making and reports the files that
share a name: with Unicode case folding, exact names, names and sizes, or names
without their extension, as text, JSON, CSV or NUL-ended paths. Its DOS
interface keeps the switches, configuration file and log of the program as it
was written for DOS.")
set(CPACK_PACKAGE_CONTACT "Kestro developers <kestro@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
