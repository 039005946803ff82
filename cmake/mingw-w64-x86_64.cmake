# Cross-compiling for 64-bit Windows with Debian's mingw-w64 toolchain, the
# posix-threads variant (std::thread and std::mutex need it). Programs link
# libgcc, libstdc++ and winpthread statically, so an .exe needs nothing beside
# it but the system DLLs (and onnxruntime.dll, loaded at run time).
#
# Used for our own build (CMakePresets.json, preset "windows") and for the
# dependencies that scripts/install-deps --windows cross-builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KX71_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KX71_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KX71_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KX71_MINGW_TRIPLET}-windres)
set(CMAKE_ASM_NASM_OBJECT_FORMAT win64)

# Search headers and libraries only in the toolchain's root and in the
# cross-built dependencies; programs (protoc, python) from the host.
set(KX71_WIN64_DEPS "" CACHE PATH "Prefix of the cross-built dependencies (.deps/win64)")
set(CMAKE_FIND_ROOT_PATH /usr/${KX71_MINGW_TRIPLET} ${KX71_WIN64_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")

# Test programs run under wine; ctest and gtest_discover_tests go through it.
find_program(KX71_WINE wine)
if(KX71_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KX71_WINE})
endif()

# CMake's Windows platform files reset CMAKE_FIND_LIBRARY_SUFFIXES after this
# file runs (they would pick libgomp.dll.a and libwinpthread.dll.a, and -static
# then fails on duplicate symbols); a project include sets it again later.
set(CMAKE_PROJECT_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)
