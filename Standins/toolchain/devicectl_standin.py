"""devicectl for the stand-in toolchain: list devices, install an app, launch an app.

Every run writes the JSON document that the real tool writes to the file named by --json-output:
an "info" object with the outcome, then a "result" on success or an "error" (with its chain of
NSUnderlyingError objects) on failure. The devices and the outcomes come from the scenario; see
README.md ("devicectl").
"""

import json
import os
import uuid

TOOL_VERSION = "397.21"

# Options that take a value, and flags, of the subcommands the system uses.
VALUE_OPTIONS = {"--device", "-d", "--timeout", "-t", "--json-output", "-j", "--log-output", "--environment-variables",
                 "--payload-url"}

DEFAULT_DEVICES = [
    {
        "udid": "00008120-001A2C3E0E41401E",
        "name": "iPhone",
        "productType": "iPhone15,4",
        "marketingName": "iPhone 15",
        "deviceType": "iPhone",
        "platform": "iOS",
        "osVersion": "17.5",
    }
]

CORE_DEVICE_DOMAIN = "com.apple.dt.CoreDeviceError"


def parse(args):
    """Splits arguments into options (name -> value or True) and positional words."""
    options, words = {}, []
    i = 0
    while i < len(args):
        a = args[i]
        if a in VALUE_OPTIONS and i + 1 < len(args):
            options[a] = args[i + 1]
            i += 2
            continue
        if a.startswith("-"):
            options[a] = True
        else:
            words.append(a)
        i += 1
    return options, words


# --- devices --------------------------------------------------------------------------------------


def device_identifier(udid):
    """A stable CoreDevice identifier per UDID, as the real tool reports beside the UDID."""
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "device:" + udid)).upper()


def entry_for(described):
    """The list-devices entry of one scenario device, in the shape it asks for."""
    if "entry" in described:
        return described["entry"]
    udid = described["udid"]
    reality = described.get("reality", "physical")
    tunnel = described.get("tunnelState", "connected")
    pairing = described.get("pairingState", "paired")
    transport = described.get("transportType", "wired")
    developer_mode = described.get("developerMode", "enabled")
    hardware = {
        "udid": udid,
        "platform": described.get("platform", "iOS"),
        "productType": described.get("productType", "iPhone15,4"),
        "marketingName": described.get("marketingName"),
        "deviceType": described.get("deviceType", "iPhone"),
        "reality": reality,
        "cpuType": {"name": "arm64e", "subType": 2, "type": 16777228},
    }
    hardware = {k: v for k, v in hardware.items() if v is not None}
    if described.get("shape", "properties") == "legacy":
        device = {"name": described.get("name", "iPhone"), "bootState": "booted"}
        if described.get("osVersion") is not None:
            device["osVersionNumber"] = described["osVersion"]
        if developer_mode is not None:
            device["developerModeStatus"] = developer_mode
        connection = {"pairingState": pairing, "tunnelState": tunnel}
        if transport is not None:
            connection["transportType"] = transport
        return {
            "identifier": device_identifier(udid),
            "hardwareProperties": hardware,
            "deviceProperties": device,
            "connectionProperties": connection,
            "capabilities": [],
            "visibilityClass": "default",
        }
    state = {"name": described.get("name", "iPhone"), "bootState": "booted"}
    if developer_mode is not None:
        state["developerModeStatus"] = {developer_mode: {}}
    software = {}
    if described.get("osVersion") is not None:
        software["osVersionNumber"] = {"stringValue": described["osVersion"]}
        software["osBuildUpdate"] = "21F90"
    connection = {"pairingState": pairing, "state": tunnel}
    if transport is not None:
        connection["transportType"] = transport
    return {
        "identifier": device_identifier(udid),
        "properties": {"hardware": hardware, "state": state, "software": software, "connection": connection},
        "capabilities": [],
        "visibilityClass": "default",
    }


def udid_of(described):
    if "entry" not in described:
        return described.get("udid")
    entry = described["entry"]
    for outer, inner in (("properties", "hardware"), (None, "hardwareProperties")):
        obj = entry.get(outer, {}) if outer else entry
        obj = obj.get(inner) if isinstance(obj, dict) else None
        if isinstance(obj, dict) and isinstance(obj.get("udid"), str):
            return obj["udid"]
    return None


def name_of(described):
    if "entry" not in described:
        return described.get("name", "iPhone")
    entry = described["entry"]
    for obj in (entry.get("properties", {}).get("state", {}), entry.get("deviceProperties", {})):
        if isinstance(obj, dict) and isinstance(obj.get("name"), str):
            return obj["name"]
    return None


def find_device(scenario, wanted):
    """The scenario device that --device names: by UDID, CoreDevice identifier or name."""
    for described in scenario.get("devices", DEFAULT_DEVICES):
        udid = udid_of(described)
        if wanted in (udid, name_of(described)) or (udid and wanted == device_identifier(udid)):
            return described
    return None


# --- documents and errors -------------------------------------------------------------------------


def error_object(chain):
    """Nests a list of errors (outermost first) through NSUnderlyingError, as the tool writes them."""
    keys = (("description", "NSLocalizedDescription"), ("failureReason", "NSLocalizedFailureReason"),
            ("recoverySuggestion", "NSLocalizedRecoverySuggestion"), ("codeDescription", "BSErrorCodeDescription"))
    inner = None
    for err in reversed(chain):
        user_info = {}
        for short, key in keys:
            if err.get(short) is not None:
                user_info[key] = {"string": err[short]}
        if inner is not None:
            user_info["NSUnderlyingError"] = {"error": inner}
        inner = {"code": err.get("code", 1), "domain": err.get("domain", CORE_DEVICE_DOMAIN), "userInfo": user_info}
    return inner


def error_lines(chain):
    lines = []
    for i, err in enumerate(chain):
        text = err.get("description") or "The operation couldn’t be completed."
        code = err.get("code", 1)
        domain = err.get("domain", CORE_DEVICE_DOMAIN)
        lines.append("%s%s (%s error %s (0x%X))" % ("ERROR: " if i == 0 else "         ", text, domain, code,
                                                      code if isinstance(code, int) and code >= 0 else 0))
        for short in ("failureReason", "recoverySuggestion"):
            if err.get(short):
                lines.append("         " + err[short])
    return lines


def write_document(ctx, command_type, outcome, result=None, error=None):
    path = ctx.options.get("--json-output") or ctx.options.get("-j")
    if not isinstance(path, str):
        return
    document = {
        "info": {
            "arguments": ["devicectl"] + ctx.args,
            "commandType": command_type,
            "environment": {"TERM": os.environ.get("TERM", "dumb")},
            "jsonVersion": 2,
            "outcome": outcome,
            "version": TOOL_VERSION,
        }
    }
    if result is not None:
        document["result"] = result
    if error is not None:
        document["error"] = error
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=2)


def perform(ctx, command_type, result, human_lines, override):
    """Success with `result`, unless the scenario's outcome described for this command says otherwise."""
    described = override or {}
    chain = described.get("errors")
    raw_error = described.get("error")
    outcome = described.get("outcome", "failed" if (chain or raw_error) else "success")
    failed = outcome != "success"
    if described.get("writeJSON", True):
        if failed:
            error = raw_error if raw_error is not None else (error_object(chain) if chain else None)
            write_document(ctx, command_type, outcome, error=error)
        else:
            write_document(ctx, command_type, outcome, result=result)
    if "stdout" in described:
        ctx.emit("stdout", described["stdout"].encode("utf-8"))
    elif not failed:
        ctx.emit("stdout", "".join(line + "\n" for line in human_lines).encode("utf-8"))
    if "stderr" in described:
        ctx.emit("stderr", described["stderr"].encode("utf-8"))
    elif failed and chain:
        ctx.emit("stderr", "".join(line + "\n" for line in error_lines(chain)).encode("utf-8"))
    return described.get("exit", 1 if failed else 0)


def outcome_spec(ctx, command, device=None):
    """The failure (or other outcome) the scenario sets: on the device first, else for the command."""
    if device is not None and command in device:
        return device[command]
    return ctx.scenario.get("devicectl", {}).get(command)


def fail_with(ctx, command_type, chain):
    return perform(ctx, command_type, None, [], {"errors": chain})


# --- the subcommands ------------------------------------------------------------------------------


def list_devices(ctx):
    specs = ctx.scenario.get("devices", DEFAULT_DEVICES)
    entries = [entry_for(described) for described in specs]
    lines = ["Devices:"] if entries else ["No devices found."]
    for described in specs:
        if "entry" not in described:
            lines.append("%s   %s   %s" % (described.get("name", "iPhone"), described["udid"], described.get("tunnelState", "connected")))
    return perform(ctx, "devicectl.list.devices", {"devices": entries}, lines, outcome_spec(ctx, "list"))


def missing_device(ctx, command_type, wanted):
    return fail_with(ctx, command_type, [{
        "domain": CORE_DEVICE_DOMAIN, "code": 1000,
        "description": "The specified device was not found.",
        "failureReason": "No device matched the identifier “%s”." % wanted,
    }])


def bundle_id_of(app):
    try:
        import plistlib

        with open(os.path.join(app, "Info.plist"), "rb") as f:
            return plistlib.load(f).get("CFBundleIdentifier")
    except Exception:
        return None


def install_app(ctx, words):
    command_type = "devicectl.device.install.app"
    wanted = ctx.options.get("--device") or ctx.options.get("-d")
    device = find_device(ctx.scenario, wanted) if isinstance(wanted, str) else None
    if device is None:
        return missing_device(ctx, command_type, wanted or "")
    override = outcome_spec(ctx, "install", device)
    if override is None and (len(words) != 1 or not os.path.isdir(words[0])):
        app = words[0] if words else ""
        return fail_with(ctx, command_type, [{
            "domain": "NSCocoaErrorDomain", "code": 260,
            "description": "The file “%s” couldn’t be opened because there is no such file." % os.path.basename(app),
        }])
    app = words[0] if words else ""
    bundle_id = bundle_id_of(app) or "com.example." + os.path.splitext(os.path.basename(app))[0]
    installed = "file:///private/var/containers/Bundle/Application/%s/%s/" % (
        str(uuid.uuid4()).upper(), os.path.basename(app.rstrip("/")))
    result = {
        "deviceIdentifier": device_identifier(udid_of(device) or ""),
        "installedApplications": [{"bundleID": bundle_id, "databaseSequenceNumber": 1204,
                                   "databaseUUID": str(uuid.uuid4()).upper(), "installationURL": installed}],
    }
    lines = ["App installed:", "• bundleID: " + bundle_id, "• installationURL: " + installed]
    return perform(ctx, command_type, result, lines, override)


def launch_app(ctx, words):
    command_type = "devicectl.device.process.launch"
    wanted = ctx.options.get("--device") or ctx.options.get("-d")
    device = find_device(ctx.scenario, wanted) if isinstance(wanted, str) else None
    if device is None:
        return missing_device(ctx, command_type, wanted or "")
    bundle_id = words[0] if words else ""
    result = {
        "deviceIdentifier": device_identifier(udid_of(device) or ""),
        "launchOptions": {"activatedWhenStarted": True, "terminateExistingInstances": "--terminate-existing" in ctx.options},
        "process": {"executableURL": {"relative": "file:///private/var/containers/Bundle/Application/%s/App.app/App"
                                                  % device_identifier(bundle_id)},
                    "processIdentifier": 4242},
    }
    lines = ["Launched application with %s bundle identifier." % bundle_id]
    return perform(ctx, command_type, result, lines, outcome_spec(ctx, "launch", device))


def run(ctx, emit, fail):
    """Entry point from standin.py's devicectl(ctx)."""
    ctx.emit = emit
    ctx.options, words = parse(ctx.args)
    if words[:2] == ["list", "devices"]:
        return list_devices(ctx)
    if words[:3] == ["device", "install", "app"]:
        return install_app(ctx, words[3:])
    if words[:3] == ["device", "process", "launch"]:
        return launch_app(ctx, words[3:])
    return fail("devicectl: error: the stand-in has no behaviour for: " + " ".join(ctx.args), 64)
