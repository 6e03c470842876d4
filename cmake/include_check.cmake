# What a layer's files include, followed through every header of the library
# they reach: a layer may reach the headers of its own folder and of the
# folders it stands on, and of the public headers only those it is given. A
# header reached that is not among them fails the check, naming the chain of
# includes that led there.
#
#   cmake -DLIBRARY_DIR=<zorva_mod_lib> -DLAYER=files "-DFOLDERS=files;coding;threads"
#         "-DPUBLIC_HEADERS=byte_stream.hpp;error.hpp" -DSTAMP=<file> -P include_check.cmake
cmake_minimum_required(VERSION 3.25)

set(src ${LIBRARY_DIR}/src)
set(public ${LIBRARY_DIR}/include/zorva_mod_lib)

# The library's file that an include names, as seen from `from`; empty for a
# header outside the library (the system's, a dependency's).
function(resolve_include from name out)
  get_filename_component(here ${from} DIRECTORY)
  set(found "")
  foreach(candidate ${here}/${name} ${LIBRARY_DIR}/include/${name} ${src}/${name})
    if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
      get_filename_component(found ${candidate} REALPATH)
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(allowed file out)
  set(ok FALSE)
  foreach(folder ${FOLDERS})
    get_filename_component(root ${src}/${folder} REALPATH)
    string(FIND "${file}" "${root}/" at)
    if(at EQUAL 0)
      set(ok TRUE)
    endif()
  endforeach()
  foreach(header ${PUBLIC_HEADERS})
    get_filename_component(allowed_header ${public}/${header} REALPATH)
    if(file STREQUAL allowed_header)
      set(ok TRUE)
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE start LIST_DIRECTORIES false ${src}/${LAYER}/*.cpp ${src}/${LAYER}/*.hpp)
set(pending "")
set(seen "")
foreach(file ${start})
  get_filename_component(file ${file} REALPATH)
  list(APPEND pending ${file})
  list(APPEND seen ${file})
  set(chain_${file} "${file}")
endforeach()

set(failures "")
while(pending)
  list(POP_FRONT pending file)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
    resolve_include(${file} ${name} reached)
    if(NOT reached OR reached IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${reached})
    set(chain_${reached} "${chain_${file}} -> ${reached}")
    allowed(${reached} ok)
    if(ok)
      list(APPEND pending ${reached})
    else()
      string(REPLACE "${LIBRARY_DIR}/" "" chain "${chain_${reached}}")
      list(APPEND failures "  ${chain}")
    endif()
  endforeach()
endwhile()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "The ${LAYER} layer includes what it must not (allowed: the folders ${FOLDERS}; "
                      "the public headers ${PUBLIC_HEADERS}):\n${text}")
endif()
file(TOUCH ${STAMP})
