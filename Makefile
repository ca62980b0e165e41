# The two commands of this repository. Both install missing Debian packages first.
.PHONY: run test bench fuzz soak windows windows-check deps deps-run format clean

# `make run` installs only what building and running the program need; the others add their tools.
deps-run:
	@bash scripts/install-deps.sh run

deps:
	@bash scripts/install-deps.sh test

run: deps-run
	@cmake --preset app >/dev/null
	@cmake --build --preset app --target ai-brivane
	@bash scripts/run.sh build/app/app/ai-brivane

test: deps
	@bash scripts/build-wayland-portal.sh >/dev/null
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@bash scripts/check-windows-build.sh
	@bash scripts/run-windows-tests.sh
	@bash scripts/check-windows-program.sh
	@bash scripts/run-tests.sh build/asan

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@bash scripts/run-bench.sh build/release
	@bash bench/e2e/run.sh build/release

fuzz:
	@bash scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target settings_fuzz ledger_fuzz key_file_fuzz redact_fuzz text_fuzz gpt_messages_fuzz gemini_messages_fuzz irc_fuzz
	@bash scripts/run-fuzz.sh build/fuzz

# The Windows program, cross-built with MinGW-w64: dist/ai-brivane-<version>-windows-x64.zip. The
# first run builds the Windows libraries into ~/.cache/ai-brivane (about half an hour); later runs
# reuse them. `make windows-check` also runs the whole program from the zip under Wine.
windows: deps
	@bash scripts/build-windows.sh

windows-check: deps
	@bash scripts/check-windows-program.sh --build

# An hour of the optimised program against the fake services, with faults (tests/soak/soak.py);
# SOAK_MINUTES=N changes the length. The table and samples go to build/release/soak-report.md / .json.
SOAK_MINUTES ?= 60
soak: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ai-brivane brivane-fake-service
	@bash tests/soak/run.sh build/release --minutes $(SOAK_MINUTES) --report build/release/soak-report.md

format:
	@find app src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
