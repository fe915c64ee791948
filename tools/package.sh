#!/usr/bin/env bash
# Builds the Debian package from a Release build of the program alone
# (build-pkg/, with Debian's hardening flags) and checks it: the tree
# `cmake --install` stages holds what it should, and its program analyses
# the example run into exactly the expected outputs; then `cpack -G DEB`
# makes the package, `dpkg-deb -c` lists it and lintian must find no error
# in it. The package is left in build-pkg/package/.
set -euo pipefail
cd "$(dirname "$0")/.."
# dpkg-shlibdeps (dpkg-dev) and file find the libraries the program needs.
tools/setup.sh dpkg-dev file lintian
build=build-pkg
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXILOR_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$(nproc)" --target vexilor

staging="$PWD/$build/staging"
rm -rf "$staging"
cmake --install "$build" --prefix "$staging" >/dev/null
for f in bin/vexilor share/man/man1/vexilor.1 share/vexilor/workflow/Snakefile \
         share/vexilor/workflow/installed_program share/vexilor/config/config.yaml \
         share/doc/vexilor/copyright share/doc/vexilor/changelog; do
  [ -f "$staging/$f" ] || { echo "package: $f is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/example_run.mzXML "$work/"
(cd "$work" && "$staging/bin/vexilor" example_run.mzXML >stdout.txt 2>stderr.txt)
# The example's mzML conversion gives the filtered mzML golden.
mkdir "$work/mzml"
cp examples/example_run.mzML "$work/mzml/"
(cd "$work/mzml" && "$staging/bin/vexilor" example_run.mzML >/dev/null)
mv "$work/mzml/example_run_filtered.mzML" "$work/"
for f in examples/expected/*; do
  cmp "$f" "$work/$(basename "$f")" || { echo "package: the installed program's $(basename "$f") differs" >&2; exit 1; }
done

rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$PWD/package" >/dev/null)
deb=$(ls "$build"/package/vexilor_*.deb)
dpkg-deb -c "$deb"
lintian --fail-on error "$deb"
echo "package: $deb"
