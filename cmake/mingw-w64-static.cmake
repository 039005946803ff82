# Included by project() when cross-building for Windows (see the toolchain
# file): find_library prefers static archives over DLL import libraries, so
# "-static" programs link without duplicate symbols.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib .dll.a)
