# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread, std::jthread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OMBRIX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OMBRIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBRIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBRIX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${OMBRIX_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${OMBRIX_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and from the roots given
# on the command line (the cached Windows libraries); programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${OMBRIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A single static executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Run-checks of configure steps, and tests through ctest, run under wine.
find_program(OMBRIX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT OMBRIX_WINE64)
  find_program(OMBRIX_WINE64 NAMES wine64 wine)
endif()
if(OMBRIX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OMBRIX_WINE64})
endif()
