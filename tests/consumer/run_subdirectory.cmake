# Builds and runs the consumer with the library added as a subdirectory, with
# libdeflate linked in statically where it is found (the release's way). Then
# installs what that build made and checks the installed package: its targets
# name no file by a path of this machine, and a consumer built with
# find_package against it links and runs.
# Expects: PROJECT_DIR (the library's sources), SOURCE_DIR (tests/consumer),
# WORK_DIR, STATIC_DEFLATE (ON or OFF), and the project's CXX_COMPILER,
# CXX_FLAGS, CXX_LAUNCHER and GENERATOR (the last two may be empty).
file(REMOVE_RECURSE "${WORK_DIR}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed: ${result}\n${output}")
  endif()
endfunction()

function(run_consumer program)
  execute_process(COMMAND "${program}" RESULT_VARIABLE result OUTPUT_VARIABLE output)
  message(STATUS "${program} said: ${output}")
  if(NOT result EQUAL 0 OR NOT output MATCHES "^ok 0x1234abcd.fdata")
    message(FATAL_ERROR "the consumer failed: ${result} ${output}")
  endif()
endfunction()

# The library is compiled here a second time: unoptimised, with the
# project's generator and its jobs, so the test takes a minute, not ten.
set(common "-DCMAKE_BUILD_TYPE=Debug" "-DCMAKE_CXX_FLAGS_DEBUG=-O0" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
if(GENERATOR)
  list(PREPEND common -G "${GENERATOR}")
endif()
# The project's launcher may be a command line (cmake -E env ... ccache);
# its last word is the compiler cache, which is all this build needs.
if(CXX_LAUNCHER)
  list(GET CXX_LAUNCHER -1 launcher)
  list(APPEND common "-DCMAKE_CXX_COMPILER_LAUNCHER=${launcher}")
endif()

run("configuring the consumer with the library as a subdirectory"
    "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/subdirectory" -B "${WORK_DIR}/build" ${common}
    "-DZORVA_SOURCE_DIR=${PROJECT_DIR}" "-DZORVA_STATIC_DEFLATE=${STATIC_DEFLATE}")
run("building the consumer with the library as a subdirectory" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" --parallel 2)
run_consumer("${WORK_DIR}/build/consumer")

run("installing the library built as a subdirectory"
    "${CMAKE_COMMAND}" --install "${WORK_DIR}/build" --prefix "${WORK_DIR}/prefix")
file(GLOB targets_files "${WORK_DIR}/prefix/lib*/cmake/zorva_mod_lib/zorva_mod_libTargets*.cmake")
if(NOT targets_files)
  message(FATAL_ERROR "the installed package has no targets file")
endif()
foreach(targets_file ${targets_files})
  file(STRINGS "${targets_file}" lines REGEX "INTERFACE_LINK_LIBRARIES|IMPORTED_LOCATION|INTERFACE_INCLUDE_DIRECTORIES")
  foreach(line ${lines})
    # A path of the installed package starts at ${_IMPORT_PREFIX}; any other
    # absolute path is this machine's and means nothing on another.
    string(REPLACE "\${_IMPORT_PREFIX}/" "" stripped "${line}")
    if(stripped MATCHES "(^|[\";<>:])/[A-Za-z]" OR stripped MATCHES "[A-Za-z]:/")
      message(FATAL_ERROR "${targets_file} names a file by a path of this machine:\n${line}")
    endif()
  endforeach()
endforeach()

run("configuring the consumer against the installed library"
    "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/installed" ${common}
    "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix")
run("building the consumer against the installed library" "${CMAKE_COMMAND}" --build "${WORK_DIR}/installed")
run_consumer("${WORK_DIR}/installed/consumer")
