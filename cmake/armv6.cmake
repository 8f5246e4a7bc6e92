# ARMv6 boards (Raspberry Pi 1 and Zero) running Raspberry Pi OS: the armhf
# ABI on an ARMv6 baseline with VFPv2. Debian's armhf is ARMv7 with Thumb-2,
# and so are the C library's start files and GCC's runtime that are linked
# into every program; an ARMv6 build therefore takes headers, libraries and
# those runtime pieces from a copy of the board's own root (with g++,
# libconfig-dev, libapr1-dev, libaprutil1-dev and apache2-dev installed on
# the board first). The compiler is Debian's arm-linux-gnueabihf-g++
# (crossbuild-essential-armhf, of the same GCC version as the board's).
#   cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/armv6.cmake \
#         -DLUMBREL_ARMV6_ROOT=/path/to/board-root -DLUMBREL_TESTS=OFF
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMBREL_ARMV6_ROOT)
if(NOT IS_DIRECTORY "${LUMBREL_ARMV6_ROOT}/usr/include")
  message(FATAL_ERROR "LUMBREL_ARMV6_ROOT must name a copy of the board's root")
endif()
set(_lumbrel_triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_SYSROOT ${LUMBREL_ARMV6_ROOT})
set(CMAKE_C_COMPILER ${_lumbrel_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_lumbrel_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_lumbrel_triplet})
# Programs run here; libraries and headers come from the board.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The board's start files (crt1.o, crtbegin.o) and GCC runtime (libgcc.a)
# instead of the cross toolchain's, linked from a folder of their own since
# -B also finds programs, and the board's are ARM programs; the board's
# libc.so script first, for libc_nonshared.a.
file(GLOB _lumbrel_gcc LIST_DIRECTORIES true "${LUMBREL_ARMV6_ROOT}/usr/lib/gcc/${_lumbrel_triplet}/*")
if(NOT _lumbrel_gcc)
  message(FATAL_ERROR "no GCC runtime in ${LUMBREL_ARMV6_ROOT}/usr/lib/gcc/${_lumbrel_triplet}: install g++ on the board")
endif()
list(GET _lumbrel_gcc 0 _lumbrel_gcc)
set(_lumbrel_runtime ${CMAKE_BINARY_DIR}/armv6-runtime)
file(GLOB _lumbrel_pieces "${_lumbrel_gcc}/crt*.o" "${_lumbrel_gcc}/libgcc*"
     "${LUMBREL_ARMV6_ROOT}/usr/lib/${_lumbrel_triplet}/*crt*.o")
file(MAKE_DIRECTORY ${_lumbrel_runtime})
foreach(piece ${_lumbrel_pieces})
  get_filename_component(name ${piece} NAME)
  file(CREATE_LINK ${piece} ${_lumbrel_runtime}/${name} SYMBOLIC)
endforeach()
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm -B${_lumbrel_runtime}")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -Wno-psabi")  # see debian-cross.cmake
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${LUMBREL_ARMV6_ROOT}/usr/lib/${_lumbrel_triplet}")
endforeach()

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${LUMBREL_ARMV6_ROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${LUMBREL_ARMV6_ROOT}/usr/lib/${_lumbrel_triplet}/pkgconfig:${LUMBREL_ARMV6_ROOT}/usr/share/pkgconfig)
set(PKG_CONFIG_EXECUTABLE pkg-config)
# The two questions the module's build asks apxs, answered for the board.
set(APXS_EXECUTABLE ${CMAKE_BINARY_DIR}/armv6-apxs)
file(WRITE ${APXS_EXECUTABLE} "#!/bin/sh
case \"$2\" in
  INCLUDEDIR) echo '${LUMBREL_ARMV6_ROOT}/usr/include/apache2' ;;
  LIBEXECDIR) echo /usr/lib/apache2/modules ;;
  *) exit 1 ;;
esac
")
file(CHMOD ${APXS_EXECUTABLE} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
