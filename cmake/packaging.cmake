# Installing and packaging the programs, everything here from the one
# project version of the top CMakeLists.txt:
#
# - cmake --install puts each program in bin/, its manual page in
#   share/man/man1/ and the README and licence in share/doc/avisalvage/
#   (the same layout for the Windows build, with the .exe);
# - on Windows each program carries a version resource and an application
#   manifest;
# - CPack makes a .deb of a Linux build and, of the Windows build, a .zip
#   of the programs with the README and licence as text files.
#
# The .deb is made of an install component of its own, deb, laid out as a
# Debian package is: the programs stripped, also of their .comment and
# .note sections; the manual pages, the README and the changelog
# (packaging/changelog, whose newest entry must be of this version)
# compressed with gzip -9n, which stores no name and no time, so that every
# build gives the same bytes; the licence in copyright. The release build
# is hardened as Debian's packages are (cmake/hardening.cmake).
#
# Each program is added with one call of avisalvage_add_program_files().

include(GNUInstallDirs)

set(AVISALVAGE_COPYRIGHT "Copyright (c) 2026 the avisalvage authors")
set(AVISALVAGE_MAINTAINER "the avisalvage authors <maintainers@avisalvage.invalid>"
    CACHE STRING "Maintainer named in the Debian package")
# Honours SOURCE_DATE_EPOCH, for a reproducible page.
string(TIMESTAMP AVISALVAGE_MAN_DATE "%Y-%m-%d" UTC)

if(WIN32)
  enable_language(RC)
endif()

# The files that go with every program in a package: the README and the
# licence. Windows users get them as text files with CR LF line ends, which
# every editor there shows as lines.
set(AVISALVAGE_DOC_FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${AVISALVAGE_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  foreach(doc README.md:README.txt LICENSE:LICENSE.txt)
    string(REPLACE ":" ";" doc "${doc}")
    list(GET doc 0 from)
    list(GET doc 1 to)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${from})
    file(READ ${PROJECT_SOURCE_DIR}/${from} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/zip/${to} "${text}")
  endforeach()
  install(FILES ${PROJECT_BINARY_DIR}/zip/README.txt ${PROJECT_BINARY_DIR}/zip/LICENSE.txt
          DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
else()
  # Debian keeps a package's licence in /usr/share/doc/<package>/copyright.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
  file(WRITE ${PROJECT_BINARY_DIR}/copyright
       "avisalvage ${PROJECT_VERSION}\n\nLicense: MIT\n\n${license_text}")
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The changelog of the .deb: its newest entry, the first line, names the
  # version being packaged.
  set(AVISALVAGE_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${AVISALVAGE_CHANGELOG})
  file(STRINGS ${AVISALVAGE_CHANGELOG} changelog_top LIMIT_COUNT 1)
  if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(([^)]*)\\) " OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "The newest entry of packaging/changelog is not of version ${PROJECT_VERSION}: "
                        "\"${changelog_top}\"; add one for it")
  endif()
  find_program(AVISALVAGE_GZIP gzip REQUIRED)
endif()

# avisalvage_gzip_for_deb(<file> <name> <variable>)
#
# Compresses <file> at build time into deb/<name>.gz in the build tree,
# with gzip -9n, and sets <variable> to that path.
function(avisalvage_gzip_for_deb file name variable)
  set(copy ${PROJECT_BINARY_DIR}/deb/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${copy}
    COMMAND ${AVISALVAGE_GZIP} -9nf ${copy}
    DEPENDS ${file}
    COMMENT "Compressing ${name} for the .deb"
    VERBATIM)
  set(${variable} ${copy}.gz PARENT_SCOPE)
endfunction()

if(NOT WIN32)
  avisalvage_gzip_for_deb(${PROJECT_SOURCE_DIR}/README.md README.md readme_gz)
  avisalvage_gzip_for_deb(${AVISALVAGE_CHANGELOG} changelog changelog_gz)
  add_custom_target(deb_docs ALL DEPENDS ${readme_gz} ${changelog_gz})
  install(FILES ${readme_gz} ${changelog_gz} ${PROJECT_BINARY_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
endif()

# avisalvage_add_program_files(<target> DESCRIPTION <one line>)
#
# Installs the program <target> and its manual page, made from
# man/<target>.1.in; on Windows gives it its version resource and manifest
# (FileDescription is DESCRIPTION) and puts it in the zip. With the tests
# built, the page is checked for warnings by the test <target>_man_page.
function(avisalvage_add_program_files program)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION" "")
  if(NOT arg_DESCRIPTION)
    message(FATAL_ERROR "avisalvage_add_program_files(${program}) needs a DESCRIPTION")
  endif()
  set(program_description "${arg_DESCRIPTION}")

  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${page} @ONLY)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  if(NOT WIN32)
    # The .deb's copy: stripped (CPACK_STRIP_FILES) and rid of the compiler's
    # .comment and .note sections, as Debian's own packages are; the page
    # compressed.
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT deb EXCLUDE_FROM_ALL)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                    COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT deb EXCLUDE_FROM_ALL)
    avisalvage_gzip_for_deb(${page} ${program}.1 page_gz)
    add_custom_target(${program}_deb_page ALL DEPENDS ${page_gz})
    install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
  endif()

  if(WIN32)
    set(program_version_4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
    set(program_manifest ${PROJECT_BINARY_DIR}/win/${program}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/win/program.manifest.in ${program_manifest} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/win/program.rc.in ${PROJECT_BINARY_DIR}/win/${program}.rc @ONLY)
    target_sources(${program} PRIVATE ${PROJECT_BINARY_DIR}/win/${program}.rc)
    set_source_files_properties(${PROJECT_BINARY_DIR}/win/${program}.rc PROPERTIES
                                OBJECT_DEPENDS ${program_manifest})
    install(TARGETS ${program} RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
  endif()

  if(AVISALVAGE_TESTS)
    add_test(NAME ${program}_man_page COMMAND sh ${PROJECT_SOURCE_DIR}/tests/check_man_page.sh ${page})
  endif()
endfunction()

avisalvage_add_program_files(avisalvage
  DESCRIPTION "Rescues the video frames of a damaged AVI file into a new one")
avisalvage_add_program_files(avirebuild
  DESCRIPTION "Rebuilds a playable AVI file from a damaged one")

set(CPACK_PACKAGE_NAME avisalvage)
set(CPACK_PACKAGE_VENDOR "the avisalvage authors")
set(CPACK_PACKAGE_CONTACT "${AVISALVAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rescue the video frames of a damaged AVI file")
set(CPACK_PACKAGE_DESCRIPTION
    "avisalvage reads a damaged or incomplete AVI file (a download that stopped
partway, a file whose header, index or tail is missing or broken) as raw
bytes, finds every video frame by its chunk marker and writes the frames,
unchanged, into a new well-formed AVI file that ordinary players open.
avirebuild rebuilds such a file keeping what it still knows: the real
codec, picture size and frame rate, and the key frames, header or no
header. Outputs past 2 GiB use the OpenDML extension. MIT licence.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME avisalvage-${PROJECT_VERSION}-win64)
  # The three files at the top of the zip, nothing else.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};windows_zip;/")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
  # The package's own layout, not that of cmake --install.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")
endif()
# The WebAssembly build packs the page alone, as avirebuild-web-VERSION.zip:
# the site that web/web.cmake lays out in build/web, for any web server.
if(EMSCRIPTEN)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME avirebuild-web-${PROJECT_VERSION})
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};web_zip;/")
endif()
include(CPack)
