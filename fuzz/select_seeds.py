#!/usr/bin/env python3
"""Picks a small seed corpus from a large one: every edge that the large one
reaches, then as many features as fit, greedily.

libFuzzer's -merge=1 keeps one input per new feature in order of size, which
leaves hundreds of inputs here; merging each input alone gives its whole
edge and feature sets (the COV and FT lines of the merge control file), and a
greedy cover over them needs a few dozen.

  fuzz/select_seeds.py build/fuzz/fuzz/elf_mem_image_fuzzer OUT_DIR 40 CORPUS...
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile


def coverage_of(fuzzer, path, work):
    """The (edges, features) that one input reaches."""
    inputs, out = os.path.join(work, 'in'), os.path.join(work, 'out')
    os.makedirs(inputs)
    os.makedirs(out)
    shutil.copy(path, inputs)
    control = os.path.join(work, 'control')
    subprocess.run([fuzzer, '-merge=1', '-merge_control_file=' + control,
                    out, inputs], capture_output=True, check=True)
    edges, features = set(), set()
    with open(control) as lines:
        for line in lines:
            fields = line.split()
            if fields and fields[0] == 'COV':
                edges = set(map(int, fields[2:]))
            elif fields and fields[0] == 'FT':
                features = set(map(int, fields[2:]))
    return edges, features


def main():
    fuzzer, out_dir, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    paths = [os.path.join(d, f) for d in sys.argv[4:]
             for f in sorted(os.listdir(d))]
    with tempfile.TemporaryDirectory() as work:
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            sets = list(pool.map(
                lambda i: coverage_of(fuzzer, paths[i],
                                      os.path.join(work, str(i))),
                range(len(paths))))
    all_edges = set().union(*(s[0] for s in sets))
    all_features = set().union(*(s[1] for s in sets))
    chosen, edges, features = [], set(), set()
    while len(chosen) < limit:
        best = max(range(len(paths)),
                   key=lambda i: (len(sets[i][0] - edges),
                                  len(sets[i][1] - features),
                                  -os.path.getsize(paths[i])))
        if not (sets[best][0] - edges or sets[best][1] - features):
            break
        chosen.append(best)
        edges |= sets[best][0]
        features |= sets[best][1]
    print(f'{len(chosen)} of {len(paths)} inputs: edges {len(edges)}/'
          f'{len(all_edges)}, features {len(features)}/{len(all_features)}')
    os.makedirs(out_dir, exist_ok=True)
    for i in chosen:
        shutil.copy(paths[i], out_dir)


if __name__ == '__main__':
    main()
