# Sourced by the benchmark scripts: timing helpers, and the build of the
# programs under test together with the benchmarks' own helpers.
# ROOT must be set to the project's top folder.

now() { date +%s.%N; }
# The median of the numbers given (decimals allowed).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# rate N A B: N per second between the times A and B.
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.0f", n / (b - a) }'; }
# seconds COMMAND...: how long the command took, its output discarded.
seconds() { local a b; a=$(now); "$@" >/dev/null; b=$(now); awk -v a="$a" -v b="$b" 'BEGIN { print b - a }'; }

# The project's release build in build-bench/, with the benchmark helpers.
BENCH_BUILD="$ROOT/build-bench"
build_bench() {
	cmake -S "$ROOT" -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DORVANE_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build "$BENCH_BUILD" -j"$(nproc)" >/dev/null
}
