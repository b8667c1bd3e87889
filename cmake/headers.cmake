# Which headers a library shows. Every source spells a project header from the top of the tree
# ("regex/regexp.h", "platform/posix/tree/registry_tree.h"), but a library's users see only the headers it
# names as public, and its own sources only its own folders besides: each target gets include folders of
# its own in the build tree, made of links to those headers and folders, instead of the whole tree.
#
#   hivehound_headers(<target> PUBLIC <header>... [OWN <folder>...])
#
# PUBLIC: headers that the target's users include (INTERFACE libraries have nothing else);
# OWN: folders whose every header the target's own sources include.
# Tests, tools and benchmarks look inside the libraries they check, and see the whole tree (their
# folders' CMakeLists.txt say so).
function(hivehound_headers target)
  cmake_parse_arguments(ARG "" "" "PUBLIC;OWN" ${ARGN})
  set(public_dir ${CMAKE_BINARY_DIR}/include/${target})
  foreach(header IN LISTS ARG_PUBLIC)
    hivehound_link_into(${public_dir} ${header})
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${public_dir})
    return()
  endif()
  target_include_directories(${target} PUBLIC ${public_dir})
  if(ARG_OWN)
    set(own_dir ${CMAKE_BINARY_DIR}/include/${target}.own)
    foreach(folder IN LISTS ARG_OWN)
      hivehound_link_into(${own_dir} ${folder})
    endforeach()
    target_include_directories(${target} PRIVATE ${own_dir})
  endif()
endfunction()

# A link at <dir>/<path> to the tree's <path>, a file or a folder.
function(hivehound_link_into dir path)
  if(NOT EXISTS ${HIVEHOUND_TOP}/${path})
    message(FATAL_ERROR "hivehound_headers: no ${path} in the tree")
  endif()
  get_filename_component(parent ${dir}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${dir}/${path})
    file(CREATE_LINK ${HIVEHOUND_TOP}/${path} ${dir}/${path} SYMBOLIC)
  endif()
endfunction()
