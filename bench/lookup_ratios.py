#!/usr/bin/env python3
"""Prints the lookup ratios of one elf_mem_image_benchmark run.

  taskset -c 2 build/release/bench/elf_mem_image_benchmark \\
      --benchmark_repetitions=5 --benchmark_format=json > run.json
  bench/lookup_ratios.py run.json

Uses the median of repetitions when there are any. For each real object:
ElfMemImage against dladdr and the bare pass for both addresses, and
LookupSymbol against dladdr on the uncovered address (the same full scan),
the bare pass and dlvsym; with each one's ns per symbol scanned.
"""
import json
import sys


def times(runs):
    """name -> (real ns per iteration, ns per symbol), medians preferred."""
    result = {}
    has_median = any(r.get("aggregate_name") == "median" for r in runs)
    for r in runs:
        if r.get("error_occurred"):
            continue
        if has_median and r.get("aggregate_name") != "median":
            continue
        if not has_median and r.get("run_type") == "aggregate":
            continue
        name = r.get("run_name", r["name"])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[r["time_unit"]]
        per_symbol = r.get("per_symbol")
        result[name] = (r["real_time"] * scale,
                        per_symbol * 1e9 if per_symbol is not None else None)
    return result


def main():
    with open(sys.argv[1]) as f:
        runs = json.load(f)["benchmarks"]
    t = times(runs)
    objects = sorted({n.split("/")[0] for n in t if n.count("/") == 2})
    goals = [
        ("ByAddress_Hit", "dladdr", "ByAddress_Hit", 1.0),
        ("ByAddress_Hit", "BarePass", "ByAddress_Hit", 2.0),
        ("ByAddress_Miss", "dladdr", "ByAddress_Miss", 1.0),
        ("ByAddress_Miss", "BarePass", "ByAddress_Miss", 2.0),
        ("ByName", "dladdr", "ByAddress_Miss", 1.5),
        ("ByName", "BarePass", "ByName", 2.0),
        ("ByName", "BareNamePass", "ByName", None),
        ("ByName", "dlvsym", "ByName", None),
    ]
    skipped = {r.get("run_name", r["name"]): r.get("error_message", "")
               for r in runs if r.get("error_occurred")}
    for obj in objects:
        print(f"{obj}:")
        for name, why in sorted(skipped.items()):
            if name.startswith(obj + "/") and name.endswith("/ElfMemImage"):
                print(f"  ElfMemImage skipped: {why}")
                break
        for question, other, other_question, goal in goals:
            ours = t.get(f"{obj}/{question}/ElfMemImage")
            theirs = t.get(f"{obj}/{other_question}/{other}")
            if theirs is None:
                continue
            if ours is None:
                print(f"  {question:15} ElfMemImage skipped; {other:12} "
                      f"{theirs[0]:9.0f} ns ({theirs[1]:.2f} ns/symbol)")
                continue
            ratio = ours[0] / theirs[0]
            verdict = ""
            if goal is not None:
                verdict = "  ok" if ratio <= goal else f"  above {goal}x"
            print(f"  {question:15} {ours[0]:9.0f} ns ({ours[1]:.2f} ns/symbol)"
                  f" vs {other:12} {theirs[0]:9.0f} ns: {ratio:5.2f}x{verdict}")


if __name__ == "__main__":
    main()
