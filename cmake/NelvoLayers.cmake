# The host's layers: one static library per folder of src/, each linking only folders below it.
#
# The order is written once, in docs/architecture.md, on the line that starts with "    layers:".
# Two things hold every folder to it:
#   - nelvo_layer refuses to link a layer to one that is not below it;
#   - a layer's headers are reachable only through linking it: its include root is a folder of
#     the build tree that holds nothing but a link named after the layer, so `#include "ui/..."`
#     from a layer below the shell finds no file and the build fails there.
# The test source_layers (cmake/CheckLayers.cmake) reads every include of src/ against the same
# order, including headers that no target compiles.
include_guard(GLOBAL)

function(nelvo_read_layer_order out)
  set(doc ${PROJECT_SOURCE_DIR}/docs/architecture.md)
  file(STRINGS ${doc} line REGEX "^    layers: ")
  list(LENGTH line count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${doc}: expected one line \"    layers: <bottom> ... <top>\"")
  endif()
  string(REGEX REPLACE "^    layers: " "" line "${line}")
  string(REGEX REPLACE " +" ";" order "${line}")
  set(${out} ${order} PARENT_SCOPE)
endfunction()

nelvo_read_layer_order(NELVO_LAYER_ORDER)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/docs/architecture.md)

# nelvo_layer(<folder> [SOURCES <files...>] [LAYERS <lower folders...>] [LIBRARIES <targets...>])
# makes nelvo_<folder> from sources of src/<folder>/ (an interface library when it has none).
function(nelvo_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LAYERS;LIBRARIES")
  list(FIND NELVO_LAYER_ORDER ${name} index)
  if(index LESS 0)
    message(FATAL_ERROR "nelvo_layer: ${name} is not in the layer order of docs/architecture.md")
  endif()
  foreach(lower IN LISTS arg_LAYERS)
    list(FIND NELVO_LAYER_ORDER ${lower} lower_index)
    if(lower_index LESS 0 OR NOT lower_index LESS index)
      message(FATAL_ERROR "nelvo_layer: ${name} may not link ${lower}, which is not below it")
    endif()
  endforeach()

  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  if(NOT IS_SYMLINK ${root}/${name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${root}/${name} SYMBOLIC)
  endif()

  list(TRANSFORM arg_LAYERS PREPEND nelvo_)
  if(NOT arg_SOURCES)
    # A layer of headers only.
    add_library(nelvo_${name} INTERFACE)
    target_include_directories(nelvo_${name} INTERFACE ${root})
    target_link_libraries(nelvo_${name} INTERFACE ${arg_LAYERS} ${arg_LIBRARIES})
    return()
  endif()
  add_library(nelvo_${name} STATIC ${arg_SOURCES})
  target_include_directories(nelvo_${name} PUBLIC ${root})
  target_link_libraries(nelvo_${name} PUBLIC ${arg_LAYERS} ${arg_LIBRARIES})
  nelvo_warnings(nelvo_${name})
endfunction()
