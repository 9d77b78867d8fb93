# The Debian package: `cpack -G DEB` in a build folder (or the `package`
# target). Dependencies come from the binaries (dpkg-shlibdeps); what the
# programs run or read at run time without linking it is named here.
include(GNUInstallDirs)

set(doc ${CMAKE_INSTALL_DATADIR}/doc/vantor)
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
# gzip -n: no name or time stamp, so the same source makes the same file.
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c [[gzip -9nc "$1" > "$2"]] sh ${CMAKE_SOURCE_DIR}/packaging/changelog ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(vantor-changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The vantor developers <developers@vantor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop automation service and OCR tool for assistants")
# The long description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vantor-agent lets an assistant host observe and operate an X11 desktop over
JSON lines on standard input and output: displays, the pointer, applications,
windows, screenshots with recognised text, accessibility trees (AT-SPI) with
actions on their elements, and synthetic mouse and keyboard input.
vantor-ocr prints the text of every page of an image or PDF as JSON.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The modules are private libraries without a soname: shlibdeps reads them
# like the executables.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Recognition models are data, read at run time; the accessibility bus and
# the Java bridge make applications readable.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tesseract-ocr-eng, tesseract-ocr-rus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, dbus-x11, libatk-wrapper-java-jni")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xvfb, xauth, openbox")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
include(CPack)
