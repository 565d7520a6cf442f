"""Compile commands turned into syntax-only checks, and those checks run side
by side: the front end's errors and warnings without code generation, objects
or dependency files. Shared by check_standalone.sh and syntax_check.sh."""
import concurrent.futures
import shlex
import shutil
import subprocess

# The checks go through the compiler cache as the builds do: a check whose
# sources and command are unchanged (a run again, a clone of the same
# commit) is answered from it, warnings included; a failed one is not kept.
CACHE = shutil.which("ccache")


def syntax_only(command):
    """The compile command's arguments as a syntax-only check: the object and
    dependency-file options and the debug-information ones (nothing is
    generated) are left out, and -c becomes -fsyntax-only; the compiler
    cache runs it where there is one."""
    args, out, skip = shlex.split(command), [CACHE] if CACHE else [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF"):
            skip = True
        elif a == "-MD" or a.startswith("-g"):
            continue
        elif a == "-c":
            out.append("-fsyntax-only")
        else:
            out.append(a)
    return out


def object_of(command):
    """The object a compile command writes, or None."""
    args = shlex.split(command)
    return args[args.index("-o") + 1] if "-o" in args[:-1] else None


def run_checks(checks, jobs):
    """Runs (key, directory, args) checks on `jobs` threads; yields (key,
    exit status, output with errors) in the order given."""
    def run(item):
        key, directory, args = item
        done = subprocess.run(args, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return key, done.returncode, done.stdout
    with concurrent.futures.ThreadPoolExecutor(max(1, jobs)) as pool:
        yield from pool.map(run, checks)
