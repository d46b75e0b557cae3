#!/usr/bin/env python3
"""Run every libFuzzer harness (fuzz_* executables) of a build directory.

    run-fuzzers.py [-j JOBS] BUILD_DIR SECONDS

Each harness runs for SECONDS (-max_total_time) with its corpus directory
build/fuzz/corpus/NAME (created when missing; seeds from tests/fuzz/NAME/ if
that directory exists). Up to JOBS harnesses run at once (default: the
machine's cores). A crash, leak or sanitizer report fails the run, even one a
harness survived; the reproducer stays in build/fuzz/artifacts/ and the
output in build/fuzz/NAME.log. No harnesses is a success.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Lines by which the sanitizers and libFuzzer announce a fault.
REPORT = re.compile(r'runtime error: |^==\d+==\s*ERROR: |^SUMMARY: \w*Sanitizer|^ERROR: libFuzzer', re.M)


def harnesses(build):
    found = []
    for root, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if d not in ('CMakeFiles', 'corpus', 'smoke-corpus', 'artifacts', 'googletest')]
        for f in files:
            p = os.path.join(root, f)
            if f.startswith('fuzz_') and os.access(p, os.X_OK) and os.path.isfile(p) and '.' not in f:
                found.append(p)
    return sorted(found)


def sanitizer_env():
    env = dict(os.environ)
    # Whatever the build: the first undefined-behaviour report ends the run.
    ubsan = 'halt_on_error=1:print_stacktrace=1'
    env['UBSAN_OPTIONS'] = ubsan + (':' + env['UBSAN_OPTIONS'] if env.get('UBSAN_OPTIONS') else '')
    return env


def command(build, p, seconds, runs, artifacts):
    name = os.path.basename(p)
    corpus = os.path.join(build, 'corpus', name)
    os.makedirs(corpus, exist_ok=True)
    dirs = [corpus]
    seeds = os.path.join(TOP, 'tests', 'fuzz', name)
    if os.path.isdir(seeds):
        dirs.append(seeds)
    # FUZZ_RUNS=N: a fixed number of inputs from a fixed seed and no saved
    # corpus, so a smoke run in the test suite is repeatable.
    limit = ['-runs=%d' % runs, '-seed=1'] if runs else ['-max_total_time=%d' % seconds]
    # libFuzzer writes what it finds into the first directory: a throw-away
    # one here, never the seed directory of the source tree.
    if runs:
        scratch = os.path.join(build, 'smoke-corpus', name)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        dirs = [scratch] + dirs[1:]
    return [p] + limit + ['-timeout=25', '-rss_limit_mb=2048', '-print_final_stats=1',
                          '-artifact_prefix=%s/%s-' % (artifacts, name)] + dirs


def run_one(build, p, cmd, env):
    """Returns (name, None) or (name, why it failed, with the log's tail)."""
    name = os.path.basename(p)
    log = os.path.join(build, '%s.log' % name)
    with open(log, 'w') as f:
        rc = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env).returncode
    with open(log, errors='replace') as f:
        text = f.read()
    if rc == 0 and not REPORT.search(text):
        return name, None
    why = 'exit %d' % rc if rc else 'a sanitizer report'
    tail = '\n'.join(text.splitlines()[-40:])
    return name, '%s), log %s:\n%s' % (why, log, tail)


def main(argv):
    ap = argparse.ArgumentParser(description='run every libFuzzer harness of a build directory')
    ap.add_argument('-j', '--jobs', type=int, default=0, help='harnesses at once (default: the cores)')
    ap.add_argument('build')
    ap.add_argument('seconds', type=int)
    args = ap.parse_args(argv[1:])
    build = os.path.abspath(args.build)
    progs = harnesses(build) if os.path.isdir(build) else []
    if not progs:
        print('run-fuzzers: no fuzz harnesses in %s' % build)
        return 0
    artifacts = os.path.join(build, 'artifacts')
    os.makedirs(artifacts, exist_ok=True)
    runs = int(os.environ['FUZZ_RUNS']) if os.environ.get('FUZZ_RUNS') else 0
    jobs = max(1, min(args.jobs or os.cpu_count() or 1, len(progs)))
    env = sanitizer_env()
    print('run-fuzzers: %d harnesses for %s, %d at a time' %
          (len(progs), '%d runs' % runs if runs else '%d s' % args.seconds, jobs), flush=True)
    start = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_one, build, p, command(build, p, args.seconds, runs, artifacts), env)
                   for p in progs]
        for fut in concurrent.futures.as_completed(futures):
            name, failure = fut.result()
            if failure:
                failed.append(name)
                print('run-fuzzers: %s FAILED (%s' % (name, failure), flush=True)
            else:
                print('run-fuzzers: %s ok' % name, flush=True)
    took = time.monotonic() - start
    if failed:
        print('run-fuzzers: %d of %d failed in %.0f s: %s' % (len(failed), len(progs), took, ' '.join(sorted(failed))))
        return 1
    print('run-fuzzers: all %d passed in %.0f s' % (len(progs), took))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
