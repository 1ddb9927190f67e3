// larkspire-sign: signs a Larkspire.app bundle for the updater.
//   larkspire-sign --key private-key.pem [--identifier BUNDLE-ID] Larkspire.app
// Writes <bundle>/Contents/CodeSignature: every folder, file and link of the bundle with its
// mode and SHA-256, and the bundle ID (by default the bundle's own CFBundleIdentifier), signed
// with the Ed25519 key in the PEM file (as `openssl genpkey -algorithm ed25519` writes it).
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "BuildConfig.hpp"
#include "LarkspireServer/Host/Bundle.hpp"
#include "LarkspireServer/Update/CodeSignature.hpp"
#include "TidewellKit/Support/CommandLine.hpp"

namespace {

const tw::ProgramInfo program{
    .name = "larkspire-sign",
    .usage =
        "usage: larkspire-sign --key private-key.pem [--identifier BUNDLE-ID] Larkspire.app\n"
        "Writes Larkspire.app/Contents/CodeSignature: every folder, file and link of the bundle with\n"
        "its mode and SHA-256, and the bundle ID (its CFBundleIdentifier unless given), signed with\n"
        "the Ed25519 key of the PEM file.\n"
        "  --help       this text\n"
        "  --version    the version\n",
    .version = std::string(build_config::shortVersion),
};

// Loads the signing key for main. On failure it returns nothing and puts a complete message in
// error; on success error is left as it was.
std::optional<tw::crypto::Ed25519PrivateKey> readKey(const std::string& file, std::string& error) {
  FILE* in = std::fopen(file.c_str(), "r");
  if (!in) {
    // errno is saved before the message is put together, because the string allocations may change
    // it.
    int e = errno;
    error = "cannot read " + file + ": " + std::strerror(e);
    return std::nullopt;
  }
  // With no password callback given, OpenSSL falls back to its own, which asks for the passphrase
  // on the terminal if the PEM is encrypted.
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  // The PEM reader accepts other key types too, such as RSA, so key may be non-null here and still
  // has to be freed.
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    if (key) EVP_PKEY_free(key);
    error = file + " holds no Ed25519 private key";
    return std::nullopt;
  }
  tw::crypto::RawKey seed{};
  // Goes in as the room in seed and comes back as the number of bytes written; a raw Ed25519
  // private key is a 32-byte seed.
  size_t length = seed.size();
  bool ok = EVP_PKEY_get_raw_private_key(key, seed.data(), &length) == 1 && length == seed.size();
  // The seed has been copied out by now, so freeing before the check on ok covers both outcomes
  // with one call.
  EVP_PKEY_free(key);
  if (!ok) {
    error = file + " holds no Ed25519 private key";
    return std::nullopt;
  }
  return tw::crypto::Ed25519PrivateKey(seed);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = tw::handleStandardOptions(program, argc, argv)) return *status;
  std::optional<std::string> keyFile, identifier, bundle;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option takes the next argument as its value, even one that starts with a dash, and a
    // repeated option overwrites the earlier value. As the last argument, "--key" has no value,
    // fails this test and ends in the usage error below.
    if ((arg == "--key" || arg == "--identifier") && i + 1 < argc) {
      (arg == "--key" ? keyFile : identifier) = argv[++i];
    } else if (!arg.starts_with("-") && !bundle) {
      // Only the first plain argument becomes the bundle; a second one is reported as unexpected.
      bundle = arg;
    } else {
      return tw::usageError(program, "unexpected argument " + arg);
    }
  }
  if (!keyFile) return tw::usageError(program, "no --key given");
  if (!bundle) return tw::usageError(program, "no bundle given");

  std::string error;
  auto key = readKey(*keyFile, error);
  if (!key) {
    std::fprintf(stderr, "larkspire-sign: %s\n", error.c_str());
    return 1;
  }
  // A given --identifier is used as it stands, and the bundle is then not opened here at all.
  if (!identifier) {
    auto opened = lark::Bundle::open(*bundle);
    // A bundle that cannot be opened leaves identifier empty, so it ends in the same message as
    // one without an identifier.
    if (opened) identifier = opened->bundleIdentifier();
    if (!identifier) {
      std::fprintf(stderr, "larkspire-sign: %s has no Contents/Info.plist with a CFBundleIdentifier\n",
                   bundle->c_str());
      return 1;
    }
  }
  try {
    // Failures arrive as exceptions, so the "signed" line below is printed only after sign has
    // returned normally.
    lark::CodeSignature::sign(*bundle, *identifier, *key);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspire-sign: %s\n", e.what());
    return 1;
  }
  std::printf("signed %s for %s\n", bundle->c_str(), identifier->c_str());
  return 0;
}
