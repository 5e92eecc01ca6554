# The Debian package: `cpack -G DEB` in the build folder makes larkspin_<version>_<arch>.deb with
# the program, its desktop entry, icon, set file type and AppStream metainfo. Its library
# dependencies come from dpkg-shlibdeps.
# cpack packs what has been built (the test command builds everything first); it does not start a
# build of every target itself, which would run inside the package test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkspin)
set(CPACK_PACKAGE_VENDOR "Larkspin")
set(CPACK_PACKAGE_CONTACT "Larkspin maintainers <maintainers@larkspin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "loop player for live samples and sound card mixer")
set(CPACK_PACKAGE_DESCRIPTION
    "Larkspin loops audio samples live, each in a window with its volume, pitch, pan, pitch-bend
buttons and tempo calculator, and works the sound card's mixer from its master window. Sets of
loops are saved and opened again, also under an NSM session manager.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Gothic faces the windows are laid out for; any comparable face serves when it is missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-ipafont-gothic")
include(CPack)
