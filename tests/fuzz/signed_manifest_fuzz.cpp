// Fuzzes the whole check of a signed manifest, with a fixed test key: the input's first byte
// chooses whether the rest is a manifest that the target signs itself, or a signature (its
// length in the second byte) and then a manifest. Any bytes end in a serial and a verified
// manifest, exactly the bytes given, or in a refusal; and nothing is accepted that OpenSSL,
// asked on its own, does not find signed by the key.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "manifest/signed_manifest.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A key made for this target alone: it signs nothing else.
constexpr std::string_view PrivateKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIMw+zrBDYZWJgkeDNkK7QVn0haCVEFq/giNYEg68zIrR\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view PublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAWgoFeMr875PPnVoTr+m/aqdjJ2jtM+sWg0ma2QSuacA=\n"
    "-----END PUBLIC KEY-----\n";

// The run's folder, holding the public key.
struct KeyFolder : FuzzFolder {
    KeyFolder() { WriteFuzzFile(Path("key.pub"), PublicKey); }
};

const KeyFolder& Folder() {
    static const KeyFolder folder;
    return folder;
}

// OpenSSL's own answer, apart from the program's key code: is `signature` the key's over `bytes`?
bool SignedByTheKey(std::string_view bytes, std::string_view signature) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(PublicKey.data(), static_cast<int>(PublicKey.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool selfSigned = data[0] % 2 == 0;
    std::string_view manifest = input.substr(1);
    std::string signature;
    if (selfSigned) {
        ManifestKey key;
        RequireProperty(
            key.ReadPrivate(PrivateKey).empty() && key.Sign(manifest, signature).empty(),
            "the test key signs");
    } else {
        signature = input.substr(2, data[1]);
        manifest = input.substr(std::min<size_t>(2 + data[1], size));
    }
    const std::string path = Folder().Path("m");
    WriteFuzzFile(path, manifest);
    WriteFuzzFile(SignaturePath(path), signature);

    VerifiedManifest verified;
    const std::string error = ReadVerifiedManifest(
        path, {Folder().Path("key.pub"), Folder().Path("no-record"), Folder().Path("no-keys")},
        verified);
    if (!error.empty()) {
        RequireProperty(error.rfind("Error: ", 0) == 0 && error.find('\n') == error.size() - 1,
                        "a refusal is one error line");
        RequireProperty(!selfSigned || !SerialOfHeader(manifest),
                        "a manifest the key signed is refused only for its serial line");
        return 0;
    }
    RequireProperty(SignedByTheKey(manifest, signature), "only what the key signed is accepted");
    RequireProperty(verified.bytes == manifest, "the manifest verified is the bytes read");
    RequireProperty(SerialOfHeader(manifest) == verified.serial, "its serial is its header's");
    return 0;
}
