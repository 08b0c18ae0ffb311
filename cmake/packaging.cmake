# Installation and the Debian package.
#
# `cmake --install` lays the programs, manual pages and bash completion out
# in the usual places under the prefix; CPack's DEB generator packs the same
# install tree, so the package and a plain install can never disagree. The
# package's library dependencies come from dpkg-shlibdeps, which reads the
# installed binaries, so they follow whatever the build really links.
include(GNUInstallDirs)

# Installing (and packing) takes what is built and never builds first: a
# package must not quietly rebuild a tree whose tests have already run.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS dorva-up RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET dorva)
  install(TARGETS dorva RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Manual pages are installed compressed, as Debian and most systems keep
# them; -n leaves the name and time out of the header, so the same page
# always compresses to the same bytes. Without gzip they go in as they are.
find_program(DORVA_GZIP gzip)
foreach(page dorva-up.1 dorva.1 dorvad.conf.5)
  string(REGEX REPLACE ".*\\." "man" section_dir ${page})
  if(DORVA_GZIP)
    set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${DORVA_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
      COMMENT "Compressing man/${page}" VERBATIM)
    list(APPEND DORVA_COMPRESSED_PAGES ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir})
  else()
    install(FILES man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir})
  endif()
endforeach()
if(DORVA_COMPRESSED_PAGES)
  add_custom_target(man_pages ALL DEPENDS ${DORVA_COMPRESSED_PAGES})
endif()
# bash-completion loads a command's completion on demand from a file named
# after the command.
install(FILES completion/dorva-up.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dorva-up)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorva-up)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "dorva-up developers")
set(CPACK_PACKAGE_CONTACT "dorva-up developers <dorva-up@dorva.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push client for delta transfers, and its receiver")
set(CPACK_PACKAGE_DESCRIPTION
  "dorva-up pushes local files and directory trees to a remote destination and
brings the remote copies up to date while sending as little data as it can:
only the parts of each file that the destination lacks cross the wire. It
reaches the receiver over a remote shell such as ssh, or over TCP (directly
or through an HTTP proxy) to a daemon.
This package also holds the receiving program dorva, which serves one
session over a remote shell or runs as a daemon with modules, logins and
limits set in /etc/dorvad.conf.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://dorva.example/dorva-up")
include(CPack)

# The package tests pack this very build.
if(TARGET e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE DORVA_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
