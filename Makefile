# The two commands of this repository. Both install missing Debian packages first.
.PHONY: run test bench fuzz soak deps format clean

deps:
	@bash scripts/install-deps.sh

run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target ai-brivane
	@bash scripts/run.sh build/release/app/ai-brivane

test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@bash scripts/check-windows-build.sh
	@bash scripts/run-windows-tests.sh
	@bash scripts/run-tests.sh build/asan

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release
	@bash scripts/run-bench.sh build/release
	@bash bench/e2e/run.sh build/release

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target settings_fuzz ledger_fuzz key_file_fuzz redact_fuzz text_fuzz gpt_messages_fuzz gemini_messages_fuzz irc_fuzz
	@bash scripts/run-fuzz.sh build/fuzz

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
