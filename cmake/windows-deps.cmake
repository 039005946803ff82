# Dependencies of the Windows build, from the prefix that
# scripts/install-deps --windows cross-builds (KX71_WIN64_DEPS, .deps/win64).
# Included by the top-level CMakeLists.txt when cross-compiling for Windows.
if(NOT KX71_WIN64_DEPS)
  set(KX71_WIN64_DEPS ${PROJECT_SOURCE_DIR}/.deps/win64 CACHE PATH
      "Prefix of the cross-built dependencies (.deps/win64)" FORCE)
endif()
if(NOT EXISTS ${KX71_WIN64_DEPS}/.kx71-recipe)
  message(FATAL_ERROR "No cross-built dependencies in ${KX71_WIN64_DEPS}: run scripts/install-deps --windows")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${KX71_WIN64_DEPS})

# Static OpenCV runs its parallel loops on OpenMP.
find_package(OpenMP REQUIRED COMPONENTS CXX)

# COIN-OR through its pkg-config files, in the prefix only (the host's .pc
# files describe Linux libraries). Headers are included as <coin/...>.
set(ENV{PKG_CONFIG_LIBDIR} ${KX71_WIN64_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The model reader needs ONNX's protobuf messages only (no libonnx, whose
# source Debian cannot supply here): generated from the onnx.proto of the
# host's libonnx-dev with the host's protoc, against the cross-built
# protobuf-lite of the same version.
find_package(protobuf CONFIG REQUIRED)
find_program(KX71_PROTOC protoc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_file(KX71_ONNX_PROTO onnx.proto PATHS /usr/include/onnx REQUIRED NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
set(onnx_gen ${CMAKE_BINARY_DIR}/onnx-proto)
file(MAKE_DIRECTORY ${onnx_gen}/onnx)
configure_file(${KX71_ONNX_PROTO} ${onnx_gen}/onnx/onnx.proto COPYONLY)
add_custom_command(
  OUTPUT ${onnx_gen}/onnx/onnx.pb.cc ${onnx_gen}/onnx/onnx.pb.h
  COMMAND ${KX71_PROTOC} --cpp_out=${onnx_gen} -I${onnx_gen} ${onnx_gen}/onnx/onnx.proto
  DEPENDS ${onnx_gen}/onnx/onnx.proto
  COMMENT "Generating the ONNX protobuf messages")
# Written only when its text changes: a rewrite at every configure would make
# everything that includes it compile again on each run of the Windows tests.
file(CONFIGURE OUTPUT ${onnx_gen}/onnx/onnx_pb.h
     CONTENT "#pragma once\n#include \"onnx/onnx.pb.h\"\n")
add_library(onnx_proto STATIC ${onnx_gen}/onnx/onnx.pb.cc)
target_include_directories(onnx_proto SYSTEM PUBLIC ${onnx_gen})
target_link_libraries(onnx_proto PUBLIC protobuf::libprotobuf-lite)

# GoogleTest built with our toolchain from the host's googletest sources.
if(NOT KX71_BUILD_TESTS STREQUAL "OFF" AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # (googletest's own CMake files define GTest::gtest and GTest::gtest_main)
  set(GTest_FOUND TRUE)
endif()

# Every program in one folder, with onnxruntime.dll (and DirectML.dll, which
# it loads for the directml engine) beside it: programs find the library in
# their own folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
foreach(kx71_dll onnxruntime.dll DirectML.dll)
  if(EXISTS ${KX71_WIN64_DEPS}/bin/${kx71_dll})
    file(COPY ${KX71_WIN64_DEPS}/bin/${kx71_dll} DESTINATION ${CMAKE_BINARY_DIR}/bin)
  endif()
endforeach()

# CLI11 is header-only: the host's headers, copied apart so that the build
# does not put the host's /usr/include on the include path.
find_path(KX71_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
file(COPY ${KX71_CLI11_INCLUDE}/CLI DESTINATION ${CMAKE_BINARY_DIR}/cli11)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/cli11)

# toml++ (the configuration file) is header-only too: copied apart likewise.
find_path(KX71_TOMLPLUSPLUS_INCLUDE toml++/toml.h PATHS /usr/include REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
file(COPY ${KX71_TOMLPLUSPLUS_INCLUDE}/toml++ DESTINATION ${CMAKE_BINARY_DIR}/tomlplusplus)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
target_include_directories(tomlplusplus::tomlplusplus SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/tomlplusplus)

# spdlog (the log file) and the fmt it formats with: the host's headers,
# copied apart likewise and compiled header-only into the one target that
# includes them (Debian's spdlog is set up for an external fmt).
find_path(KX71_SPDLOG_INCLUDE spdlog/spdlog.h PATHS /usr/include REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(KX71_FMT_INCLUDE fmt/format.h PATHS /usr/include REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
file(COPY ${KX71_SPDLOG_INCLUDE}/spdlog ${KX71_FMT_INCLUDE}/fmt DESTINATION ${CMAKE_BINARY_DIR}/spdlog)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/spdlog)
# Wide file names: the log may sit in a folder whose name the ANSI code page
# cannot spell.
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL
                           SPDLOG_WCHAR_FILENAMES)

# nlohmann-json (the journal's records, the view's answers, replay's report)
# is header-only: the host's headers, copied apart likewise.
find_path(KX71_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include REQUIRED NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
file(COPY ${KX71_NLOHMANN_JSON_INCLUDE}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/nlohmann-json)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/nlohmann-json)
set(nlohmann_json_FOUND TRUE)

# SQLite and libmicrohttpd come from scripts/install-deps-windows-journal
# (static, in the same prefix): FindSQLite3 and pkg-config find them there.
