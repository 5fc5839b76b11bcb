#!/usr/bin/env bash
# Installs the engine into a temporary prefix, configures a tiny project outside the tree with
# find_package(trelk CONFIG REQUIRED), builds the README's own-program example against it and
# checks the pkg-config file. Exits non-zero on the first failure; removes its folder at the end
# (TRELK_KEEP_CHECK=1 keeps it and says where).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/trelk-install-check.XXXXXX")
if [[ "${TRELK_KEEP_CHECK:-}" == 1 ]]; then
  trap 'echo "check-install: kept ${work}"' EXIT
else
  trap 'rm -rf "${work}"' EXIT
fi
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S "${source_dir}" -B "${work}/build" -DCMAKE_BUILD_TYPE=Release -DTRELK_WERROR=ON \
  -DTRELK_BUILD_TESTS=OFF -DTRELK_BUILD_BENCH=OFF -DTRELK_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX="${work}/prefix" "${launcher[@]}" >"${work}/configure.log"
cmake --build "${work}/build" -j"${jobs}" >"${work}/build.log"
cmake --install "${work}/build" >"${work}/install.log"
for installed in lib/cmake/trelk/trelkConfig.cmake lib/cmake/trelk/trelkConfigVersion.cmake \
  lib/pkgconfig/trelk.pc share/trelk/skins/trelk/skin.zip share/trelk/cacert.pem \
  include/trelk/app/client/api/trelk_client_facade.h lib/libtrelk_client.a; do
  [[ -e "${work}/prefix/${installed}" ]] || { echo "check-install: ${installed} was not installed" >&2; exit 1; }
done
# The engine's build folder goes: the program must find everything in the prefix.
rm -rf "${work}/build"

# The README's example, as a user copies it into a project of their own.
project="${work}/project"
mkdir -p "${project}"
sed -n '/<!-- readme-example:begin -->/,/<!-- readme-example:end -->/p' README.md | sed '1,2d;$d' | sed '$d' \
  >"${project}/main.cpp"
grep -q 'TrelkClientFacade::startup' "${project}/main.cpp" || { echo "check-install: no example in README.md" >&2; exit 1; }
sed -n '/<!-- readme-cmake:begin -->/,/<!-- readme-cmake:end -->/p' README.md | sed '1,2d;$d' | sed '$d' \
  >"${project}/CMakeLists.txt"
grep -q 'find_package(trelk' "${project}/CMakeLists.txt" || { echo "check-install: no CMake lines in README.md" >&2; exit 1; }
# A web UI page from a program outside the tree: the skin comes from the installed prefix alone.
cat >"${project}/skin_check.cpp" <<'CPP'
#include <iostream>
#include <string>

#include "app/client/api/trelk_client_facade.h"

int main(int argc, char** argv) {
  using trelk::TrelkClientFacade;
  if (argc != 2 || TrelkClientFacade::startup(argv[1]) != trelk::TRELK_OK) return 2;
  (void)TrelkClientFacade::installDefaultStaticResources();
  int event = 0;
  TrelkClientFacade::Handle session = 0;
  int status = TrelkClientFacade::openSession("guest2", "", event, session);
  std::string bytes, mime;
  if (status == trelk::TRELK_OK) {
    status = TrelkClientFacade::fetchUrl(session, "trelk://self/about", "", "", false, bytes, mime);
    (void)TrelkClientFacade::closeSession(session);
  }
  (void)TrelkClientFacade::shutdown();
  std::cout << "status " << status << ", " << mime << ", " << bytes.size() << " bytes\n";
  return status == trelk::TRELK_OK && bytes.find("Could not find template") == std::string::npos ? 0 : 1;
}
CPP
printf '\nadd_executable(skin_check skin_check.cpp)\ntarget_link_libraries(skin_check PRIVATE trelk::client)\n' \
  >>"${project}/CMakeLists.txt"
cmake -S "${project}" -B "${project}/build" -DCMAKE_PREFIX_PATH="${work}/prefix" -DCMAKE_BUILD_TYPE=Release \
  "${launcher[@]}" >"${work}/project-configure.log"
cmake --build "${project}/build" -j"${jobs}" >"${work}/project-build.log"
[[ -x "${project}/build/readme_example" ]] || { echo "check-install: readme_example was not built" >&2; exit 1; }
"${project}/build/readme_example" >/dev/null 2>&1 && code=0 || code=$?
(( code == 2 )) || { echo "check-install: readme_example without arguments exits ${code}, not 2" >&2; exit 1; }

examples/run-in-namespace.sh "${project}/build/skin_check" "${work}/home" ||
  { echo "check-install: a program built against the install gets no web UI page" >&2; exit 1; }

PKG_CONFIG_PATH="${work}/prefix/lib/pkgconfig" pkg-config --exists --print-errors trelk
echo "check-install: trelk installs; a project outside the tree builds the README's example against it and gets a web UI page with the installed skin"
