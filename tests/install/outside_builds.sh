#!/bin/bash
# What a user of the installed package does, against the staging prefix: the public headers
# all compile on their own set, examples/ builds as a CMake project of its own
# (find_package(Brannock)) and once more by pkg-config, the examples reach into no
# implementation, README.md quotes the minimal program as it is and lists the public
# headers, and the installed programs find their libraries without LD_LIBRARY_PATH.
#   tests/install/outside_builds.sh <source dir> <staging prefix> <work dir> <c++ compiler>
#                                   [<compiler launcher>] [<extra flags>]
# with CMAKE the cmake to run and LIBDIR the library folder under the prefix (default lib).
set -euo pipefail
cmake=${CMAKE:-cmake}
source_dir=$1
staging=$(realpath -m "$2")
work=$(realpath -m "$3")
cxx=$4
launcher=${5:-}
flags=${6:-}
examples=$source_dir/examples
unset LD_LIBRARY_PATH

fail() {
    echo "outside builds: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/cmake" "$work/pkgconfig"
include=$staging/include/brannock

# The public headers, and no implementation header, are installed.
[[ -f $include/ZOKNode.h ]] || fail "no public headers in $include"
for internal in ZOKNodeImpl.h ZOKEngine.h ZOKChannelImpl.h ZOKNodePoolImpl.h ZOKNodeIdImpl.h; do
    [[ ! -e $include/$internal ]] || fail "the implementation header $internal is installed"
done

# The examples use the public API alone.
if grep -n -E 'GetImpl|getImpl|#include "[A-Za-z]*Impl\.h"' "$examples"/*.cpp "$examples"/*.h; then
    fail "the examples above reach into an implementation"
fi

# README.md quotes ZOKHello.cpp whole, between its two fence lines, and names every public header.
readme=$source_dir/README.md
awk '/^```cpp ZOKHello.cpp$/ {inside=1; next} inside && /^```$/ {exit} inside {print}' "$readme" >"$work/readme-hello.cpp"
diff -u "$examples/ZOKHello.cpp" "$work/readme-hello.cpp" || fail "README.md does not quote examples/ZOKHello.cpp as it is"
for header in "$include"/*.h; do
    grep -q -F "$(basename "$header")" "$readme" || fail "README.md does not list the public header $(basename "$header")"
done

export PKG_CONFIG_PATH=$staging/${LIBDIR:-lib}/pkgconfig
pkg-config --exists brannock || fail "pkg-config finds no brannock in $PKG_CONFIG_PATH"
read -r -a cflags <<<"$(pkg-config --cflags brannock)"
read -r -a libs <<<"$(pkg-config --libs brannock)"
read -r -a extra <<<"$flags"
libdir=$(pkg-config --variable=libdir brannock)
compiler=($launcher "$cxx")

# Every public header at once, with nothing but the installed ones to find.
for header in "$include"/*.h; do echo "#include \"$(basename "$header")\""; done >"$work/headers.cpp"
"${compiler[@]}" "${extra[@]}" "${cflags[@]}" -Wall -Wextra -Werror -fsyntax-only "$work/headers.cpp" ||
    fail "the installed headers do not compile on their own"

# examples/ as a project of its own, found through its CMake package.
"$cmake" -S "$examples" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$staging" \
    -DCMAKE_CXX_COMPILER="$cxx" ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} \
    -DCMAKE_CXX_FLAGS="$flags -Werror" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "examples/ does not configure against the installed package"; }
"$cmake" --build "$work/cmake" -j 4 >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "examples/ does not build against the installed package"; }

# The same programs by pkg-config alone.
build_with_pkg_config() {
    local name=$1
    shift
    "${compiler[@]}" "${extra[@]}" "${cflags[@]}" -Wall -Wextra -Werror "$@" -o "$work/pkgconfig/$name" "${libs[@]}" \
        -Wl,-rpath,"$libdir" || fail "$name does not build with pkg-config --cflags --libs brannock"
}
build_with_pkg_config ZOKHello "$examples/ZOKHello.cpp" &
build_with_pkg_config ZOKDemoWorker "$examples/ZOKDemoWorker.cpp" "$examples/ZOKDemoSupport.cpp" &
build_with_pkg_config ZOKDemoRequester "$examples/ZOKDemoRequester.cpp" "$examples/ZOKDemoSupport.cpp" &
for job in $(jobs -p); do wait "$job" || exit 1; done

# Installed programs and the outside builds find the installed libraries by themselves.
for program in "$staging"/bin/* "$staging"/libexec/brannock/* "$work"/cmake/ZOKHello "$work"/pkgconfig/ZOKHello; do
    found=$(ldd "$program" | awk '$1 ~ /^lib(Brannock|VEXZarvo)\.so$/ {print $3}')
    [[ -n $found ]] || fail "$program links no library of the package"
    while read -r library; do
        [[ $library == /* && $(realpath "$library") == "$(realpath "$staging")"/* ]] ||
            fail "$program loads '$library', not the installed library"
    done <<<"$found"
done
echo "outside builds: CMake and pkg-config builds of examples/ against $staging"
