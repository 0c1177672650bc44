# Unity build by folder: the sources of one folder are compiled together in
# chunks of at most KELVOX_UNITY_CHUNK files (in name order), so the headers
# and the template code they share are compiled once per chunk rather than
# once per file. That roughly halves a clean build.
#
# The rule it needs: names private to a file (anonymous namespace, static)
# are unique within their folder. Files of different folders never share a
# chunk, so the rule never reaches further. A chunk size of 0 puts a whole
# folder in one chunk, which shows every clash of a folder at once.
option(KELVOX_UNITY "Compile the sources of a folder together in chunks" ON)
set(KELVOX_UNITY_CHUNK 8 CACHE STRING "Most files compiled together (0: a whole folder)")

# kelvox_unity_groups(<target> <sources>...)
function(kelvox_unity_groups target)
  if(NOT KELVOX_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(sources ${ARGN})
  list(SORT sources)
  set(previous "")
  set(count 0)
  foreach(src ${sources})
    get_filename_component(dir ${src} DIRECTORY)
    if(NOT dir STREQUAL previous)
      set(previous ${dir})
      set(count 0)
    endif()
    if(KELVOX_UNITY_CHUNK GREATER 0)
      math(EXPR chunk "${count} / ${KELVOX_UNITY_CHUNK}")
    else()
      set(chunk 0)
    endif()
    file(RELATIVE_PATH group ${CMAKE_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${group}_${chunk}" group)
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
    math(EXPR count "${count} + 1")
  endforeach()
endfunction()
