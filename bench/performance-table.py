#!/usr/bin/env python3
"""Turns the JSON of a kqdrawing-bench run into the Markdown table of bench/PERFORMANCE.md: the median
wall time of each benchmark and the ratios the targets are stated in.

    ./build/release/bench/kqdrawing-bench --benchmark_repetitions=5 \\
        --benchmark_report_aggregates_only=true --benchmark_format=json > run.json
    bench/performance-table.py run.json

Without repetitions the single result of each benchmark stands in for its median.
"""

import json
import sys

UNIT = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}

ROWS = [
    'BM_RowMemcpy/64x64', 'BM_Update/64x64',
    'BM_RowMemcpy/256x256', 'BM_Update/256x256',
    'BM_RowMemcpy/1920x1080', 'BM_Update/1920x1080',
    'BM_Draw/1920x1080_to_2880x1620/1.0', 'BM_PeerSwscaleLanczos/1920x1080_to_2880x1620',
    'BM_PeerPixmanBilinear/1920x1080_to_2880x1620',
    'BM_Draw/1920x1080_to_3840x2160/2.0', 'BM_OutputMemcpy/3840x2160',
    'BM_Draw/1920x1080_to_1280x720/1.0', 'BM_Draw/2560x1440_to_3840x2160/2.0',
    'BM_CursorMove/64x64', 'BM_CursorShape/64x64',
]

# (what, numerator, denominator, limit, at most?)
TARGETS = [
    ('BM_Update / BM_RowMemcpy, 256x256 (speed)', 'BM_RowMemcpy/256x256', 'BM_Update/256x256', 0.95, False),
    ('BM_Update / BM_RowMemcpy, 1920x1080 (speed)', 'BM_RowMemcpy/1920x1080', 'BM_Update/1920x1080', 0.95, False),
    ('BM_Draw 1.0 three passes / libswscale Lanczos', 'BM_Draw/1920x1080_to_2880x1620/1.0',
     'BM_PeerSwscaleLanczos/1920x1080_to_2880x1620', 1 / 3, True),
    ('BM_Draw 2.0 one pass / memcpy of its output', 'BM_Draw/1920x1080_to_3840x2160/2.0',
     'BM_OutputMemcpy/3840x2160', 2.0, True),
]


def medians(results):
    times, counters = {}, {}
    for b in results['benchmarks']:
        if b.get('run_type') == 'aggregate' and b.get('aggregate_name') != 'median':
            continue
        name = b.get('run_name', b['name'])
        if b.get('error_occurred'):
            continue
        times[name] = b['real_time'] * UNIT[b['time_unit']]
        counters[name] = {k: v for k, v in b.items() if isinstance(v, (int, float)) and '/' in k}
    return times, counters


def show(seconds):
    if seconds < 1e-6:
        return '%.0f ns' % (seconds * 1e9)
    if seconds < 1e-3:
        return '%.1f µs' % (seconds * 1e6)
    return '%.2f ms' % (seconds * 1e3)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        results = json.load(f)
    times, counters = medians(results)
    context = results.get('context', {})
    print('Machine: %s CPUs at %s MHz; %s.' % (context.get('num_cpus', '?'), context.get('mhz_per_cpu', '?'),
                                              context.get('date', '')))
    print()
    print('| benchmark | median wall time | counters |')
    print('|---|---:|---|')
    for name in ROWS:
        if name in times:
            extra = ', '.join('%s %g' % (k, v) for k, v in sorted(counters[name].items()))
            print('| `%s` | %s | %s |' % (name, show(times[name]), extra))
    print()
    print('| target | ratio | limit | met |')
    print('|---|---:|---:|:---:|')
    for what, a, b, limit, at_most in TARGETS:
        if a in times and b in times:
            ratio = times[a] / times[b]
            met = ratio <= limit if at_most else ratio >= limit
            print('| %s | %.2f | %s %.2f | %s |' % (what, ratio, '≤' if at_most else '≥', limit, 'yes' if met else 'no'))
    if 'BM_CursorMove/64x64' in times:
        t = times['BM_CursorMove/64x64']
        print('| BM_CursorMove under 10 µs | %s | < 10 µs | %s |' % (show(t), 'yes' if t < 10e-6 else 'no'))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
