# What `cmake --install` puts beside the programs, and the package that `cpack` makes of it. The programs'
# own install rules stand beside their targets (cli/, tools/hive_build/).
#
# Linux, below the prefix:
#   bin/hivehound, bin/reg_to_hive
#   share/man/man1/hivehound.1.gz                    docs/hivehound.1, gzipped at build time
#   share/bash-completion/completions/hivehound      cli/completion.bash, where bash-completion looks
#   share/doc/hivehound/                             README.md, LICENSE, the user's pages of docs/ (so that
#                                                    the README's links hold) and examples/ (its examples
#                                                    run from there as from the top of the tree)
# `cpack` in the build folder makes the .deb of that tree under /usr: package hivehound, the project's
# version, the programs stripped, and as Depends the libraries that dpkg-shlibdeps finds they load
# (libhivex0, libxxhash0, libstdc++6, libc6, ...). tests/package/deb_test.sh builds, installs and removes it.
#
# Windows: bin/hivehound.exe alone; tools/windows-zip.sh packs the 32-bit and the 64-bit build into one zip.
if(WIN32)
  return()
endif()

set(HIVEHOUND_MAN_PAGE ${CMAKE_BINARY_DIR}/man/hivehound.1)
add_custom_command(OUTPUT ${HIVEHOUND_MAN_PAGE}.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/hivehound.1 ${HIVEHOUND_MAN_PAGE}
                   COMMAND gzip -9 -n -f ${HIVEHOUND_MAN_PAGE}
                   DEPENDS ${CMAKE_SOURCE_DIR}/docs/hivehound.1
                   COMMENT "Compressing the man page" VERBATIM)
add_custom_target(hivehound_man_page ALL DEPENDS ${HIVEHOUND_MAN_PAGE}.gz)

install(FILES ${HIVEHOUND_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/cli/completion.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME hivehound)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/docs/command-line.md ${CMAKE_SOURCE_DIR}/docs/hives.md ${CMAKE_SOURCE_DIR}/docs/json.md
              ${CMAKE_SOURCE_DIR}/docs/patterns.md ${CMAKE_SOURCE_DIR}/docs/storage.md ${CMAKE_SOURCE_DIR}/docs/windows.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME hivehound)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Hivehound developers")
set(CPACK_PACKAGE_CONTACT "The Hivehound developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "search the Windows registry for a regular expression, and replace")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The control file's long description; cpack puts the summary line before it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Hivehound searches registry files for a regular expression and prints each
matching value with its key path: regedit's .reg exports, offline hive files
(NTUSER.DAT, SOFTWARE, SYSTEM) and the Windows folder of a mounted disk. It can
replace what it finds, asking before each change, with a dry run and an undo
file. reg_to_hive builds hive files from .reg files.")
include(CPack)
