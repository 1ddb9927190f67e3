/*
 * Assembles a build log as a vector of lines. Small static functions each format one line form,
 * and run() strings them together in build order: packages, preparation, each target's tasks, then
 * errors and the closing status. Most tasks pass through one helper that adds the indented command
 * lines and a blank line. Chance enters only through a seeded number generator, which decides
 * where warnings fall and which target shows an error; the rest follows from the options. lines()
 * joins several runs to reach a wanted length.
 */
#pragma once
// Realistic xcodebuild output for the parser's tests and benchmark: the line forms that a
// build of an app with a few targets and Swift packages prints — package resolution, build
// preparation, compile, link, sign, script, asset-catalog and interface-file tasks with their
// indented command lines, warnings with source excerpts, errors with and without a location,
// and the closing build-status line. Deterministic for a given seed. Header only, so that the
// benchmark can use it without linking the test support library.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larktest {

class XcodebuildOutputGenerator {
 public:
  struct Options {
    std::uint64_t seed = 1;
    int targets = 3;
    // Must be above 0 when compilerErrors is, since an error picks its file modulo this number.
    int filesPerTarget = 40;
    int packages = 3;
    // Rolled only after a Swift file compiled on its own; batched and Objective-C files never
    // warn. 0 turns warnings off, 1000 puts one after each such file.
    int warningsPerThousand = 40;  // per compiled file
    // All of them are printed as long as there is at least one target; the app takes those that
    // the others left.
    int compilerErrors = 0;        // located errors near the end
    bool toolErrors = false;       // errors without a location (signing, linker)
    // Set independently of the error options: errors alone don't turn the closing line into a
    // failure.
    bool fails = false;            // ends in "** BUILD FAILED **"
  };

  XcodebuildOutputGenerator() : XcodebuildOutputGenerator(Options()) {}
  // The added 1 keeps seed 0 from giving a zero state, from which xorshift would return nothing
  // but zeros.
  explicit XcodebuildOutputGenerator(Options options) : o_(options), rng_(options.seed * 0x9E3779B97F4A7C15ULL + 1) {}

  // ---- single lines ----
  static std::string derived() {
    // The intermediate, product, module cache and index paths all start here, so a change moves
    // them together.
    return "/Users/dev/Library/Developer/Xcode/DerivedData/App-bqhxhbxdtwmzpzfnkqdxvxqvlbkz";
  }
  static std::string intermediates(const std::string& target) {
    return derived() + "/Build/Intermediates.noindex/App.build/Debug-iphoneos/" + target + ".build";
  }
  static std::string products() { return derived() + "/Build/Products/Debug-iphoneos"; }
  static std::string source(const std::string& target, const std::string& file) {
    return "/Users/dev/Projects/App/" + target + "/Sources/" + file;
  }
  // Starts with a blank, so callers append it directly to a line.
  static std::string inTarget(const std::string& target) { return " (in target '" + target + "' from project 'App')"; }
  static std::string swiftCompile(const std::string& target, const std::string& file, const char* arch = "arm64") {
    return std::string("SwiftCompile normal ") + arch + " " + source(target, file) + inTarget(target);
  }
  // The description "Compiling A, B" has its blanks escaped, so it stays one word when the line is
  // split at unescaped blanks. The two full paths follow it as separate words.
  static std::string swiftCompileBatch(const std::string& target, const std::string& a, const std::string& b) {
    return "SwiftCompile normal arm64 Compiling\\ " + a + ",\\ " + b + " " + source(target, a) + " " +
           source(target, b) + inTarget(target);
  }
  static std::string compileC(const std::string& target, const std::string& file) {
    // Cuts the extension to name the object file: Settings16.m compiles to Settings16.o. A name
    // without a dot is kept whole.
    auto stem = file.substr(0, file.rfind('.'));
    return "CompileC " + intermediates(target) + "/Objects-normal/arm64/" + stem + ".o " + source(target, file) +
           " normal arm64 objective-c com.apple.compilers.llvm.clang.1_0.compiler" + inTarget(target);
  }
  static std::string link(const std::string& target) {
    return "Ld " + products() + "/" + target + ".app/" + target + " normal" + inTarget(target);
  }
  static std::string codeSign(const std::string& target) {
    return "CodeSign " + products() + "/" + target + ".app" + inTarget(target);
  }
  static std::string script(const std::string& target, const std::string& name) {
    std::string escaped;
    for (char c : name) {
      if (c == ' ') escaped += '\\';
      escaped += c;
    }
    return "PhaseScriptExecution " + escaped + " " + intermediates(target) + "/Script-8D1A2B3C4D5E6F7081920A1B.sh" +
           inTarget(target);
  }
  static std::string assetCatalog(const std::string& target) {
    return "CompileAssetCatalog " + products() + "/" + target + ".app /Users/dev/Projects/App/" + target +
           "/Assets.xcassets" + inTarget(target);
  }
  static std::string storyboard(const std::string& target) {
    return "CompileStoryboard /Users/dev/Projects/App/" + target + "/Base.lproj/LaunchScreen.storyboard" +
           inTarget(target);
  }
  static std::string infoPlist(const std::string& target) {
    return "ProcessInfoPlistFile " + products() + "/" + target + ".app/Info.plist /Users/dev/Projects/App/" + target +
           "/Info.plist" + inTarget(target);
  }
  static std::string emitModule(const std::string& target) {
    return "SwiftEmitModule normal arm64 Emitting\\ module\\ for\\ " + target + inTarget(target);
  }
  // The shared form of tasks whose first line names just the product bundle and the target.
  static std::string quiet(const std::string& task, const std::string& target) {
    return task + " " + products() + "/" + target + ".app" + inTarget(target);
  }
  static std::string warning(const std::string& target, const std::string& file, int line, int column) {
    return source(target, file) + ":" + std::to_string(line) + ":" + std::to_string(column) +
           ": warning: variable 'value' was never mutated; consider changing to 'let' constant";
  }
  static std::string error(const std::string& target, const std::string& file, int line, int column,
                           const std::string& message) {
    return source(target, file) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": error: " + message;
  }
  static std::vector<std::string> packageResolution(int packages) {
    std::vector<std::string> out{"Resolve Package Graph", ""};
    // All packages are fetched, cloned and checked out before the resolved list begins. Both parts
    // derive the version from the index, so they agree: package 2 is checked out as 1.2.0 and
    // listed at 1.2.0.
    for (int i = 0; i < packages; ++i) {
      auto url = "https://github.com/example/swift-package-" + std::to_string(i) + ".git";
      out.push_back("Fetching from " + url);
      out.push_back("Cloning local copy of package 'swift-package-" + std::to_string(i) + "'");
      out.push_back("Checking out 1." + std::to_string(i) + ".0 of package 'swift-package-" + std::to_string(i) + "'");
    }
    out.push_back("");
    out.push_back("Resolved source packages:");
    for (int i = 0; i < packages; ++i)
      out.push_back("  swift-package-" + std::to_string(i) + ": https://github.com/example/swift-package-" +
                    std::to_string(i) + ".git @ 1." + std::to_string(i) + ".0");
    out.push_back("");
    return out;
  }

  // ---- a whole run ----
  std::vector<std::string> run() {
    // The generator state carries on from call to call, so a second run() on the same object draws
    // new numbers. To repeat a log, make a new object with the same options.
    std::vector<std::string> out;
    out.push_back("Command line invocation:");
    out.push_back(
        "    /Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild -project /Users/dev/Projects/App/"
        "App.xcodeproj -scheme App -configuration Debug -destination id=00008110-001A2B3C4D5E801E "
        "-allowProvisioningUpdates -hideShellScriptEnvironment -resultBundlePath /tmp/build.xcresult build");
    out.push_back("");
    out.push_back("User defaults from command line:");
    out.push_back("    IDEPackageSupportUseBuiltinSCM = YES");
    out.push_back("");
    // Skipped for 0 packages, because packageResolution would still return its headings.
    if (o_.packages > 0)
      for (auto& l : packageResolution(o_.packages)) out.push_back(std::move(l));
    // The empty strings are the blank lines between steps. None follows the last entry, since the
    // note about the dependency graph belongs right below it.
    for (auto l : {"ComputePackagePrebuildTargetDependencyGraph", "", "Prepare packages", "", "CreateBuildRequest", "",
                   "SendProjectDescription", "", "CreateBuildOperation", "", "ComputeTargetDependencyGraph",
                   "note: Building targets in dependency order"})
      out.emplace_back(l);
    out.push_back("note: Target dependency graph (" + std::to_string(o_.targets) + " targets)");
    // Listed from the app downwards, the reverse of the order in which the targets are built
    // below.
    for (int t = 0; t < o_.targets; ++t) out.push_back("    Target '" + targetName(t) + "' in project 'App'");
    out.push_back("");
    out.push_back("GatherProvisioningInputs");
    out.push_back("");
    out.push_back("CreateBuildDescription");
    out.push_back("");
    out.push_back("Build description signature: 6c2c1b0c3e9e4b6ab8f5a4d5e3b2c1d0");
    out.push_back("Build description path: " + derived() + "/Build/Intermediates.noindex/XCBuildData/6c2c.xcbuilddata");
    out.push_back("");

    // Counted down across the targets in a copy, so the options stay as given for another run().
    int errorsLeft = o_.compilerErrors;
    // Counts down so that the app, target 0, is built after the targets it is taken to depend on.
    // With 3 targets the order is AppUI, AppCore, App.
    for (int t = o_.targets - 1; t >= 0; --t) {
      auto target = targetName(t);
      bool app = t == 0;
      task(out, quiet("CreateBuildDirectory", target), "builtin-create-build-directory " + products());
      task(out, quiet("MkDir", target), "/bin/mkdir -p " + products() + "/" + target + ".app");
      task(out, "WriteAuxiliaryFile " + intermediates(target) + "/" + target + ".SwiftFileList" + inTarget(target),
           "write-file " + intermediates(target) + "/" + target + ".SwiftFileList");
      task(out, "SwiftDriver " + target + " normal arm64 com.apple.xcode.tools.swift.compiler" + inTarget(target),
           "builtin-SwiftDriver -- " + swiftcArguments(target));
      // The script phase, like the resources and signing further down, belongs to the app alone.
      if (app) task(out, script(target, "Run SwiftLint"), "/bin/sh -c " + intermediates(target) + "/Script-8D1A.sh");
      task(out, emitModule(target), frontend(target, "emit-module"));
      // The index alone decides how a file is compiled. With 40 files, 16 and 33 are Objective-C,
      // the pairs 8-9, 17-18, 26-27 and 35-36 are batches, and the other 30 compile singly.
      for (int f = 0; f < o_.filesPerTarget; ++f) {
        auto file = fileName(t, f);
        // Tested before the batch rule, so an index that fits both, such as 152, becomes
        // Objective-C.
        if (f % 17 == 16) {
          // Drops the five letters of "swift" but keeps the dot: Settings16.swift becomes
          // Settings16.m. This relies on the extension that fileName gives.
          task(out, compileC(target, file.substr(0, file.size() - 5) + "m"), clangArguments(target));
          continue;
        }
        // A batch needs a following file. With 9 files, index 8 has none and is compiled singly.
        if (f % 9 == 8 && f + 1 < o_.filesPerTarget) {
          task(out, swiftCompileBatch(target, file, fileName(t, f + 1)), frontend(target, "c"));
          // The partner is already compiled in this batch; step over it so that it doesn't appear
          // twice.
          ++f;
          continue;
        }
        task(out, swiftCompile(target, file), frontend(target, "c"));
        // One number is drawn for each single compile and a second only for a warning. An added or
        // removed draw shifts all later ones, and with them the log that a seed gives.
        if (static_cast<int>(next() % 1000) < o_.warningsPerThousand) {
          // Gives a line from 10 to 409.
          int line = 10 + static_cast<int>(next() % 400);
          // Column 13 is where "value" starts in the excerpt below, after eight blanks and "var ",
          // and where the caret stands. Change the three together.
          out.push_back(warning(target, file, line, 13));
          out.push_back("        var value = compute()");
          out.push_back("        ~~~ ^");
          out.push_back("        let");
          out.push_back("");
        }
      }
      if (app) {
        task(out, assetCatalog(target),
             "/Applications/Xcode.app/Contents/Developer/usr/bin/actool --output-format "
             "human-readable-text --notices --warnings --compile " +
                 products());
        task(out, storyboard(target), "/Applications/Xcode.app/Contents/Developer/usr/bin/ibtool --errors --warnings");
        // Has no command lines beneath it, so it is written without task().
        out.push_back("LinkStoryboards" + inTarget(target));
        out.push_back("");
        task(out, infoPlist(target),
             "builtin-infoPlistUtility /Users/dev/Projects/App/App/Info.plist -producttype "
             "com.apple.product-type.application -genpkginfo " +
                 products() + "/App.app/PkgInfo");
      }
      // A target other than the app goes on printing errors while the draws are even, so it may
      // print none or several. The app draws nothing and prints all that are left, so none is
      // lost. The order of the tests matters: once no errors are left, no number is drawn.
      while (errorsLeft > 0 && (t == 0 || next() % 2 == 0)) {
        out.push_back(error(target, fileName(t, errorsLeft % o_.filesPerTarget), 20 + errorsLeft, 9,
                            "cannot find 'undefinedThing" + std::to_string(errorsLeft) + "' in scope"));
        out.push_back("        let x = undefinedThing");
        out.push_back("                ^~~~~~~~~~~~~~");
        --errorsLeft;
      }
      task(out, link(target),
           "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/"
           "clang -Xlinker -reproducible -target arm64-apple-ios17.0 -isysroot /Applications/Xcode.app/"
           "Contents/Developer/Platforms/iPhoneOS.platform/Developer/SDKs/iPhoneOS17.2.sdk -Os -L" +
               products() + " -F" + products() + " -filelist " + intermediates(target) + "/Objects-normal/arm64/" +
               target + ".LinkFileList -o " + products() + "/" + target);
      if (app) {
        task(out, quiet("ExtractAppIntentsMetadata", target),
             "/Applications/Xcode.app/Contents/Developer/"
             "Toolchains/XcodeDefault.xctoolchain/usr/bin/appintentsmetadataprocessor");
        task(out, quiet("CopySwiftLibs", target), "builtin-swiftStdLibTool --copy --verbose --sign -");
        task(out, quiet("Touch", target), "/usr/bin/touch -c " + products() + "/App.app");
        task(out, quiet("RegisterExecutionPolicyException", target),
             "builtin-RegisterExecutionPolicyException " + products() + "/App.app");
        task(out, quiet("Validate", target), "builtin-validationUtility " + products() + "/App.app");
        // Written out by hand because the signing identity and profile stand between the "cd" line
        // and the command, where task() has no place for them.
        out.push_back(codeSign(target));
        out.push_back("    cd /Users/dev/Projects/App");
        out.push_back("    Signing Identity:     \"Apple Development: Dev Example (ABCDE12345)\"");
        out.push_back("    Provisioning Profile: \"iOS Team Provisioning Profile: com.example.App\"");
        out.push_back("                          (6f1c2d3e-4a5b-6c7d-8e9f-0a1b2c3d4e5f)");
        // Four blanks, not an empty line: the block goes on with the codesign command and ends
        // only at the empty line after it.
        out.push_back("    ");
        out.push_back("    /usr/bin/codesign --force --sign 0123456789ABCDEF0123456789ABCDEF01234567 --entitlements " +
                      intermediates(target) + "/App.app.xcent --timestamp=none --generate-entitlement-der " +
                      products() + "/App.app");
        out.push_back("");
      }
    }
    // These lines carry no file path, and they come after all targets, so they don't sit inside
    // any task's block.
    if (o_.toolErrors) {
      out.push_back(
          "error: Signing for \"App\" requires a development team. Select a development team in the "
          "Signing & Capabilities editor. (in target 'App' from project 'App')");
      out.push_back("ld: warning: directory not found for option '-F/Users/dev/Frameworks'");
      out.push_back("clang: error: linker command failed with exit code 1 (use -v to see invocation)");
    }
    if (o_.fails) {
      out.push_back("");
      out.push_back("The following build commands failed:");
      // The summary is fixed: it names Model1.swift of the app and one failure, whatever errors
      // were printed above.
      out.push_back("\tSwiftCompile normal arm64 " + source("App", fileName(0, 1)) + inTarget("App"));
      out.push_back("(1 failure)");
      out.push_back("** BUILD FAILED **");
    } else {
      out.push_back("** BUILD SUCCEEDED **");
    }
    out.push_back("");
    return out;
  }

  // At least `count` lines: whole runs with fresh seeds, cut to `count`.
  static std::vector<std::string> lines(std::size_t count, std::uint64_t seed = 1) {
    // Returns exactly `count` lines, none for 0. The cut may fall anywhere, so the last run can
    // lack its closing status.
    std::vector<std::string> out;
    out.reserve(count);
    Options o;
    // Each run takes the next seed, so a call that starts at seed 2 begins with what a call from
    // seed 1 has as its second run.
    for (o.seed = seed; out.size() < count; ++o.seed) {
      // The seed also picks the kind of run. Seed 1 has one compiler error, seed 2 has two, seed 3
      // succeeds, and seed 4 has one compiler error plus the tool errors.
      o.compilerErrors = static_cast<int>(o.seed % 3);
      o.toolErrors = o.seed % 4 == 0;
      // Keeps the closing status in step with the errors that were asked for.
      o.fails = o.compilerErrors > 0 || o.toolErrors;
      // run() returns its own vector, which lives as long as the loop, so its lines can be moved
      // out although the generator is already gone.
      for (auto& l : XcodebuildOutputGenerator(o).run()) {
        if (out.size() == count) break;
        out.push_back(std::move(l));
      }
    }
    return out;
  }

 private:
  // Advances the state and returns the next number. The arithmetic is unsigned 64-bit and wraps,
  // so a seed gives the same sequence on each platform. A nonzero state never turns into zero.
  std::uint64_t next() {
    // xorshift64*
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    // The product is only the result; the state itself stays unmultiplied.
    return rng_ * 0x2545F4914F6CDD1DULL;
  }

  // Target 0 must stay "App", because paths such as App.app and the signing error are spelled out
  // with that name. From 6 on the names are made up: Module6, Module7.
  static std::string targetName(int t) {
    static const char* names[] = {"App", "AppCore", "AppUI", "Networking", "Storage", "Analytics"};
    return t < 6 ? names[t] : "Module" + std::to_string(t);
  }
  static std::string fileName(int t, int f) {
    static const char* stems[] = {"ContentView", "Model",     "Store",   "Session",  "Settings", "Router",
                                  "Cache",       "Formatter", "Request", "Response", "Theme",    "Avatar"};
    // The file index in the name keeps names distinct within a target, though the stems repeat
    // after 12. Adding the target index makes neighbouring targets start with different stems:
    // file 2 of target 1 is Session2.swift. The 12 must match the length of the list.
    return std::string(stems[(f + t) % 12]) + std::to_string(f) + ".swift";
  }

  // The block for one task: its heading, the "cd" line and the command, both indented by four
  // blanks, and an empty line that closes it.
  static void task(std::vector<std::string>& out, std::string line, std::string command) {
    out.push_back(std::move(line));
    out.push_back("    cd /Users/dev/Projects/App");
    out.push_back("    " + std::move(command));
    out.push_back("");
  }

  // Depends on the target alone and draws no numbers, like the two argument builders below.
  static std::string swiftcArguments(const std::string& target) {
    return "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/swiftc -module-name " +
           target + " -Onone -enforce-exclusivity=checked @" + intermediates(target) + "/Objects-normal/arm64/" +
           target +
           ".SwiftFileList -DDEBUG -enable-bare-slash-regex "
           "-enable-experimental-feature DebugDescriptionMacro -sdk /Applications/Xcode.app/Contents/Developer/"
           "Platforms/iPhoneOS.platform/Developer/SDKs/iPhoneOS17.2.sdk -target arm64-apple-ios17.0 -g "
           "-module-cache-path " +
           derived() +
           "/ModuleCache.noindex -Xfrontend -serialize-debugging-options "
           "-enable-testing -index-store-path " +
           derived() + "/Index.noindex/DataStore -swift-version 5 -I " + products() + " -F " + products() +
           " -c -j14 -enable-batch-mode -incremental -output-file-map " + intermediates(target) +
           "/Objects-normal/arm64/" + target + "-OutputFileMap.json";
  }
  // `mode` is the option without its dash: "emit-module" for the module step, "c" for a compile.
  // The command names File.swift for each file, so only the task's heading tells which source is
  // meant.
  static std::string frontend(const std::string& target, const std::string& mode) {
    return "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/swift-frontend "
           "-frontend -" +
           mode + " -primary-file /Users/dev/Projects/App/" + target +
           "/Sources/File.swift "
           "-emit-dependencies-path " +
           intermediates(target) + "/Objects-normal/arm64/File.d -emit-const-values-path " + intermediates(target) +
           "/Objects-normal/arm64/File.swiftconstvalues -target arm64-apple-ios17.0 "
           "-Xllvm -aarch64-use-tbi -enable-objc-interop -sdk /Applications/Xcode.app/Contents/Developer/Platforms/"
           "iPhoneOS.platform/Developer/SDKs/iPhoneOS17.2.sdk -I " +
           products() + " -F " + products() + " -no-color-diagnostics -enable-testing -g -module-cache-path " +
           derived() +
           "/ModuleCache.noindex "
           "-swift-version 5 -enforce-exclusivity=checked -Onone -D DEBUG -module-name " +
           target + " -o " + intermediates(target) + "/Objects-normal/arm64/File.o -index-system-modules";
  }
  // The object is Legacy.o whichever file is compiled; as with Swift, the heading holds the real
  // name.
  static std::string clangArguments(const std::string& target) {
    return "/Applications/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/clang -x "
           "objective-c -ivfsstatcache " +
           derived() +
           "/SDKStatCaches.noindex/iphoneos17.2.sdkstatcache -fmessage-length=0 "
           "-fdiagnostics-show-note-include-stack -fmacro-backtrace-limit=0 -fno-color-diagnostics -std=gnu11 "
           "-fobjc-arc -fmodules -gmodules -fmodules-cache-path=" +
           derived() +
           "/ModuleCache.noindex -target "
           "arm64-apple-ios17.0 -O0 -DDEBUG=1 -isysroot /Applications/Xcode.app/Contents/Developer/Platforms/"
           "iPhoneOS.platform/Developer/SDKs/iPhoneOS17.2.sdk -I" +
           intermediates(target) + "/" + target + "-generated-files.hmap -c -o " + intermediates(target) +
           "/Objects-normal/arm64/Legacy.o";
  }

  Options o_;
  // Changed by each next(), which is why run() can't be const.
  std::uint64_t rng_;
};

}  // namespace larktest
