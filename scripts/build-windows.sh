#!/usr/bin/env bash
# Cross-builds the Windows x64 program with MinGW-w64 and packs it as a zip a player can unpack and
# start: dist/ai-brivane-<version>-windows-x64.zip, holding ai-brivane.exe, the DLLs and Qt plugins
# it loads (found by following the imports of each file, so nothing it does not load is shipped),
# and はじめに.txt. The libraries come from scripts/build-windows-deps.sh, which this script runs
# first (it builds them only once per machine).
#   scripts/build-windows.sh            build the libraries if needed, then the program and the zip
#   scripts/build-windows.sh --no-deps  fail instead of building missing libraries
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

started=$SECONDS
if [[ "${1:-}" == --no-deps ]]; then
    deps="$(bash scripts/build-windows-deps.sh --prefix)" || {
        echo "build-windows: the Windows libraries are not built (scripts/build-windows-deps.sh builds them)" >&2
        exit 1
    }
else
    deps="$(bash scripts/build-windows-deps.sh | tail -n 1)"
fi
deps_done=$SECONDS

export AI_BRIVANE_WINDOWS_DEPS="$deps"
build="$root/build/windows-app"
cmake --preset windows >/dev/null
cmake --build --preset windows --target ai-brivane
built=$SECONDS

version="$(sed -n 's/^project(ai_brivane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
name="ai-brivane-$version-windows-x64"
stage="$build/package/$name"
rm -rf "$build/package"
mkdir -p "$stage" "$root/dist"

objdump=x86_64-w64-mingw32-objdump
strip=x86_64-w64-mingw32-strip
gcc_runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")"
# Where a DLL the program imports may come from; anything else is Windows' own.
search=("$deps/bin" "$deps/lib" "$gcc_runtime" /usr/x86_64-w64-mingw32/lib)

# The Qt plugins the program loads at run time (no import names them): the Windows platform, the
# native widget style and the schannel TLS back end. Images are PNG, which Qt Gui reads itself.
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll tls/qschannelbackend.dll)

cp "$build/app/ai-brivane.exe" "$stage/"
for plugin in "${plugins[@]}"; do
    mkdir -p "$stage/$(dirname "$plugin")"
    cp "$deps/plugins/$plugin" "$stage/$plugin"
done

# Copies every DLL that the files in the package import, and the DLLs those import, once each.
declare -A shipped=()
queue=("$stage/ai-brivane.exe")
for plugin in "${plugins[@]}"; do queue+=("$stage/$plugin"); done
while ((${#queue[@]} > 0)); do
    file="${queue[0]}"
    queue=("${queue[@]:1}")
    while read -r dll; do
        key="${dll,,}"
        [[ -n "${shipped[$key]:-}" ]] && continue
        shipped[$key]=system
        for folder in "${search[@]}"; do
            if [[ -f "$folder/$dll" ]]; then
                cp "$folder/$dll" "$stage/$dll"
                shipped[$key]="$folder"
                queue+=("$stage/$dll")
                break
            fi
        done
    done < <("$objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
done

find "$stage" -name '*.dll' -o -name '*.exe' | while read -r binary; do "$strip" --strip-unneeded "$binary"; done

# A short Japanese note for the player, with Windows line endings and a byte order mark so that
# every Notepad shows it as UTF-8.
{
    printf '\xef\xbb\xbf'
    sed 's/$/\r/' <<NOTE
AI Brivane $version（Windows x64）

■ はじめかた
1. この zip を好きなフォルダに展開して、ai-brivane.exe を起動します。
   設定・鍵・利用料の記録・ログは、このフォルダ（ai-brivane.exe の隣）に保存されます。
   書き込みできるフォルダ（デスクトップやドキュメントの中など）に置いてください。
2. 「GPT版」なら「設定」で OpenAI のキーを、「Gemini版」なら「Gemini設定」で
   Google AI Studio のキーを入れます。
3. 音声の設定でマイクと聞く場所を選び、ゲームを起動してから「ゲームをはじめる」を押します。

■ 配信（OBS）に声を出すには
仮想オーディオケーブル（VB-CABLE など）を入れて、「配信に出す音」に CABLE Input を選び、
OBS の「音声入力キャプチャ」に CABLE Output を追加します。

■ 注意
・この版にはエコー除去がありません。スピーカーではなくヘッドセットを使ってください。
・日本語の文字は Windows のフォント（Yu Gothic UI など）で表示します。フォントは同梱していません。
・コマンドライン: ai-brivane.exe --start gpt / --start gemini / --stop / --help / --version

使い方の詳しい説明は README（ソースの README.md）にあります。
NOTE
} >"$stage/はじめに.txt"

zip_file="$root/dist/$name.zip"
rm -f "$zip_file"
(cd "$build/package" && zip -q -r -X "$zip_file" "$name")
size_kib=$(($(stat -c %s "$zip_file") / 1024))
unpacked_kib=$(du -sk "$stage" | cut -f1)

echo "build-windows: shipped DLLs:"
for key in $(printf '%s\n' "${!shipped[@]}" | sort); do
    [[ "${shipped[$key]}" == system ]] || echo "  $key (from ${shipped[$key]})"
done
echo "build-windows: Windows' own DLLs it imports: $(for key in "${!shipped[@]}"; do [[ "${shipped[$key]}" == system ]] && echo "$key"; done | sort | tr '\n' ' ')"
echo "build-windows: libraries $((deps_done - started)) s, program $((built - deps_done)) s, package $((SECONDS - built)) s"
echo "build-windows: $zip_file ($size_kib KiB; $unpacked_kib KiB unpacked)"
