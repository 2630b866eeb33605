# Makes the bundle folder hold exactly what it is made of, whatever an earlier build left in it:
#   cmake -D BUNDLE=<folder> -P make_bundle.cmake <source> <place> [<source> <place>...]
# Each source (a file, or a folder whose whole tree is taken) goes to <place> below the bundle.
# A file is copied only when its bytes differ, with its permissions, so that an unchanged bundle
# stays as it was; everything else in the bundle (a file since removed from its source, say) is
# removed.
cmake_minimum_required(VERSION 3.21)

if(NOT BUNDLE)
  message(FATAL_ERROR "make_bundle.cmake: BUNDLE is not set")
endif()
get_filename_component(BUNDLE "${BUNDLE}" ABSOLUTE)

# The arguments after the script's name.
set(args)
set(after_script FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(after_script)
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "-P")
    set(after_script TRUE)
  endif()
endforeach()
list(POP_FRONT args)  # the script itself
list(LENGTH args count)
math(EXPR odd "${count} % 2")
if(odd)
  message(FATAL_ERROR "make_bundle.cmake: a source without its place")
endif()

set(wanted)
macro(place_file from to)
  get_filename_component(folder "${BUNDLE}/${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  # A link in the bundle is replaced by the file itself.
  if(IS_SYMLINK "${BUNDLE}/${to}")
    file(REMOVE "${BUNDLE}/${to}")
  endif()
  file(COPY_FILE "${from}" "${BUNDLE}/${to}" ONLY_IF_DIFFERENT)
  list(APPEND wanted "${to}")
  want_folders("${to}")
endmacro()

# The folders on the way to a place in the bundle.
set(wanted_folders)
function(want_folders place)
  get_filename_component(up "${place}" DIRECTORY)
  while(up)
    list(APPEND wanted_folders "${up}")
    get_filename_component(up "${up}" DIRECTORY)
  endwhile()
  set(wanted_folders "${wanted_folders}" PARENT_SCOPE)
endfunction()

while(args)
  list(POP_FRONT args from to)
  get_filename_component(from "${from}" ABSOLUTE)
  if(IS_DIRECTORY "${from}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${from}" "${from}/*")
    foreach(f IN LISTS files)
      place_file("${from}/${f}" "${to}/${f}")
    endforeach()
    file(MAKE_DIRECTORY "${BUNDLE}/${to}")
    list(APPEND wanted_folders "${to}")
    want_folders("${to}")
  elseif(EXISTS "${from}")
    place_file("${from}" "${to}")
  else()
    message(FATAL_ERROR "make_bundle.cmake: ${from} does not exist")
  endif()
endwhile()

# What no source accounts for goes: files (links included), then folders with nothing wanted below.
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${BUNDLE}" "${BUNDLE}/*")
foreach(f IN LISTS present)
  if(NOT f IN_LIST wanted)
    file(REMOVE "${BUNDLE}/${f}")
  endif()
endforeach()
file(GLOB_RECURSE present LIST_DIRECTORIES true RELATIVE "${BUNDLE}" "${BUNDLE}/*")
foreach(f IN LISTS present)
  if(IS_DIRECTORY "${BUNDLE}/${f}" AND NOT IS_SYMLINK "${BUNDLE}/${f}" AND NOT f IN_LIST wanted_folders)
    file(REMOVE_RECURSE "${BUNDLE}/${f}")
  endif()
endforeach()
