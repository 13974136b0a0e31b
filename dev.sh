#!/usr/bin/env bash
# The two commands of the project:
#   ./dev.sh test   install what is missing, build, run the whole suite (default, both packages,
#                   Windows under Wine, asan, tsan, fuzz)
#   ./dev.sh run    install what is missing, build, start the host (in the foreground: with its
#                   tray icon and windows on a desktop, headless without a display)
#   ./dev.sh package       build the installable packages into dist/ and check them; with
#                          NELVO_UPDATE_SIGNING_KEY=<release key.pem> the installers are signed and
#                          the program's update checks against that key (without: update off);
#                          with NELVO_AUTHENTICODE_KEY and NELVO_AUTHENTICODE_CERT (PEM) the
#                          Windows programs and installers carry an Authenticode signature
#   ./dev.sh format        format every C++ file with the project's .clang-format
#   ./dev.sh format-check  fail when a C++ file is not formatted (CI)
#   ./dev.sh windows-deps  build (once per machine) or find OpenSSL and SQLite for the Windows
#                          builds
set -euo pipefail
cd "$(dirname "$0")"

die() { echo "dev.sh: $*" >&2; exit 1; }

install_packages() {
    local wanted=() missing=()
    mapfile -t wanted < <(grep -v '^\s*#' debian-packages.txt | grep -v '^\s*$')
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "dev.sh: installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

build() {
    local preset=$1
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
}

run_tests() {
    local preset
    for preset in default asan tsan; do
        echo "=== $preset: build"
        build "$preset"
        echo "=== $preset: test"
        ctest --preset "$preset" -j "$(nproc)"
        if [ "$preset" = default ]; then
            test_packages build/default build/default/tests/update/update_test_drive
            run_windows_tests
        fi
    done
    run_fuzzers
}

# The Windows stage: OpenSSL and SQLite for Windows when this machine has none yet, the cross
# build, every Windows test runner under Wine, then the black-box suite of the default tree driving
# the Windows program under Wine from outside; last the 32-bit programs, built only (Debian's Wine
# runs 64-bit programs alone without the i386 architecture).
run_windows_tests() {
    echo "=== windows: third-party libraries"
    scripts/windows-deps.sh x86_64 >/dev/null
    scripts/windows-deps.sh i686 >/dev/null
    echo "=== windows: build"
    build windows
    echo "=== windows: test under Wine"
    ctest --preset windows -j "$(nproc)"
    echo "=== windows: black-box tests against nelvo-host.exe under Wine"
    NELVO_E2E_WINDOWS=$PWD/build/windows build/default/tests/e2e/e2e_tests --gtest_brief=1
    echo "=== windows-x86: build"
    cmake --preset windows-x86 >/dev/null
    cmake --build --preset windows-x86 --target nelvo-host npNelvoPluginZRB nelvo-keytool
    echo "=== windows: installers"
    local stage64=build/windows/installer/win64 stage32=build/windows/installer/win32
    rm -rf build/windows/installer
    windows_stage build/windows x86_64 "$stage64"
    windows_stage build/windows-x86 i686 "$stage32"
    windows_installer build/windows x86_64 "$stage64" build/windows/installer/dist
    windows_installer build/windows-x86 i686 "$stage32" build/windows/installer/dist
    check_windows_installers build/windows "$stage64" build/windows/installer/dist
}

project_version() { sed -n 's/^project(NelvoPluginHost VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt; }

# Both packages made from a build folder (into <build>/dist) and checked, as in ./dev.sh package.
test_packages() {
    local dir=$1 drive=${2:-} version
    version=$(project_version)
    echo "=== packages: build"
    cmake --build "$dir" --target nelvo-setup-stub nelvo-install-data nelvo-host npNelvoPluginZRB \
        nelvo-keytool
    packaging/debian/build-deb.sh --build-dir "$dir" --source-dir . --version "$version" \
        --output "$dir/dist"
    packaging/installer/build-installer.sh --build-dir "$dir" --source-dir . --version "$version" \
        --stub "$dir/nelvo-setup-stub" --output "$dir/dist" --keep-tree "$dir/installer-tree"
    check_packages "$dir" "$dir/dist" "$drive"
}

# Checks the two packages in <dist> made from a build folder as users meet them: the Debian
# package installed into a throw-away root (tests/package/deb_test.sh, root only), the per-user
# installer installed, upgraded, run by the update check (when the tests' update drive is given)
# and uninstalled in a throw-away HOME (tests/package/installer_test.sh).
check_packages() {
    local dir=$1 dist=$2 drive=${3:-} version code=0
    version=$(project_version)
    local deb=$dist/nelvo-host_${version}_$(dpkg --print-architecture).deb
    local run=$dist/nelvo-host-$version-install.run
    [ -f "$deb" ] || die "the package $deb was not made"
    [ -f "$run" ] || die "the installer $run was not made"
    echo "=== install and run $deb"
    tests/package/deb_test.sh "$deb" "$version" || code=$?
    [ "$code" -eq 0 ] || [ "$code" -eq 77 ] || die "the package test failed"
    echo "=== install, upgrade and uninstall $run"
    tests/package/installer_test.sh "$run" "$version" "$dir/installer-tree" \
        "$dir/nelvo-setup-stub" $drive
}

# Every harness runs for a bounded time from its seed corpus, so each run exercises them all.
run_fuzzers() {
    local seconds=${NELVO_FUZZ_SECONDS:-20} name work
    echo "=== fuzz: build"
    build fuzz
    while read -r name; do
        [ -n "$name" ] || continue
        work=build/fuzz/corpus/$name
        mkdir -p "$work"
        [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
        echo "=== fuzz: $name for ${seconds}s"
        "build/fuzz/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=0 "$work" 2>build/fuzz/"$name".log \
            || { tail -50 build/fuzz/"$name".log; die "fuzzer $name failed"; }
        grep -E '^(#[0-9]+ +DONE|Done [0-9]+ runs)' build/fuzz/"$name".log | tail -1 || true
    done < build/fuzz/fuzzers.txt
}

# The programs a newcomer runs: the host, our plugin beside it and the keytool, not the tests.
run_host() {
    cmake --preset default >/dev/null
    cmake --build --preset default --target nelvo-host npNelvoPluginZRB nelvo-keytool
    local bin=build/default/bin
    local host=$bin/nelvo-host
    [ -x "$host" ] || die "the host program was not built"
    # A fresh installation signs out of the box: the demo CA and user when the key store is empty.
    # A store an earlier keytool made still holds the demo CA: demo moves it out of the store.
    local keytool=$bin/nelvo-keytool
    local store=${NELVO_KEYSTORE:-$HOME/.local/share/NelvoPlugin/keys}
    if [ -x "$keytool" ] && { [ -z "$(ls -A "$store" 2>/dev/null)" ] || [ -d "$store/NelvoDemoCA" ]; }; then
        "$keytool" demo
    fi
    # A first run gets a settings file that turns the log on, so there is something to read.
    local ini=${XDG_CONFIG_HOME:-$HOME/.config}/Nelvo/NelvoPlugin/nelvo-host.ini
    if [ ! -f "$bin/nelvo-host.ini" ] && [ ! -f "$ini" ]; then
        mkdir -p "$(dirname "$ini")" "$PWD/$bin/Logs"
        printf '[Log]\nFileName=%s\n' "$PWD/$bin/Logs/nelvo-host.log" > "$ini"
        echo "dev.sh: wrote $ini (log file $PWD/$bin/Logs/nelvo-host.log)"
    fi
    local ca=$PWD/build/default/nelvo-local-ca.pem
    "$host" --export-ca "$ca" >/dev/null || die "could not make the TLS material"
    cat <<EOT
dev.sh: the local CA certificate is $ca
        trust it in Chromium/Firefox profiles:  $host --install-ca
        or with curl:  curl --cacert $ca -H 'Origin: https://nelvo-plugin.localhost:11742' \\
                         https://nelvo-plugin.localhost:11742/api/v1/version
        end the host:  Ctrl+C, or  $host exit  from another terminal
EOT
    # On a desktop the host runs as users meet it: the tray icon, the dialogs, the window.
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        exec "$host" "$@"
    fi
    exec "$host" --headless "$@"
}

# The packages users install, made from an optimised build of the programs only (no tests), with
# Debian's hardening flags: dist/nelvo-host_<version>_<arch>.deb, checked by lintian and by
# installing it into a throw-away root (tests/package/deb_test.sh).
package() {
    local dir=build/package public=
    local -x DEB_BUILD_MAINT_OPTIONS=hardening=+all
    # The release key signs the installer, and its public key is built into the program, whose
    # update runs only installers signed so. The private key stays where the caller keeps it.
    if [ -n "${NELVO_UPDATE_SIGNING_KEY:-}" ]; then
        mkdir -p "$dir"
        public=$PWD/$dir/update-public-key.pem
        openssl pkey -in "$NELVO_UPDATE_SIGNING_KEY" -pubout -out "$public" \
            || die "cannot read the signing key $NELVO_UPDATE_SIGNING_KEY"
        echo "=== signing the installer with $NELVO_UPDATE_SIGNING_KEY"
    else
        echo "=== no NELVO_UPDATE_SIGNING_KEY: the installer is unsigned and the update is OFF in this build"
    fi
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNELVO_UPDATE_PUBLIC_KEY="$public" \
        -DNELVO_BUILD_TESTS=OFF -DNELVO_BUILD_BENCH=OFF -DNELVO_DIST_DIR="$PWD/dist" \
        -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
        -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
        -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
    cmake --build "$dir" --target deb installer
    local version deb
    version=$(project_version)
    deb=dist/nelvo-host_${version}_$(dpkg --print-architecture).deb
    [ -f "$deb" ] || die "the package $deb was not made"
    echo "=== lintian $deb"
    lintian --fail-on error,warning --display-level '>=warning' "$deb"
    check_packages "$dir" dist
    if authenticode_key; then
        echo "=== signing the Windows files with $NELVO_AUTHENTICODE_CERT"
    else
        echo "=== no NELVO_AUTHENTICODE_KEY and NELVO_AUTHENTICODE_CERT: the Windows files are unsigned"
    fi
    windows_package windows win64 dist
    windows_package windows-x86 win32 dist
    check_windows_installers build/package-win64 \
        "build/package-win64/zip/nelvo-host-$(project_version)-win64" dist
}

# dist/nelvo-host-<version>-<name>.zip and the installer of that bitness: the three Windows files
# of an optimised build of that preset (no tests), stripped and signed, with a short README.
windows_package() {
    local preset=$1 name=$2 out=$3 arch dir version stage bits
    case "$name" in win64) arch=x86_64 bits=64-bit ;; *) arch=i686 bits=32-bit ;; esac
    dir=build/package-$name
    version=$(project_version)
    echo "=== Windows $bits: dist/nelvo-host-$version-$name.zip and its installer"
    scripts/windows-deps.sh "$arch" >/dev/null
    cmake --preset "$preset" -B "$dir" -DNELVO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$dir" --target nelvo-host npNelvoPluginZRB nelvo-keytool
    stage=$dir/zip/nelvo-host-$version-$name
    rm -rf "$dir/zip"
    windows_stage "$dir" "$arch" "$stage"
    mkdir -p "$out"
    rm -f "$out/nelvo-host-$version-$name.zip"
    (cd "$dir/zip" && cmake -E tar cf "$OLDPWD/$out/nelvo-host-$version-$name.zip" --format=zip \
        "nelvo-host-$version-$name")
    check_windows_zip "$out/nelvo-host-$version-$name.zip" "$arch"
    windows_installer "$dir" "$arch" "$stage" "$out"
}

# True when an Authenticode key is given; a key that cannot be used stops the build.
authenticode_key() {
    local code=0
    scripts/authenticode.sh configured || code=$?
    [ "$code" -le 1 ] || die "the Authenticode key cannot be used"
    return "$code"
}

# The Windows files of a build folder as users get them, in <stage>: stripped (the signature
# covers the file, so the strip comes first), signed when a key is given, and the README.
windows_stage() {
    local dir=$1 arch=$2 stage=$3 bits file
    case "$arch" in x86_64) bits=64-bit ;; *) bits=32-bit ;; esac
    mkdir -p "$stage"
    for file in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe; do
        "$arch-w64-mingw32-strip" -o "$stage/$file" "$dir/bin/$file"
    done
    if authenticode_key; then
        scripts/authenticode.sh sign "$stage"/*.exe "$stage"/*.dll >/dev/null
    fi
    # Windows' own editors want CRLF line ends.
    sed -e "s/@VERSION@/$(project_version)/" -e "s/@BITS@/$bits/" -e 's/$/\r/' \
        packaging/windows/README.txt > "$stage/README.txt"
}

# The per-user installer of the files in <stage> into <out>. A host built without its desktop
# shell is started headless.
windows_installer() {
    local dir=$1 arch=$2 stage=$3 out=$4 company args=()
    grep -q NELVO_DESKTOP_SHELL "$dir/build.ninja" || args+=(--headless)
    company=$(sed -n 's/^NELVO_COMPANY_NAME:STRING=//p' "$dir/CMakeCache.txt")
    [ -z "$company" ] || args+=(--company "$company")
    case "$arch" in x86_64) args+=(--arch x64) ;; *) args+=(--arch x86) ;; esac
    packaging/windows/build-installer.sh --programs "$stage" --version "$(project_version)" \
        --output "$out" "${args[@]}"
}

# Both installers made from the 64-bit and the 32-bit build folder, checked under Wine
# (tests/package/windows_installer_test.sh).
check_windows_installers() {
    local dir64=$1 stage64=$2 out=$3 version headless=()
    version=$(project_version)
    local display=()
    # A host with its desktop shows its tray icon and windows: it needs a display, as on a desktop.
    if grep -q NELVO_DESKTOP_SHELL "$dir64/build.ninja"; then
        display=(xvfb-run -a -s "-screen 0 1280x1024x24")
    else
        headless=(--headless)
    fi
    echo "=== install, upgrade and uninstall the Windows installers under Wine"
    "${display[@]}" tests/package/windows_installer_test.sh "$out/nelvo-host-$version-setup.exe" \
        "$out/nelvo-host-$version-setup-x86.exe" "$version" "$stage64" "${headless[@]}"
}

# A zip holds the three files and the README, each program of the zip's bitness.
check_windows_zip() {
    local zip=$1 arch=$2 list want format tmp
    list=$(cmake -E tar tf "$zip")
    for want in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe README.txt; do
        grep -q "/$want\$" <<<"$list" || die "$zip lacks $want"
    done
    case "$arch" in x86_64) format=pei-x86-64 ;; *) format=pei-i386 ;; esac
    tmp=$(mktemp -d)
    (cd "$tmp" && cmake -E tar xf "$OLDPWD/$zip")
    for want in nelvo-host.exe npNelvoPluginZRB.dll nelvo-keytool.exe; do
        "$arch-w64-mingw32-objdump" -f "$tmp"/*/"$want" | grep -q "file format $format" \
            || { rm -rf "$tmp"; die "$want in $zip is not $format"; }
    done
    rm -rf "$tmp"
}

# OpenSSL and SQLite for both Windows builds, built once per machine from Debian's source packages
# into a cache outside the clone (scripts/windows-deps.sh); later runs only print the prefixes.
windows_deps() {
    local arch
    for arch in x86_64 i686; do
        echo "=== Windows libraries: $arch"
        scripts/windows-deps.sh "$arch"
    done
}

# The formatter's version is part of the style: Debian 12's clang-format 14.
cxx_files() { git ls-files '*.cpp' '*.h'; }
format_tree() { install_packages; cxx_files | xargs clang-format -i; }
format_check() {
    install_packages
    cxx_files | xargs clang-format --dry-run --Werror \
        || die "C++ files above are not formatted: run ./dev.sh format"
}

case "${1:-}" in
    test) install_packages; run_tests ;;
    run) shift; install_packages; run_host "$@" ;;
    package) install_packages; package ;;
    format) format_tree ;;
    format-check) format_check ;;
    windows-deps) install_packages; windows_deps ;;
    *) echo "usage: ./dev.sh test | ./dev.sh run | ./dev.sh package | ./dev.sh format | ./dev.sh format-check | ./dev.sh windows-deps" >&2; exit 2 ;;
esac
