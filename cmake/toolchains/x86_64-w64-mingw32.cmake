# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the posix-threads variant,
# so that std::thread and std::mutex work). Programs are linked statically: trovemend.exe needs
# nothing but the system's own DLLs. Programs built here run under Wine through scripts/wine-run,
# which is also what CTest and test discovery start them with.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TROVEMEND_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TROVEMEND_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TROVEMEND_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TROVEMEND_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TROVEMEND_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

get_filename_component(TROVEMEND_TOOLCHAIN_TOP "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TROVEMEND_TOOLCHAIN_TOP}/scripts/wine-run")
