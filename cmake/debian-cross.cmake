# Cross-compiling with Debian's cross toolchain (crossbuild-essential-ARCH)
# and the target architecture's multiarch libraries. scripts/cross-env.sh
# installs both and passes:
#   LUMBREL_CROSS_TRIPLET  the multiarch triplet, e.g. arm-linux-gnueabihf
#   LUMBREL_CROSS_HEADERS  a folder with the APR and Apache development files
#                          of the target, whose packages cannot be installed
#                          beside the build machine's own
# With qemu-user installed, tests run through the emulator (ctest, and the
# test discovery at build time).
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMBREL_CROSS_TRIPLET LUMBREL_CROSS_HEADERS)
if(NOT LUMBREL_CROSS_TRIPLET OR NOT LUMBREL_CROSS_HEADERS)
  message(FATAL_ERROR "LUMBREL_CROSS_TRIPLET and LUMBREL_CROSS_HEADERS are set by scripts/cross-env.sh")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${LUMBREL_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${LUMBREL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LUMBREL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LUMBREL_CROSS_TRIPLET})
# GCC notes that GCC 7.1 changed how some arguments are passed on ARM; all
# of the program is built by one compiler, so the note says nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The target's pkg-config files: the triplet's pkg-config searches the
# target's multiarch folders (libavcodec's and the others' of ARCH, never
# the build machine's), unless a PKG_CONFIG_LIBDIR of the environment
# replaces them; APR's come from the headers folder.
set(PKG_CONFIG_EXECUTABLE ${LUMBREL_CROSS_TRIPLET}-pkg-config)
unset(ENV{PKG_CONFIG_LIBDIR})
set(ENV{PKG_CONFIG_PATH} ${LUMBREL_CROSS_HEADERS}/usr/lib/${LUMBREL_CROSS_TRIPLET}/pkgconfig)
set(APXS_EXECUTABLE ${LUMBREL_CROSS_HEADERS}/apxs)

# qemu-arm, qemu-aarch64: named like the processor part of the triplet.
find_program(LUMBREL_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(LUMBREL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMBREL_QEMU})
endif()
