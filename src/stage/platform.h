// The platform that this adapter is built for, in the names that install
// manifests use: TAVISK_HOST_ARCH is "amd64" on x86-64, "arm64" on AArch64,
// "riscv64" on 64-bit RISC-V and "s390x" on IBM Z. The staging driver keeps
// only the assets of this platform (stage::hostOS, stage::hostArch).
//
// An asset for another processor would stage fine and then fail every call
// with "exec format error", so a target without a certain name does not
// build. Only names that Debian's architecture names and the other common
// conventions share are listed: 32-bit x86 (i386 or 386), little-endian
// POWER (ppc64el or ppc64le) and the 32-bit ABIs of 64-bit processors (x32,
// arm64 ILP32) have no such name.
#pragma once

#if !defined(__linux__)
#error "tavisk-app runs on Linux only"
#endif

#if defined(__x86_64__) && defined(__LP64__)
#define TAVISK_HOST_ARCH "amd64"
#elif defined(__aarch64__) && defined(__LP64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TAVISK_HOST_ARCH "arm64"
#elif defined(__riscv) && __riscv_xlen == 64 && defined(__LP64__)
#define TAVISK_HOST_ARCH "riscv64"
#elif defined(__s390x__)
#define TAVISK_HOST_ARCH "s390x"
#else
#error "no install-manifest architecture name for this target (known: amd64, arm64, riscv64, s390x)"
#endif
