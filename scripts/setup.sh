#!/usr/bin/env bash
# Installs what the builds and tests need; fast when everything is present.
# Debian packages for the tools, and the armhf/i386 dependency libraries
# unpacked into a private sysroot in the build tree (no multiarch state).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${MORVA_BUILD:-$top/build}
sysroot=$out/sysroot

pkgs=(gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-newlib
      qemu-system-arm g++-multilib ninja-build cmake make device-tree-compiler cpio
      googletest clang-14 libclang-rt-14-dev python3
      gzip bzip2 xz-utils lz4 zstd lzop)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
updated=
apt_update() { [ -n "$updated" ] || { as_root apt-get update -qq; updated=1; }; }
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt_update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Dependency libraries: zlib, zstd, LZ4, XZ, xxHash, libfdt, plus busybox as a guest user space.
deps=(zlib1g-dev libzstd-dev liblz4-dev liblzma-dev libxxhash-dev libfdt-dev)
stamp=$sysroot/.stamp-v1
if [ ! -f "$stamp" ]; then
    for a in armhf i386; do
        dpkg --print-foreign-architectures | grep -qx $a || { as_root dpkg --add-architecture $a; updated=; }
    done
    apt_update
    dl=$out/debs
    rm -rf "$dl" "$sysroot"; mkdir -p "$dl" "$sysroot/armhf" "$sysroot/i386"
    ( cd "$dl"
      names=(); for d in "${deps[@]}"; do names+=("$d:armhf" "$d:i386"); done
      names+=(busybox-static:armhf)
      apt-get download -qq "${names[@]}" 2>/dev/null )
    for f in "$dl"/*_armhf.deb; do dpkg -x "$f" "$sysroot/armhf"; done
    for f in "$dl"/*_i386.deb; do dpkg -x "$f" "$sysroot/i386"; done
    # Short, architecture-neutral paths for the builds.
    for a in armhf:arm-linux-gnueabihf i386:i386-linux-gnu; do
        ln -sfn "usr/lib/${a#*:}" "$sysroot/${a%%:*}/lib"
        ln -sfn "usr/include" "$sysroot/${a%%:*}/include"
    done
    touch "$stamp"
fi

# Console fonts: the built-in VGA fonts are converted from this package's
# PSF fonts at build time (scripts/mkfont.py; licence in lib/fonts/README).
fonts_stamp=$sysroot/.stamp-fonts-v1
if [ ! -f "$fonts_stamp" ]; then
    apt_update
    fdl=$out/debs-fonts
    rm -rf "$fdl" "$sysroot/fonts"; mkdir -p "$fdl" "$sysroot/fonts"
    ( cd "$fdl" && apt-get download -qq console-setup-linux 2>/dev/null )
    for f in "$fdl"/*.deb; do dpkg -x "$f" "$sysroot/fonts"; done
    touch "$fonts_stamp"
fi

# Google Benchmark for the 32-bit hosted benchmarks (make bench), and the
# user-space RCU library (QSBR flavour) the RCU benchmark compares against.
bench_stamp=$sysroot/.stamp-bench-v2
if [ ! -f "$bench_stamp" ]; then
    apt_update
    bdl=$out/debs-bench
    rm -rf "$bdl"; mkdir -p "$bdl"
    ( cd "$bdl" && apt-get download -qq libbenchmark-dev:i386 libbenchmark1debian:i386 \
        liburcu-dev:i386 liburcu8:i386 2>/dev/null )
    for f in "$bdl"/*_i386.deb; do dpkg -x "$f" "$sysroot/i386"; done
    touch "$bench_stamp"
fi

# MPFR and GMP (i386), the reference arithmetic of the floating-point
# emulator's differential test; test-only, never linked into the image.
mpfr_stamp=$sysroot/.stamp-mpfr-v1
if [ ! -f "$mpfr_stamp" ]; then
    apt_update
    mdl=$out/debs-mpfr
    rm -rf "$mdl"; mkdir -p "$mdl"
    ( cd "$mdl" && apt-get download -qq libmpfr-dev:i386 libmpfr6:i386 libgmp-dev:i386 libgmp10:i386 2>/dev/null )
    for f in "$mdl"/*_i386.deb; do dpkg -x "$f" "$sysroot/i386"; done
    touch "$mpfr_stamp"
fi
