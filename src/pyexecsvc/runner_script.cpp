// The runner script: written as runner.py into the folder of every sandboxed
// run and started by the interpreter with the path of the program to run.
#include "pyexecsvc/sandbox.h"

namespace vux::pyexecsvc {

// Reads the program, checks its syntax tree, sets limits, guards socket connects and only then
// executes it. The order matters: nothing of the program runs before the check, and its folder
// leaves sys.path before exec, so modules it writes there cannot be imported unchecked. Exit code
// 3 and the "BLOCKED:" prefix must match FillOutcome and extractBlockedReason in sandbox.cpp, and
// the PYEXEC_ variables and HTTPS_PROXY must match RunEnv. The CPU limit is one second above the
// wall clock, 31 for a 30-second run. Limits are lowered to an existing hard limit, and one that
// cannot be set is skipped.
const std::string_view kRunnerScript = R"PYRUNNER(#!/usr/bin/env python3
"""Gate for one generated program, run inside its sandboxed child process.

Usage: runner.py <code_path>

1. A static check of the program's syntax tree refuses imports, names and
   attributes that lead to process control, foreign code, raw sockets,
   code-running serialisation or the interpreter's internals. A refusal
   writes one line "BLOCKED: <reason>" to standard error and exits with 3.
2. Resource limits (address space, CPU, written file size, open files,
   processes) are set on this process.
3. Direct socket connections are refused except to the run's egress proxy.
4. The program runs once in a fresh namespace.
"""

import ast
import sys

BLOCKED_EXIT = 3

BLOCKED_IMPORT_ROOTS = frozenset({
    # process spawning and foreign code (with the C cores of the modules)
    "subprocess", "_posixsubprocess", "ctypes", "_ctypes", "cffi",
    "multiprocessing", "_multiprocessing",
    # raw networking and event loops
    "socket", "_socket", "socketserver", "asyncio",
    # user-interface toolkits
    "tkinter", "turtle", "wx", "kivy", "pygame", "pyglet", "arcade",
    "PyQt5", "PyQt6", "PySide2", "PySide6",
    # GPU and machine-learning libraries
    "torch", "tensorflow", "jax", "cupy", "pyopencl", "pycuda", "numba",
    # serialisation that can run code
    "pickle", "marshal", "shelve", "dbm",
    # low-level system access
    "pty", "fcntl", "termios", "resource", "mmap", "signal",
    # the import machinery
    "importlib",
    # os is reachable through sys's module table and an alias would defeat
    # any check by name; builtins hands out every built-in function.
    "os", "sys", "builtins",
})

BLOCKED_NAMES = frozenset({
    "eval", "exec", "compile", "__import__", "globals", "locals", "vars",
    "memoryview", "getattr", "setattr", "delattr", "__builtins__",
})

BLOCKED_OS_ATTRS = frozenset({
    "system", "popen", "popen2", "popen3", "popen4",
    "execl", "execle", "execlp", "execlpe", "execv", "execve", "execvp", "execvpe",
    "spawnl", "spawnle", "spawnlp", "spawnlpe", "spawnv", "spawnve", "spawnvp", "spawnvpe",
    "posix_spawn", "posix_spawnp", "forkpty", "killpg",
    "setuid", "setgid", "seteuid", "setegid", "setreuid", "setregid",
    "chroot", "putenv", "unsetenv",
})

BLOCKED_ATTRS = frozenset({
    "__subclasses__", "__bases__", "__base__", "__globals__", "__builtins__",
    "__mro__", "__class__", "__dict__", "__code__", "__getattribute__",
    "__reduce__", "__reduce_ex__", "__import__",
})


def _block(reason):
    sys.stderr.write("BLOCKED: " + reason + "\n")
    sys.stderr.flush()
    sys.exit(BLOCKED_EXIT)


def _check_attribute(name):
    if name in BLOCKED_ATTRS or name in BLOCKED_OS_ATTRS:
        _block("attribute '%s' is not allowed" % name)
    if name == "cuda":
        _block("GPU access ('.cuda') is not allowed")


def analyze(source):
    try:
        tree = ast.parse(source)
    except SyntaxError as e:
        _block("syntax error in generated code: %s" % e.msg)
    # ast.walk visits the tree breadth first.
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] in BLOCKED_IMPORT_ROOTS:
                    _block("import of '%s' is not allowed" % alias.name)
        elif isinstance(node, ast.ImportFrom):
            if node.module and node.module.split(".")[0] in BLOCKED_IMPORT_ROOTS:
                _block("import from '%s' is not allowed" % node.module)
            for alias in node.names:
                if alias.name == "*":
                    _block("wildcard import ('from %s import *') is not allowed"
                           % (node.module or "?"))
                if alias.name in BLOCKED_OS_ATTRS:
                    _block("importing '%s' is not allowed" % alias.name)
        elif isinstance(node, ast.Name):
            if node.id in BLOCKED_NAMES:
                _block("use of '%s' is not allowed" % node.id)
        elif isinstance(node, ast.Attribute):
            _check_attribute(node.attr)
        elif isinstance(node, getattr(ast, "MatchClass", ())):
            # A keyword pattern of a class pattern reads that attribute of
            # the subject ("case object(__class__=c)").
            for name in node.kwd_attrs:
                _check_attribute(name)


def _try_setrlimit(module, name, limits):
    which = getattr(module, name, None)
    if which is None:
        return
    soft, hard = limits
    try:
        _, cur_hard = module.getrlimit(which)
        if cur_hard != module.RLIM_INFINITY:
            soft = min(soft, cur_hard)
            hard = min(hard, cur_hard)
        module.setrlimit(which, (soft, hard))
    except (ValueError, OSError):
        pass


def apply_rlimits():
    try:
        import resource
    except ImportError:
        return
    import os
    memory_mb = int(os.environ.get("PYEXEC_MEMORY_MB", "256"))
    cpu_seconds = int(os.environ.get("PYEXEC_CPU_SECONDS", "20"))
    _try_setrlimit(resource, "RLIMIT_AS", (memory_mb * 1048576, memory_mb * 1048576))
    _try_setrlimit(resource, "RLIMIT_CPU", (cpu_seconds + 1, cpu_seconds + 1))
    _try_setrlimit(resource, "RLIMIT_FSIZE", (16777216, 16777216))
    _try_setrlimit(resource, "RLIMIT_NOFILE", (64, 64))
    _try_setrlimit(resource, "RLIMIT_NPROC", (0, 0))
    # The program must not find the module loaded and raise the limits again.
    del resource
    sys.modules.pop("resource", None)


def _proxy_address():
    """(host, port) of the run's egress proxy, from HTTPS_PROXY
    ("http://127.0.0.1:<port>"); None when unset or malformed."""
    import os
    value = os.environ.get("HTTPS_PROXY", "")
    if value.startswith("http://"):
        value = value[len("http://"):]
    host, _, port = value.rstrip("/").rpartition(":")
    if not host or not port.isdigit():
        return None
    return (host, int(port))


def install_socket_backstop():
    try:
        import socket
    except ImportError:
        return
    proxy = _proxy_address()
    real_connect = socket.socket.connect
    real_connect_ex = socket.socket.connect_ex

    def _check(address):
        if isinstance(address, tuple) and len(address) >= 2:
            target = (address[0], address[1])
        else:
            target = (address, None)
        if proxy is None or target != proxy:
            raise PermissionError("direct socket egress denied; use HTTPS via the allowlist")

    def guarded_connect(self, address):
        _check(address)
        return real_connect(self, address)

    def guarded_connect_ex(self, address):
        _check(address)
        return real_connect_ex(self, address)

    socket.socket.connect = guarded_connect
    socket.socket.connect_ex = guarded_connect_ex


def run(path):
    with open(path, encoding="utf-8") as f:
        source = f.read()
    analyze(source)
    apply_rlimits()
    install_socket_backstop()
    # The run's folder is writable by the program: a module it writes there
    # must not be importable, or it would run unchecked code.
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if p not in ("", ".", here)]
    code = compile(source, "<user_code>", "exec")
    exec(code, {"__name__": "__main__"})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: runner.py <code_path>\n")
        sys.exit(2)
    run(sys.argv[1])
)PYRUNNER";

}  // namespace vux::pyexecsvc
