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
#include "LarkspireServer/Update/Bundle.hpp"
#include "LarkspireServer/Update/CodeSignature.hpp"

namespace {

constexpr const char* usage =
    "usage: larkspire-sign --key private-key.pem [--identifier BUNDLE-ID] Larkspire.app\n"
    "       larkspire-sign --help | --version\n";

std::optional<tw::crypto::Ed25519PrivateKey> readKey(const std::string& file, std::string& error) {
  FILE* in = std::fopen(file.c_str(), "r");
  if (!in) {
    error = "cannot read " + file + ": " + std::strerror(errno);
    return std::nullopt;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    if (key) EVP_PKEY_free(key);
    error = file + " holds no Ed25519 private key";
    return std::nullopt;
  }
  tw::crypto::RawKey seed{};
  size_t length = seed.size();
  bool ok = EVP_PKEY_get_raw_private_key(key, seed.data(), &length) == 1 && length == seed.size();
  EVP_PKEY_free(key);
  if (!ok) {
    error = file + " holds no Ed25519 private key";
    return std::nullopt;
  }
  return tw::crypto::Ed25519PrivateKey(seed);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> keyFile, identifier, bundle;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("larkspire-sign %s (%s)\n", std::string(build_config::shortVersion).c_str(),
                  std::string(build_config::buildNumber).c_str());
      return 0;
    }
    if ((arg == "--key" || arg == "--identifier") && i + 1 < argc) {
      (arg == "--key" ? keyFile : identifier) = argv[++i];
    } else if (!arg.starts_with("-") && !bundle) {
      bundle = arg;
    } else {
      std::fprintf(stderr, "larkspire-sign: unexpected argument %s\n%s", arg.c_str(), usage);
      return 2;
    }
  }
  if (!keyFile || !bundle) {
    std::fputs(usage, stderr);
    return 2;
  }

  std::string error;
  auto key = readKey(*keyFile, error);
  if (!key) {
    std::fprintf(stderr, "larkspire-sign: %s\n", error.c_str());
    return 1;
  }
  if (!identifier) {
    auto opened = lark::Bundle::open(*bundle);
    if (opened) identifier = opened->bundleIdentifier();
    if (!identifier) {
      std::fprintf(stderr, "larkspire-sign: %s has no Contents/Info.plist with a CFBundleIdentifier\n",
                   bundle->c_str());
      return 1;
    }
  }
  try {
    lark::CodeSignature::sign(*bundle, *identifier, *key);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "larkspire-sign: %s\n", e.what());
    return 1;
  }
  std::printf("signed %s for %s\n", bundle->c_str(), identifier->c_str());
  return 0;
}
