# Cross-compiling for 64-bit ARM (Debian's arm64) on a Debian machine of
# another architecture, with Debian's own parts: the cross compiler
# (g++-aarch64-linux-gnu) and the arm64 development packages installed side
# by side with the native ones through multiarch (libcurl4-openssl-dev:arm64,
# libssl-dev:arm64, libgtest-dev:arm64, libgmock-dev:arm64). Their headers
# live under /usr/include (/usr/include/aarch64-linux-gnu for the
# architecture's own), their libraries under /usr/lib/aarch64-linux-gnu.
#
#   cmake -S . -B build/cross-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# scripts/cross-test.sh arm64 installs these, builds the suite and runs it
# under emulation (qemu-user through binfmt_misc).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and CMake packages are looked for in the target's multiarch
# directories (lib/aarch64-linux-gnu) before the plain ones; pkg-config (run
# by FindCURL and FindOpenSSL) reads only the target's .pc files, never the
# native ones that share the same root. Programs are the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs built for the target run through qemu-user when CMake must run one.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
