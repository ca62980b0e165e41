#!/usr/bin/env bash
# The whole Windows program under Wine, as `make test` runs it: when this machine has the Windows
# libraries (scripts/build-windows-deps.sh), builds the program and its zip, unpacks the zip into a
# fresh folder and runs the whole-program test against what a player would unpack. Without the
# libraries it says so and skips: building them takes about half an hour, which `make test` never
# spends (`make windows` or `make windows-check` does, once per machine).
#   scripts/check-windows-program.sh           skip when the libraries are missing
#   scripts/check-windows-program.sh --build   build the libraries when they are missing
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [[ "${1:-}" == --build ]]; then
    bash scripts/build-windows.sh
elif bash scripts/build-windows-deps.sh --prefix >/dev/null; then
    bash scripts/build-windows.sh --no-deps
else
    echo "check-windows-program: SKIPPED the whole Windows program under Wine: this machine has no" \
        "Windows libraries yet (make windows builds them once, about half an hour; then make test runs it)"
    exit 0
fi

zip_file="$(ls -t "$root"/dist/ai-brivane-*-windows-x64.zip | head -n 1)"
unpacked="$root/build/windows-app/unpacked"
rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && unzip -q "$zip_file")
folder="$(find "$unpacked" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
bash scripts/run-windows-program-tests.sh "$folder"
