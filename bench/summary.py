#!/usr/bin/env python3
"""Min/median/max of every benchmark figure over the runs that scripts/bench made.

Each argument is one run's Google Benchmark JSON file, named PROGRAM.RUN.json. A figure is a user counter; a counter
"aim_NAME" is the aim of the figure NAME and is shown beside it (a figure at most its aim is "ok"). Exits non-zero
when a benchmark reported an error or a run left no readable result."""
import json
import os
import statistics
import sys

STANDARD = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations", "real_time",
            "cpu_time", "time_unit", "family_index", "per_family_instance_index", "bytes_per_second",
            "items_per_second", "error_occurred", "error_message", "label", "aggregate_name", "aggregate_unit"}


def main(paths):
    figures = {}  # (program, benchmark, counter) -> [values]
    errors = []
    for path in paths:
        program = os.path.basename(path).split(".")[0]
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            errors.append(f"cannot read {path}: {e}")
            continue
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                errors.append(f"{program}/{b['name']}: {b.get('error_message', 'failed')}")
                continue
            if b.get("run_type") == "aggregate":
                continue
            for key, value in b.items():
                if key in STANDARD or not isinstance(value, (int, float)):
                    continue
                figures.setdefault((program, b["name"], key), []).append(float(value))
    for e in errors:
        print(f"summary: {e}", file=sys.stderr)
    if not figures:
        print("summary: no figures")
        return 1
    rows = []
    for (program, bench, counter), values in sorted(figures.items()):
        if counter.startswith("aim_"):
            continue
        aim = figures.get((program, bench, "aim_" + counter))
        median = statistics.median(values)
        verdict = ""
        if aim:
            verdict = f"{aim[0]:g} " + ("ok" if median <= aim[0] else "over")
        rows.append((f"{program}/{bench}", counter, f"{min(values):.3f}", f"{median:.3f}", f"{max(values):.3f}",
                     str(len(values)), verdict))
    header = ("benchmark", "figure", "min", "median", "max", "runs", "aim")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print("== summary")
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
