# Installation.
#
# `cmake --install` lays the programs, manual pages and bash completions out
# in the usual places under the prefix. The Debian packages (debian/) are
# made from this same install tree, split between dorva-up and dorva, so a
# package and a plain install can never disagree.
include(GNUInstallDirs)

# Installing takes what is built and never builds first: a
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
# dorva.conf.5 is a one-line alias (".so") of dorvad.conf.5, so that the
# page is found under the package's name too.
foreach(page dorva-up.1 dorva.1 dorvad.conf.5 dorva.conf.5)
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
if(TARGET dorva)
  install(FILES completion/dorva.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dorva)
endif()

# The install test installs this very build.
if(TARGET e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE DORVA_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
