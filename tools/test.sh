#!/usr/bin/env bash
# Installs what is missing, replays every fuzz target over its committed
# corpus (clang; each input once, so the verdict is the same every time),
# then builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors, and runs the tests. msconvert, from Debian's
# libpwiz-tools, lets tests check our filtered files with a reader written by
# others and convert runs to mzML; xmllint, from libxml2-utils, checks that
# they are well-formed XML and the feature map against its schema; OpenMS
# (Debian's topp: FileInfo, TextExporter, FileConverter) reads and validates
# the filtered mzML files, the feature map and the MGF, which msconvert
# reads too; headless Chromium opens the HTML report, and Python reads the
# species table; html-validate (npm, pinned in tools/pages/) checks the
# report and the workflow's index page. Last, tools/package.sh makes the
# Debian package from a Release build and checks it with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh clang libclang-rt-14-dev libpwiz-tools libxml2-utils topp chromium python3
# Installed above, so the browser test must run rather than skip.
export VEXILOR_REQUIRE_BROWSER=1
# snakemake runs the many-runs workflow (workflow/) in its test, which
# must then run too; its alignment, clustering and quantities use numpy.
tools/setup.sh snakemake python3-numpy
export VEXILOR_REQUIRE_SNAKEMAKE=1
tools/fuzz.sh --replay
tools/setup_pages.sh
export VEXILOR_REQUIRE_PAGE_TOOLS=1
cmake -S . -B build-asan -DVEXILOR_SANITIZE=ON -DVEXILOR_WERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
# The code that runs on threads, under ThreadSanitizer: the ordered work
# ahead that every threaded stage goes through, the searches' own tests,
# the runs read and the filtered file encoded on threads, the decoy search
# beside the target search, work beside the caller (the second look beside
# the filter), the targets extracted on threads, and the
# example run through the program at several thread counts.
cmake -S . -B build-tsan -DVEXILOR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j"$(nproc)" --target common_test parallel_search_test fast_path_test mzxml_test mzml_parallel_test tandem_test evidence_test extraction_test vexilor driver_test
ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^(OrderedWork|TaskBeside|ParallelSearch|FastPath|MzmlParallel|ExampleRun|DecoySearchThreads|ExtractionTest)\.|^TandemTest\.EncodingOnThreads|^LoadRun\.LoadsTheSameOnThreads'
# The Debian package: staged install, the example run by the installed
# program, dpkg-deb -c and lintian.
tools/package.sh
