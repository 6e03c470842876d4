# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64,
# POSIX thread model) and libz-mingw-w64-dev. Executables are linked
# statically, so they need no DLL beside them, and run under Wine: CTest starts
# every test through CMAKE_CROSSCOMPILING_EMULATOR.
#
# Use it through the "windows" preset (cmake --preset windows) or with
# -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZORVA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZORVA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORVA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORVA_MINGW_TRIPLE}-windres)

# No runtime DLL (libstdc++, libgcc, winpthread, zlib) beside the executables:
# only the system's own DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# Header-only and source-only dependencies come from the host's Debian
# packages. They are staged in the build tree, because adding the host's
# /usr/include itself to the cross compiler's search path would put the host's
# C library headers in front of MinGW's.
set(ZORVA_HOST_JSON_INCLUDE_DIR "/usr/include" CACHE PATH
    "Host folder holding nlohmann/json.hpp (nlohmann-json3-dev) and xxhash.h (libxxhash-dev)")
set(ZORVA_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest and GoogleMock sources built for the cross target (googletest, libgtest-dev)")
set(zorva_cross_stage "${CMAKE_BINARY_DIR}/cross-stage")

if(NOT CMAKE_IN_TRY_COMPILE AND EXISTS "${ZORVA_HOST_JSON_INCLUDE_DIR}/nlohmann/json.hpp")
  file(MAKE_DIRECTORY "${zorva_cross_stage}/include" "${zorva_cross_stage}/lib/cmake/nlohmann_json")
  if(NOT EXISTS "${zorva_cross_stage}/include/nlohmann")
    file(CREATE_LINK "${ZORVA_HOST_JSON_INCLUDE_DIR}/nlohmann" "${zorva_cross_stage}/include/nlohmann" SYMBOLIC)
  endif()
  file(CONFIGURE OUTPUT "${zorva_cross_stage}/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" @ONLY
       CONTENT [=[# The host's header-only nlohmann_json, for the cross build.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_FEATURES cxx_std_11)
endif()
]=])
  # xxhash.h (libxxhash-dev), used alone with its functions inlined.
  if(EXISTS "${ZORVA_HOST_JSON_INCLUDE_DIR}/xxhash.h")
    file(COPY "${ZORVA_HOST_JSON_INCLUDE_DIR}/xxhash.h" DESTINATION "${zorva_cross_stage}/include")
  endif()
  # The version is the host package's.
  set(zorva_host_json_version "${ZORVA_HOST_JSON_INCLUDE_DIR}/../share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake")
  if(EXISTS "${zorva_host_json_version}")
    file(CONFIGURE OUTPUT "${zorva_cross_stage}/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" @ONLY
         CONTENT "include(\"@zorva_host_json_version@\")\n")
  endif()
endif()

# Libraries, headers and packages only from the target's tree and the stage;
# programs (the compilers, Wine) from the host.
set(CMAKE_FIND_ROOT_PATH "/usr/${ZORVA_MINGW_TRIPLE}" "${zorva_cross_stage}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine, in a prefix of their own inside the build tree. The
# wrapper creates the prefix on first use without asking anything (no Mono or
# Gecko installer) and keeps Wine's debug channels quiet.
if(NOT CMAKE_IN_TRY_COMPILE)
  get_filename_component(zorva_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${zorva_source_dir}/scripts/wine-run.sh;--prefix;${CMAKE_BINARY_DIR}/wine-prefix;--again-if-not-started")
endif()
