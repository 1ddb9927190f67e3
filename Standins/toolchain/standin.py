#!/usr/bin/python3 -S
"""Stand-in for the Xcode command-line tools on a machine without Xcode.

One program behind several names (bin/xcrun, bin/xcode-select, bin/xcodebuild, bin/ditto are links
to it); the name it was started under picks the tool. What it does is driven by a scenario file
(LARKSPIRE_TOOLCHAIN_SCENARIO) and every invocation is appended to a log (LARKSPIRE_TOOLCHAIN_LOG).
See README.md for the scenario format.
"""

import fcntl
import json
import os
import re
import signal
import sys
import time

# base64, shutil and zipfile are imported where needed: most invocations only print a line, and
# start-up time is what a test waits for.

SCENARIO_ENV = "LARKSPIRE_TOOLCHAIN_SCENARIO"
LOG_ENV = "LARKSPIRE_TOOLCHAIN_LOG"

DEFAULT_DEVELOPER_DIR = "/Applications/Xcode.app/Contents/Developer"
DEFAULT_XCODE_VERSION = ["Xcode 15.4", "Build version 15F31d"]
XCRUN_TOOLS = ("xcodebuild", "devicectl", "xcresulttool")

SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}


class Context:
    """One invocation: the tool as dispatched, its arguments and the scenario."""

    def __init__(self, program, tool, args, scenario):
        self.program = program
        self.tool = tool
        self.args = args
        self.scenario = scenario

    @property
    def developer_dir(self):
        return self.scenario.get("developerDir", DEFAULT_DEVELOPER_DIR)

    def expand(self, text):
        """Fills {developerDir}, {cwd}, {arg:N} and {after:OPTION} into a scenario text."""

        def replace(match):
            key, _, value = match.group(1).partition(":")
            if key == "developerDir":
                return self.developer_dir
            if key == "cwd":
                return os.getcwd()
            if key == "arg":
                index = int(value)
                return self.args[index] if 0 <= index < len(self.args) else ""
            if key == "after":
                if value in self.args:
                    i = self.args.index(value)
                    if i + 1 < len(self.args):
                        return self.args[i + 1]
                return ""
            return match.group(0)

        return re.sub(r"\{(developerDir|cwd|arg:-?\d+|after:[^}]+)\}", replace, text)


# --- scenario, log and response matching -----------------------------------------------------------


def load_scenario():
    path = os.environ.get(SCENARIO_ENV)
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def log_invocation(program, args, scenario):
    path = os.environ.get(LOG_ENV) or scenario.get("log")
    if not path:
        return
    entry = {
        "tool": os.path.basename(program),
        "executable": program,
        "args": args,
        "cwd": os.getcwd(),
        "NSUnbufferedIO": os.environ.get("NSUnbufferedIO"),
    }
    line = json.dumps(entry, sort_keys=True) + "\n"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.write(fd, line.encode("utf-8"))
    finally:
        os.close(fd)


def matches(response, ctx):
    if response.get("tool", ctx.tool) != ctx.tool:
        return False
    if "args" in response and response["args"] != ctx.args:
        return False
    prefix = response.get("argsPrefix")
    if prefix is not None and ctx.args[: len(prefix)] != prefix:
        return False
    for wanted in response.get("argsContain", []):
        if wanted not in ctx.args:
            return False
    return True


def take_use(scenario_path, index, limit):
    """Counts the uses of a response limited by "times"; False once they are used up."""
    state_path = scenario_path + ".uses"
    fd = os.open(state_path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        raw = os.read(fd, 1 << 20)
        uses = json.loads(raw) if raw else {}
        used = uses.get(str(index), 0)
        if used >= limit:
            return False
        uses[str(index)] = used + 1
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, json.dumps(uses).encode())
        return True
    finally:
        os.close(fd)


def find_response(ctx):
    for index, response in enumerate(ctx.scenario.get("responses", [])):
        if not matches(response, ctx):
            continue
        if "times" in response and not take_use(os.environ[SCENARIO_ENV], index, response["times"]):
            continue
        return response
    return None


# --- performing a response ------------------------------------------------------------------------


def emit(stream, data):
    out = sys.stdout.buffer if stream == "stdout" else sys.stderr.buffer
    out.write(data)
    out.flush()


def chunks_of(response, ctx):
    """The response's output in order: "output" chunks, else "stdout" then "stderr" line by line."""
    if "output" in response:
        for chunk in response["output"]:
            if "base64" in chunk:
                import base64

                data = base64.b64decode(chunk["base64"])
            else:
                data = ctx.expand(chunk.get("text", "")).encode("utf-8")
            yield chunk.get("stream", "stdout"), data, chunk.get("delay", 0)
        return
    delay = response.get("lineDelay", 0)
    for stream in ("stdout", "stderr"):
        text = response.get(stream)
        if text is None:
            continue
        for line in ctx.expand(text).splitlines(keepends=True):
            yield stream, line.encode("utf-8"), delay


def write_files(response, ctx):
    for entry in response.get("files", []):
        path = ctx.expand(entry["path"])
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        if "base64" in entry:
            import base64

            data = base64.b64decode(entry["base64"])
        else:
            data = ctx.expand(entry.get("text", "")).encode("utf-8")
        with open(path, "wb") as f:
            f.write(data)
        if "mode" in entry:
            os.chmod(path, int(entry["mode"], 8))


def perform(response, ctx):
    for name in response.get("ignoreSignals", []):
        signal.signal(SIGNALS[name], signal.SIG_IGN)
    write_files(response, ctx)
    for stream, data, delay in chunks_of(response, ctx):
        if delay:
            time.sleep(delay)
        emit(stream, data)
    if response.get("sleep"):
        time.sleep(response["sleep"])
    if response.get("hang"):
        while True:
            time.sleep(3600)
    return response.get("exit", 0)


def fail(message, status):
    emit("stderr", (message + "\n").encode("utf-8"))
    return status


# --- the tools' own behaviour, when no response matches --------------------------------------------


def xcode_select(ctx):
    if ctx.args in (["-p"], ["--print-path"]):
        emit("stdout", (ctx.developer_dir + "\n").encode())
        return 0
    return fail("xcode-select: error: this stand-in only prints the path (-p)", 1)


def xcrun(ctx):
    args = ctx.args
    if len(args) == 2 and args[0] in ("--find", "-f"):
        tool = args[1]
        if tool in ctx.scenario.get("missingTools", []):
            return fail('xcrun: error: unable to find utility "%s", not a developer tool or in PATH' % tool, 72)
        emit("stdout", ("%s/usr/bin/%s\n" % (ctx.developer_dir, tool)).encode())
        return 0
    if args and args[0] in XCRUN_TOOLS:
        if args[0] in ctx.scenario.get("missingTools", []):
            return fail('xcrun: error: unable to find utility "%s", not a developer tool or in PATH' % args[0], 72)
        return dispatch(Context(ctx.program, args[0], args[1:], ctx.scenario))
    name = args[0] if args else ""
    return fail('xcrun: error: unable to find utility "%s", not a developer tool or in PATH' % name, 72)


def xcodebuild(ctx):
    if ctx.args == ["-version"]:
        lines = ctx.scenario.get("xcodeVersion", DEFAULT_XCODE_VERSION)
        emit("stdout", "".join(line + "\n" for line in lines).encode())
        return 0
    if ctx.args == ["-checkFirstLaunchStatus"]:
        return 0
    if ctx.args[:2] == ["-list", "-json"]:
        return xcodebuild_list(ctx)
    if "-showBuildSettings" in ctx.args or (ctx.args and ctx.args[-1] == "build"):
        # Builds and build settings: see xcodebuild_standin.py.
        import xcodebuild_standin

        return xcodebuild_standin.run(ctx, emit, fail)
    return fail("xcodebuild: error: the stand-in has no behaviour for: " + " ".join(ctx.args), 64)


def xcodebuild_list(ctx):
    """`xcodebuild -list -json -project P` / `-workspace W`: the listing of the bundle.

    The scenario's "lists" maps a bundle path, or its file name, to what the listing says:
    {"schemes": [...], "configurations": [...]} (configurations only for projects), or
    {"error": text, "exit": status} for a failure written as "xcodebuild: error: <text>" on
    standard error. "stderr" lines come first on standard error, "preamble" lines before the
    document on standard output, and "delay" waits that many seconds before answering.
    Without an entry, a project lists one scheme named after it with Debug and Release, and a
    workspace one scheme per member project of its contents file; a missing bundle fails as
    xcodebuild does.
    """
    args = ctx.args
    kind = "project" if "-project" in args else "workspace" if "-workspace" in args else None
    if kind is None:
        return fail("xcodebuild: error: -list needs -project or -workspace", 64)
    bundle = ctx.expand("{after:-%s}" % kind)
    lists = ctx.scenario.get("lists", {})
    entry = lists.get(bundle, lists.get(os.path.basename(bundle.rstrip("/"))))
    if entry is None:
        entry = {}
    if entry.get("delay"):
        time.sleep(entry["delay"])
    for line in entry.get("stderr", []):
        emit("stderr", (line + "\n").encode("utf-8"))
    if "error" in entry:
        return fail("xcodebuild: error: " + ctx.expand(entry["error"]), entry.get("exit", 74))
    if not os.path.exists(bundle):
        return fail("xcodebuild: error: '%s' does not exist." % bundle, 66)
    name = os.path.splitext(os.path.basename(bundle.rstrip("/")))[0]
    if kind == "project":
        listing = {
            "configurations": entry.get("configurations", ["Debug", "Release"]),
            "name": name,
            "schemes": entry.get("schemes", [name]),
            "targets": entry.get("targets", [name]),
        }
    else:
        schemes = entry.get("schemes")
        if schemes is None:
            schemes = workspace_member_names(bundle)
        listing = {"name": name, "schemes": schemes}
    for line in entry.get("preamble", []):
        emit("stdout", (line + "\n").encode("utf-8"))
    emit("stdout", (json.dumps({kind: listing}, indent=2, sort_keys=True) + "\n").encode("utf-8"))
    return entry.get("exit", 0)


def workspace_member_names(workspace):
    """The names of the projects a workspace's contents file refers to, in document order."""
    import xml.etree.ElementTree as ElementTree

    try:
        root = ElementTree.parse(os.path.join(workspace, "contents.xcworkspacedata")).getroot()
    except (OSError, ElementTree.ParseError):
        return []
    names = []
    for ref in root.iter("FileRef"):
        location = ref.get("location", "")
        if location.endswith(".xcodeproj"):
            name = os.path.splitext(os.path.basename(location.partition(":")[2]))[0]
            if name != "Pods" and name not in names:
                names.append(name)
    return names


def devicectl(ctx):
    # list devices, device install app, device process launch: see devicectl_standin.py.
    # No bytecode cache: the source tree may be read-only, and tests start many of these at once.
    sys.dont_write_bytecode = True
    import devicectl_standin

    return devicectl_standin.run(ctx, emit, fail)


# What `xcresulttool get build-results` prints for a bundle of a build without issues.
DEFAULT_BUILD_RESULTS = {
    "actionTitle": "Build",
    "analyzerWarningCount": 0,
    "analyzerWarnings": [],
    "destination": {
        "architecture": "arm64",
        "deviceId": "00008110-001A2B3C4D5E801E",
        "deviceName": "iPhone",
        "modelName": "iPhone 15 Pro",
        "osVersion": "17.2",
        "platform": "iOS",
    },
    "endTime": 1734800000.0,
    "errorCount": 0,
    "errors": [],
    "startTime": 1734799950.0,
    "status": "succeeded",
    "warningCount": 0,
    "warnings": [],
}


def xcresulttool(ctx):
    """`get build-results --path <bundle>`: the bundle's build results as JSON.

    The document is the scenario's "buildResults" when given, else the bundle's own
    build-results.json (which a stand-in build may leave there), else a build without issues.
    """
    args = ctx.args
    if len(args) < 4 or args[:2] != ["get", "build-results"] or "--path" not in args:
        return fail("xcresulttool: error: the stand-in has no behaviour for: " + " ".join(args), 1)
    path = ctx.expand("{after:--path}")
    if not path or not os.path.exists(path):
        return fail("Error: The file \u201c%s\u201d couldn\u2019t be opened because there is no such file." % path, 1)
    results = ctx.scenario.get("buildResults")
    if results is None:
        own = os.path.join(path, "build-results.json")
        if os.path.isfile(own):
            with open(own, encoding="utf-8") as f:
                results = json.load(f)
        else:
            results = DEFAULT_BUILD_RESULTS
    emit("stdout", (json.dumps(results, indent=2, ensure_ascii=False) + "\n").encode("utf-8"))
    return 0


def ditto(ctx):
    """The forms the system uses: `ditto SRC DST` (copy a bundle), `ditto -c -k [--norsrc]
    [--keepParent] SRC ZIP` (pack a zip) and `ditto -x -k ZIP DST` (unpack).

    A copy keeps symbolic links and file modes and merges into an existing destination. A pack
    with --keepParent puts SRC's own folder at the top of the archive (Payload/ for an .ipa),
    without it SRC's contents; folders get entries of their own and links are stored as links.
    """
    import shutil

    args = [a for a in ctx.args if a not in ("--sequesterRsrc", "--rsrc", "--noextattr", "--norsrc")]
    flags = [a for a in args if a.startswith("-")]
    paths = [a for a in args if not a.startswith("-")]
    unknown = [f for f in flags if f not in ("-c", "-x", "-k", "--keepParent")]
    if len(paths) != 2 or unknown or ("-c" in flags and "-x" in flags):
        return fail("Usage: ditto [ <options> ] src [ ... src ] dst\n"
                    "    <options> are any of:\n"
                    "    -c                       create an archive at dst (by default CPIO format)\n"
                    "    -x                       extract the archives at src to dst\n"
                    "    -k                       create or extract from a PKZip archive instead of CPIO", 1)
    src, dst = paths
    if not os.path.lexists(src):
        return fail("ditto: %s: No such file or directory" % src, 1)
    if "-c" in flags:
        if "-k" not in flags:
            return fail("ditto: the stand-in packs PKZip archives only (-c -k)", 1)
        return ditto_pack(src, dst, "--keepParent" in flags)
    if "-x" in flags:
        import zipfile

        try:
            with zipfile.ZipFile(src) as z:
                z.extractall(dst)
        except (OSError, zipfile.BadZipFile) as error:
            return fail("ditto: %s: %s" % (src, error), 1)
        return 0
    try:
        if os.path.isdir(src) and not os.path.islink(src):
            shutil.copytree(src, dst, symlinks=True, dirs_exist_ok=True)
        else:
            os.makedirs(os.path.dirname(os.path.abspath(dst)), exist_ok=True)
            shutil.copy2(src, dst, follow_symlinks=False)
    except OSError as error:
        return fail("ditto: %s: %s" % (dst, error.strerror or error), 1)
    return 0


def ditto_pack(src, dst, keep_parent):
    """A PKZip archive of SRC at DST, entries in sorted order, folders first within each level."""
    import stat
    import zipfile

    src = os.path.abspath(src)
    base = os.path.dirname(src) if keep_parent else src

    def add(z, full):
        name = os.path.relpath(full, base)
        info = os.lstat(full)
        if stat.S_ISLNK(info.st_mode):
            entry = zipfile.ZipInfo(name, time.localtime(info.st_mtime)[:6])
            entry.external_attr = (stat.S_IFLNK | 0o755) << 16
            z.writestr(entry, os.readlink(full))
        elif stat.S_ISDIR(info.st_mode):
            z.write(full, name + "/")
        else:
            z.write(full, name, zipfile.ZIP_DEFLATED)

    try:
        with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
            if keep_parent or not os.path.isdir(src) or os.path.islink(src):
                add(z, src)
            if os.path.isdir(src) and not os.path.islink(src):
                for root, dirs, files in os.walk(src):
                    dirs.sort()
                    for name in sorted(dirs) + sorted(files):
                        add(z, os.path.join(root, name))
    except OSError as error:
        return fail("ditto: %s: %s" % (dst, error.strerror or error), 1)
    return 0


TOOLS = {
    "xcode-select": xcode_select,
    "xcrun": xcrun,
    "xcodebuild": xcodebuild,
    "devicectl": devicectl,
    "xcresulttool": xcresulttool,
    "ditto": ditto,
}


def dispatch(ctx):
    response = find_response(ctx)
    if response is not None:
        return perform(response, ctx)
    handler = TOOLS.get(ctx.tool)
    if handler is None:
        return fail("stand-in: unknown tool " + ctx.tool, 127)
    return handler(ctx)


def main():
    # A real tool dies by the interrupt; Python would print a traceback instead.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    program = sys.argv[0]
    args = sys.argv[1:]
    scenario = load_scenario()
    log_invocation(program, args, scenario)
    status = dispatch(Context(program, os.path.basename(program), args, scenario))
    sys.stdout.flush()
    sys.stderr.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
