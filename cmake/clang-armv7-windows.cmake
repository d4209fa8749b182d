# Objects of the device program for the handheld's processor (ARMv7, Thumb-2)
# made with clang and the mingw-w64 headers. Compiled only: no ARM C runtime
# is packaged, so nothing is linked; the objects show that a handheld build
# is one toolchain away.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET armv7-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET armv7-w64-windows-gnu)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(TES_OBJECTS_ONLY ON)
# The C++ library headers of the i686 compiler and the mingw-w64 headers.
set(TES_GXX_HEADERS /usr/lib/gcc/i686-w64-mingw32/12-posix/include/c++)
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${TES_GXX_HEADERS} -isystem ${TES_GXX_HEADERS}/i686-w64-mingw32 -isystem /usr/share/mingw-w64/include")
set(CMAKE_C_FLAGS_INIT "-isystem /usr/share/mingw-w64/include")
