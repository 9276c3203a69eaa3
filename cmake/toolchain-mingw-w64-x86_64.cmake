# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so that std::thread
# and std::mutex exist). Qt's host tools (moc, rcc, uic) come from the native Qt in /usr;
# the Windows Qt is the folder given in CMAKE_PREFIX_PATH (see the windows-cross preset).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Search the target's own trees for libraries, headers and packages; run programs of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QT_HOST_PATH /usr CACHE PATH "Native Qt that provides moc, rcc and uic")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the native Qt")

# The MinGW runtime DLLs that every program built here needs beside it: libstdc++ and
# libgcc_s from the compiler's own folder, libwinpthread from the target tree.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
    OUTPUT_VARIABLE _stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(MINGW_COMPILER_DLL_DIR "${_stdcxx}" DIRECTORY)
set(MINGW_RUNTIME_DLL_DIRS "${MINGW_COMPILER_DLL_DIR};/usr/${MINGW_TRIPLE}/lib")

# Tests registered with add_test run as Windows programs under wine.
find_program(WINE_EXECUTABLE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WINE_EXECUTABLE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()

# zlib goes into the program itself, so that the zip needs no zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
