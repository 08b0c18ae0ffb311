# The layers of the code, each a library of its own folder under src/:
#
#   base <- transport <- protocol <- filelist <- sender <- driver   (dorva-up)
#                                     filelist <- receiver <- daemon (dorva)
#
# A layer sees its own headers and those of the layers below it, never one
# above: its include root is a folder of the build tree (layers/NAME) that
# holds links to those source folders alone, so that `#include "x/y.h"`
# keeps its spelling and an include of a higher layer does not compile.
# scripts/check-layers holds the same rule, checks it on the sources, and
# (test check_layers_roots) checks these roots against it.

# dorva_layer(NAME SEES folder... [LINKS target...] [EXCLUDE file...])
# Makes the static library dorva_NAME of src/NAME (this platform's sources,
# without the unit tests and the files in EXCLUDE), whose include root shows
# src/NAME and the folders in SEES, linked to the LINKS below it. Its
# sources are also left in DORVA_NAME_SOURCES (relative to the source root).
function(dorva_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SEES;LINKS;EXCLUDE")
  dorva_sources(sources src/${name})
  list(FILTER sources EXCLUDE REGEX "${DORVA_OTHER_PLATFORM}")
  if(arg_EXCLUDE)
    list(REMOVE_ITEM sources ${arg_EXCLUDE})
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(dir IN ITEMS ${name} ${arg_SEES})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()
  add_library(dorva_${name} STATIC ${sources})
  target_include_directories(dorva_${name} PUBLIC ${root})
  if(arg_LINKS)
    target_link_libraries(dorva_${name} PUBLIC ${arg_LINKS})
  endif()
  string(TOUPPER ${name} upper)
  set(DORVA_${upper}_SOURCES ${sources} PARENT_SCOPE)
endfunction()
