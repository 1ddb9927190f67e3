"""xcodebuild builds and build settings for the stand-in toolchain.

`xcodebuild ... build` prints a scripted build log (slowly when asked), leaves a result bundle at
-resultBundlePath and, on success, a built .app (binary Info.plist, icon PNGs) in the target's
TARGET_BUILD_DIR; an interrupt (SIGINT) ends it the way the real tool does, after the lines it
still prints. `xcodebuild ... -showBuildSettings [-json]` reports the targets of the scheme with
the same TARGET_BUILD_DIR, so a build and a look-up of its product agree. Everything comes from
the scenario's "schemes" and "derivedData" keys; see README.md ("Builds and build settings").
"""

import json
import os
import signal
import struct
import time
import zlib

APPLICATION = "com.apple.product-type.application"
SDK_OF_PLATFORM = {"iOS": "iphoneos", "visionOS": "xros"}


class Interrupted(Exception):
    pass


def option(args, name):
    if name in args:
        i = args.index(name)
        if i + 1 < len(args):
            return args[i + 1]
    return None


def scheme_setup(ctx, scheme):
    return ctx.scenario.get("schemes", {}).get(scheme, {})


def derived_data(ctx):
    if "derivedData" in ctx.scenario:
        return ctx.expand(ctx.scenario["derivedData"])
    scenario = os.environ.get("LARKSPIRE_TOOLCHAIN_SCENARIO")
    if scenario:
        return os.path.join(os.path.dirname(os.path.abspath(scenario)), "DerivedData")
    return os.path.join(os.environ.get("TMPDIR", "/tmp"), "larkspire-standin-DerivedData-%d" % os.getuid())


def platform_of(destination):
    """The platform a -destination names: generic/platform=X, or a device id (iOS unless told)."""
    for part in (destination or "").split(","):
        key, _, value = part.partition("=")
        if key.strip() in ("generic/platform", "platform"):
            return value.strip()
    return "iOS"


def project_name(args):
    bundle = option(args, "-project") or option(args, "-workspace") or "App.xcodeproj"
    return os.path.splitext(os.path.basename(bundle.rstrip("/")))[0]


def targets(ctx, scheme):
    setup = scheme_setup(ctx, scheme)
    return setup.get("targets", [{"name": scheme}])


def settings_of(ctx, target, args, platform):
    configuration = option(args, "-configuration") or "Debug"
    sdk = SDK_OF_PLATFORM.get(platform, "iphoneos")
    project = project_name(args)
    product = target.get("productName", target["name"])
    wrapper = target.get("wrapperExtension", "app")
    build_dir = target.get("targetBuildDir") or os.path.join(
        derived_data(ctx), project, "Build", "Products", "%s-%s" % (configuration, sdk))
    settings = {
        "CONFIGURATION": configuration,
        "PLATFORM_NAME": sdk,
        "PRODUCT_BUNDLE_IDENTIFIER": target.get("bundleID", "com.example." + product),
        "PRODUCT_NAME": product,
        "PRODUCT_TYPE": target.get("productType", APPLICATION),
        "PROJECT_NAME": project,
        "SDKROOT": sdk,
        "TARGET_NAME": target["name"],
        "TARGET_BUILD_DIR": ctx.expand(build_dir),
        "WRAPPER_EXTENSION": wrapper,
        "FULL_PRODUCT_NAME": product + ("." + wrapper if wrapper else ""),
    }
    for key, value in target.get("settings", {}).items():
        if value is None:
            settings.pop(key, None)
        else:
            settings[key] = value
    return settings


def unsupported_destination(ctx, scheme, platform):
    return platform not in scheme_setup(ctx, scheme).get("platforms", ["iOS"])


def missing_bundle(ctx):
    """The -project or -workspace of the invocation when it does not exist (its folder is gone)."""
    for kind in ("-project", "-workspace"):
        bundle = option(ctx.args, kind)
        if bundle is not None and not os.path.exists(bundle):
            return bundle
    return None


def missing_bundle_error(ctx, bundle):
    """What xcodebuild says, and its status, for a project or workspace that does not exist."""
    ctx.emit("stderr", ("xcodebuild: error: '%s' does not exist.\n" % bundle).encode("utf-8"))
    return 66


def destination_error(ctx, platform):
    lines = [
        "xcodebuild: error: Unable to find a destination matching the provided destination specifier:",
        "\t\t{ generic:1, platform:%s }" % platform,
        "",
        "\tIneligible destinations for the \"%s\" scheme:" % (option(ctx.args, "-scheme") or ""),
        "\t\t{ platform:%s, error:%s is not installed. }" % (platform, platform),
    ]
    ctx.emit("stderr", "".join(line + "\n" for line in lines).encode("utf-8"))
    return 70


# --- -showBuildSettings ----------------------------------------------------------------------------


def show_build_settings(ctx):
    args = ctx.args
    scheme = option(args, "-scheme") or ""
    platform = platform_of(option(args, "-destination"))
    setup = scheme_setup(ctx, scheme)
    bundle = missing_bundle(ctx)
    if bundle is not None:
        return missing_bundle_error(ctx, bundle)
    failure = setup.get("settingsError")
    if failure is not None:
        for line in failure.get("stdout", []):
            ctx.emit("stdout", (line + "\n").encode("utf-8"))
        for line in failure.get("stderr", []):
            ctx.emit("stderr", (line + "\n").encode("utf-8"))
        return failure.get("exit", 65)
    if unsupported_destination(ctx, scheme, platform):
        return destination_error(ctx, platform)
    entries = [{"action": "build", "buildSettings": settings_of(ctx, t, args, platform), "target": t["name"]}
               for t in targets(ctx, scheme)]
    for entry, target in zip(entries, targets(ctx, scheme)):
        if "entry" in target:  # a raw entry, for malformed documents
            entry.clear()
            entry.update(target["entry"])
    for line in setup.get("settingsPreamble", []):
        ctx.emit("stdout", (line + "\n").encode("utf-8"))
    if "-json" in args:
        ctx.emit("stdout", (json.dumps(entries, indent=2, sort_keys=True) + "\n").encode("utf-8"))
    else:
        for entry in entries:
            ctx.emit("stdout", ("Build settings for action build and target %s:\n" % entry.get("target", "")).encode())
            for key, value in sorted(entry.get("buildSettings", {}).items()):
                ctx.emit("stdout", ("    %s = %s\n" % (key, value)).encode("utf-8"))
            ctx.emit("stdout", b"\n")
    return 0


# --- build ------------------------------------------------------------------------------------------


def default_log(ctx, scheme, app_settings):
    project = project_name(ctx.args)
    products = app_settings["TARGET_BUILD_DIR"] if app_settings else "/tmp"
    product = app_settings["FULL_PRODUCT_NAME"] if app_settings else scheme + ".app"
    source = "/Users/dev/Projects/%s/%s" % (project, scheme)
    target = " (in target '%s' from project '%s')" % (scheme, project)
    lines = [
        "Command line invocation:",
        "    %s/usr/bin/xcodebuild %s" % (ctx.developer_dir, " ".join(ctx.args)),
        "",
        "Prepare packages",
        "",
        "ComputeTargetDependencyGraph",
        "note: Building targets in dependency order",
        "note: Target dependency graph (1 target)",
        "    Target '%s' in project '%s' (no dependencies)" % (scheme, project),
        "",
        "GatherProvisioningInputs",
        "",
        "CreateBuildDescription",
        "",
    ]
    for name in ("ContentView.swift", "Model.swift", "%sApp.swift" % scheme):
        lines += ["SwiftCompile normal arm64 %s/%s%s" % (source, name, target),
                  "    cd /Users/dev/Projects/%s" % project, ""]
    lines += [
        "Ld %s/%s/%s normal%s" % (products, product, scheme, target),
        "",
        "CodeSign %s/%s%s" % (products, product, target),
        "    Signing Identity:     \"Apple Development: Dev (ABCDE12345)\"",
        "",
        "** BUILD SUCCEEDED **",
        "",
    ]
    return lines


def png(size, rgb):
    """A solid square PNG of the given size."""
    row = b"\x00" + bytes(rgb) * size
    raw = zlib.compress(row * size, 9)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def write_app(ctx, settings, app_spec):
    import base64
    import plistlib

    app = os.path.join(settings["TARGET_BUILD_DIR"], settings["FULL_PRODUCT_NAME"])
    os.makedirs(app, exist_ok=True)
    product = settings["PRODUCT_NAME"]
    info = {
        "CFBundleIdentifier": settings["PRODUCT_BUNDLE_IDENTIFIER"],
        "CFBundleName": product,
        "CFBundleExecutable": product,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": "1.0",
        "CFBundleVersion": "1",
        "CFBundleIcons": {"CFBundlePrimaryIcon": {"CFBundleIconFiles": ["AppIcon60x60"], "CFBundleIconName": "AppIcon"}},
        "MinimumOSVersion": "17.0",
        "UIDeviceFamily": [1, 2],
    }
    for key, value in app_spec.get("infoPlist", {}).items():
        if value is None:
            info.pop(key, None)
        else:
            info[key] = value
    path = os.path.join(app, "Info.plist")
    if "infoPlistBase64" in app_spec:
        data = base64.b64decode(app_spec["infoPlistBase64"])
    else:
        fmt = plistlib.FMT_XML if app_spec.get("infoPlistFormat") == "xml" else plistlib.FMT_BINARY
        data = plistlib.dumps(info, fmt=fmt)
    with open(path, "wb") as f:
        f.write(data)
    with open(os.path.join(app, product), "wb") as f:
        f.write(b"\xcf\xfa\xed\xfe" + b"\x00" * 60)
    os.chmod(os.path.join(app, product), 0o755)
    if app_spec.get("icon", True):
        with open(os.path.join(app, "AppIcon60x60@2x.png"), "wb") as f:
            f.write(png(120, (32, 96, 200)))
        with open(os.path.join(app, "AppIcon76x76@2x~ipad.png"), "wb") as f:
            f.write(png(152, (32, 96, 200)))


def write_result_bundle(path, build):
    if not path:
        return
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "Info.plist"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                "<key>version</key><dict><key>major</key><integer>3</integer>"
                "<key>minor</key><integer>53</integer></dict></dict></plist>\n")
    if "buildResults" in build:
        with open(os.path.join(path, "build-results.json"), "w", encoding="utf-8") as f:
            json.dump(build["buildResults"], f, indent=2)


def build(ctx):
    args = ctx.args
    scheme = option(args, "-scheme") or ""
    platform = platform_of(option(args, "-destination"))
    setup = scheme_setup(ctx, scheme)
    build_setup = setup.get("build", {})

    interrupted = []
    if build_setup.get("ignoreInterrupt"):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    else:
        def on_interrupt(signum, frame):
            if not interrupted:
                interrupted.append(True)
                raise Interrupted()

        signal.signal(signal.SIGINT, on_interrupt)

    bundle = missing_bundle(ctx)
    if bundle is not None:
        return missing_bundle_error(ctx, bundle)
    if unsupported_destination(ctx, scheme, platform):
        return destination_error(ctx, platform)

    all_settings = [settings_of(ctx, t, args, platform) for t in targets(ctx, scheme)]
    app_settings = next((s for s in all_settings if s.get("WRAPPER_EXTENSION") == "app"
                         and s.get("PRODUCT_TYPE") == APPLICATION), None)
    if "outputFile" in build_setup:
        with open(ctx.expand(build_setup["outputFile"]), encoding="utf-8") as f:
            lines = f.read().splitlines()
    elif "output" in build_setup:
        lines = [ctx.expand(line) for line in build_setup["output"]]
    else:
        lines = default_log(ctx, scheme, app_settings)
    failed = any(line.startswith("** BUILD FAILED **") for line in lines)
    status = build_setup.get("exit", 65 if failed else 0)
    delay = build_setup.get("lineDelay", 0)

    write_result_bundle(option(args, "-resultBundlePath"), build_setup)
    try:
        for line in lines:
            if delay:
                time.sleep(delay)
            ctx.emit("stdout", (line + "\n").encode("utf-8"))
        if build_setup.get("hang"):
            while True:
                time.sleep(3600)
    except Interrupted:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        after = build_setup.get("interruptOutput", ["", "** BUILD INTERRUPTED **", ""])
        after_delay = build_setup.get("interruptLineDelay", 0)
        for line in after:
            if after_delay:
                time.sleep(after_delay)
            ctx.emit("stdout", (ctx.expand(line) + "\n").encode("utf-8"))
        return build_setup.get("interruptExit", 65)

    if status == 0 and app_settings is not None and build_setup.get("writeApp", True):
        write_app(ctx, app_settings, build_setup.get("app", {}))
    return status


def run(ctx, emit, fail):
    """Entry point from standin.py's xcodebuild(ctx), for builds and build settings."""
    ctx.emit = emit
    if "-showBuildSettings" in ctx.args:
        return show_build_settings(ctx)
    if ctx.args and ctx.args[-1] == "build":
        return build(ctx)
    return fail("xcodebuild: error: the stand-in has no behaviour for: " + " ".join(ctx.args), 64)
