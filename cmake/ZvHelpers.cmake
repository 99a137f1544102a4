# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(zv_add_existing_subdirectories)
  foreach(sub ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()

# zv_include_root(<name> <path>...)
# An interface target whose include folder shows only the given paths of the source tree (folders
# or single headers), each at its repository path, as a symbolic link. A target that links it can
# include "zvapiusb/protocol/X.h" when zvapiusb/protocol is listed, and nothing of a folder that is
# not: each layer of the tree links the roots of the layers below it, so a header of a layer above
# is not found and the file including it does not build.
function(zv_include_root name)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  file(REMOVE_RECURSE ${root})  # removes the links only, never what they point to
  foreach(path ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "zv_include_root(${name}): ${path} does not exist")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${root})
endfunction()

# zv_check_sources_listed(<target> [EXCEPT <file>...])
# Library sources are listed by name, never globbed. This stops the configure when a .cpp of the
# target's folder is in no list (EXCEPT: the folder's programs), so a file added to the folder but
# not to its library is found here, not as a missing symbol at some later link.
function(zv_check_sources_listed target)
  cmake_parse_arguments(C "" "" "EXCEPT" ${ARGN})
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  file(GLOB present RELATIVE ${dir} ${dir}/*.cpp)
  foreach(f ${present})
    if(NOT f IN_LIST sources AND NOT ${dir}/${f} IN_LIST sources AND NOT f IN_LIST C_EXCEPT)
      message(FATAL_ERROR "${dir}/${f} belongs to no library: list it in ${dir}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()
