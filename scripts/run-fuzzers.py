#!/usr/bin/env python3
"""Run every libFuzzer harness (fuzz_* executables) of a build directory.

    run-fuzzers.py BUILD_DIR SECONDS

Each harness runs for SECONDS (-max_total_time) with its corpus directory
build/fuzz/corpus/NAME (created when missing; seeds from tests/fuzz/NAME/ if
that directory exists). A crash, leak or sanitizer report fails the run; the
reproducer stays in build/fuzz/artifacts/. No harnesses is a success.
"""
import os
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def harnesses(build):
    found = []
    for root, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d not in ('CMakeFiles', 'corpus', 'smoke-corpus', 'artifacts', 'googletest')]
        for f in files:
            p = os.path.join(root, f)
            if f.startswith('fuzz_') and os.access(p, os.X_OK) and os.path.isfile(p) and '.' not in f:
                found.append(p)
    return sorted(found)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: run-fuzzers.py BUILD_DIR SECONDS\n')
        return 2
    build, seconds = os.path.abspath(argv[1]), int(argv[2])
    progs = harnesses(build) if os.path.isdir(build) else []
    if not progs:
        print('run-fuzzers: no fuzz harnesses in %s' % build)
        return 0
    artifacts = os.path.join(build, 'artifacts')
    os.makedirs(artifacts, exist_ok=True)
    failed = []
    for p in progs:
        name = os.path.basename(p)
        corpus = os.path.join(build, 'corpus', name)
        os.makedirs(corpus, exist_ok=True)
        dirs = [corpus]
        seeds = os.path.join(TOP, 'tests', 'fuzz', name)
        if os.path.isdir(seeds):
            dirs.append(seeds)
        # FUZZ_RUNS=N: a fixed number of inputs from a fixed seed and no
        # saved corpus, so a smoke run in the test suite is repeatable.
        runs = os.environ.get('FUZZ_RUNS')
        limit = ['-runs=%d' % int(runs), '-seed=1'] if runs else ['-max_total_time=%d' % seconds]
        # libFuzzer writes what it finds into the first directory: a
        # throw-away one here, never the seed directory of the source tree.
        if runs:
            scratch = os.path.join(build, 'smoke-corpus', name)
            shutil.rmtree(scratch, ignore_errors=True)
            os.makedirs(scratch)
            dirs = [scratch] + dirs[1:]
        cmd = [p] + limit + ['-timeout=25', '-rss_limit_mb=2048',
               '-print_final_stats=1', '-artifact_prefix=%s/%s-' % (artifacts, name)] + dirs
        print('run-fuzzers: %s for %s' % (name, '%s runs' % runs if runs else '%d s' % seconds),
              flush=True)
        log = os.path.join(build, '%s.log' % name)
        with open(log, 'w') as f:
            rc = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL).returncode
        if rc != 0:
            failed.append(name)
            with open(log) as f:
                tail = f.read().splitlines()[-40:]
            print('run-fuzzers: %s FAILED (exit %d), log %s:\n%s' % (name, rc, log, '\n'.join(tail)))
        else:
            print('run-fuzzers: %s ok' % name)
    if failed:
        print('run-fuzzers: %d of %d failed: %s' % (len(failed), len(progs), ' '.join(failed)))
        return 1
    print('run-fuzzers: all %d passed' % len(progs))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
