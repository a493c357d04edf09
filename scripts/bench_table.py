#!/usr/bin/env python3
"""Writes bench/results.md from the logs of scripts/bench.sh: every result line the programs print,
each number the median over the runs, the first figure's spread (min-max) and the number of runs
that printed the line, then each program's runs with the load at their start and end.

Usage: bench_table.py LOGDIR RESULTS [--keep-others]
LOGDIR holds PROGRAM.RUN.log (the program's standard output) and runs.tsv (program, run, load at
start, load at end, seconds, exit status; tab-separated). With --keep-others the rows of programs
absent from LOGDIR are kept from the RESULTS file already there (a run of some programs only).
"""
import datetime
import os
import re
import statistics
import subprocess
import sys

# The lines that go into the table, as the programs print them.
RESULT_LINE = re.compile(r'^(cpu )?ratio |^growth |^goals?:|^peak memory|^worst input delay|^ratio$')
COLOUR = re.compile(r'\033\[[0-9;]*m')
NUMBER = re.compile(r'(?<![\w.])[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?(?![\w.])')
NOTES_BEGIN = '<!-- notes begin -->'
NOTES_END = '<!-- notes end -->'
TABLE_HEAD = ['| program | result (medians of the runs) | spread of the first figure | runs |',
              '|---|---|---|---|']
RUNS_HEAD = ['| program | runs | 1-minute load at the start → end of each run | seconds (all runs) | when, sources |',
             '|---|---|---|---|---|']


def split_line(line):
    """(key, numbers) of a result line: the text before ' = ' is the line's name; after it the
    numbers are the figures, the rest of the text is part of the key."""
    name, sep, value = line.partition(' = ')
    if not sep:
        return line, []
    texts = NUMBER.findall(value)
    return name + sep + NUMBER.sub('\0', value), texts


def decimals(text):
    mantissa = re.split('[eE]', text)[0]
    return len(mantissa.split('.')[1]) if '.' in mantissa else 0


def median_text(texts):
    """The median as printed: one run's own text when there is a middle run, else the mean of the
    two middle ones at the precision the programs printed."""
    ordered = sorted(texts, key=float)
    n = len(ordered)
    if n % 2:
        return ordered[n // 2]
    a, b = ordered[n // 2 - 1], ordered[n // 2]
    if a == b:
        return a
    value = (float(a) + float(b)) / 2
    if any(c in t for t in (a, b) for c in 'eE'):
        return format(value, '.3g')
    return format(value, '.%df' % max(decimals(a), decimals(b)))


def spread_text(texts):
    if not texts:
        return ''
    ordered = sorted(texts, key=float)
    return ordered[0] if float(ordered[0]) == float(ordered[-1]) else ordered[0] + '–' + ordered[-1]


def read_runs(logdir):
    runs = {}
    with open(os.path.join(logdir, 'runs.tsv'), encoding='utf-8') as f:
        for row in f:
            fields = row.rstrip('\n').split('\t')
            if len(fields) == 6:
                runs.setdefault(fields[0], []).append(fields[1:])
    return runs


def program_rows(logdir, program, runs):
    """The table rows of one program: lines in the order the runs printed them."""
    order, seen = [], {}  # key -> list of number lists, one per run that printed the line
    for run, *_ in runs:
        path = os.path.join(logdir, '%s.%s.log' % (program, run))
        if not os.path.exists(path):
            continue
        counts, last = {}, None
        with open(path, encoding='utf-8', errors='replace') as f:
            for raw in f:
                line = COLOUR.sub('', raw.rstrip('\n'))
                if not RESULT_LINE.search(line):
                    continue
                template, numbers = split_line(line)
                # A line printed twice in one run stays two rows.
                occurrence = counts.get(template, 0)
                counts[template] = occurrence + 1
                key = (template, occurrence, len(numbers))
                if key not in seen:
                    seen[key] = []
                    order.insert(order.index(last) + 1 if last in order else len(order), key)
                seen[key].append(numbers)
                last = key
    rows = []
    for key in order:
        template, _, count = key
        samples = seen[key]
        medians = [median_text([s[i] for s in samples]) for i in range(count)]
        parts = template.split('\0')
        text = parts[0] + ''.join(m + p for m, p in zip(medians, parts[1:]))
        spread = spread_text([s[0] for s in samples]) if count else ''
        rows.append('| %s | %s | %s | %d |' % (program, text.replace('|', '\\|'), spread, len(samples)))
    return rows


def runs_row(program, runs, when):
    loads = ', '.join('%s→%s' % (start, end) + ('' if status == '0' else ' (exit %s)' % status)
                      for _, start, end, _, status in runs)
    seconds = sum(int(r[3]) for r in runs)
    return '| %s | %d | %s | %d | %s |' % (program, len(runs), loads, seconds, when)


def sources():
    """The commit the programs were built from; '+changes' when files other than the table
    differ from it."""
    def git(*args):
        return subprocess.run(['git', *args], capture_output=True, text=True)
    commit = git('rev-parse', '--short', 'HEAD').stdout.strip() or 'unknown'
    changed = git('status', '--porcelain', '--untracked-files=no', '--', '.',
                  ':(exclude)bench/results.md').stdout.strip()
    return commit + ('+changes' if changed else '')


def finished(logdir, program, runs):
    """When the program's last run ended (its log's time)."""
    last = max(os.path.getmtime(os.path.join(logdir, '%s.%s.log' % (program, r[0]))) for r in runs)
    return datetime.datetime.fromtimestamp(last, datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')


def old_sections(path):
    """The notes, result rows and run rows of a table written before, by program."""
    notes, results, runs = [], {}, {}
    if not os.path.exists(path):
        return notes, results, runs
    with open(path, encoding='utf-8') as f:
        lines = f.read().splitlines()
    inside, table = False, None
    for line in lines:
        if line == NOTES_BEGIN:
            inside = True
            continue
        if line == NOTES_END:
            inside = False
            continue
        if inside:
            notes.append(line)
        elif line == TABLE_HEAD[0]:
            table = results
        elif line == RUNS_HEAD[0]:
            table = runs
        elif table is not None and line.startswith('| bench_'):
            table.setdefault(line.split(' | ')[0][2:], []).append(line)
    return notes, results, runs


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    keep_others = '--keep-others' in sys.argv
    if len(args) != 2:
        sys.exit(__doc__)
    logdir, out = args
    runs = read_runs(logdir)
    notes, old_results, old_runs = old_sections(out)
    results = {p: program_rows(logdir, p, r) for p, r in runs.items()}
    run_rows = {p: [runs_row(p, r, '%s, %s' % (finished(logdir, p, r), sources()))]
                for p, r in runs.items()}
    if keep_others:
        results = {**old_results, **results}
        run_rows = {**old_runs, **run_rows}
    lines = [
        '# Benchmark results',
        '',
        'Written by `scripts/bench.sh` (Release build) on a machine of %d cores. It runs the whole'
        % (os.cpu_count() or 0),
        'set of programs several times, one pass after another, so that a passing load falls on',
        'one run of each program. A result line shows, for every number the program printed, the',
        'median over the runs that printed the line (with two runs, the mean of the two), the',
        'lowest and highest value of its first figure, and how many runs printed it. The table of',
        'runs below gives, for each program, the 1-minute load average read just before and just',
        'after each of its runs, when the last one ended and from which sources. Where a program prints a',
        'CPU ratio beside the wall ratio, the CPU one is the steadier on a loaded machine.',
        '',
        NOTES_BEGIN,
        *notes,
        NOTES_END,
        '',
        *TABLE_HEAD,
    ]
    for program in sorted(results):
        lines += results[program]
    lines += ['', '## Runs', '', *RUNS_HEAD]
    for program in sorted(run_rows):
        lines += run_rows[program]
    with open(out + '.new', 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(out + '.new', out)


if __name__ == '__main__':
    main()
