// Protection of secrets at rest, bound to this computer.
//
// The key is HMAC-SHA256 over the machine id, keyed with 32 random bytes kept in
// "machine.key" in the data folder (mode 0600). Both halves matter: the key file alone
// copied with config.json to a machine with another id opens nothing, and a fresh key file
// on the same machine opens nothing either. Sealed form:
//
//   version (1 byte) | nonce (12 bytes) | AES-256-GCM ciphertext | tag (16 bytes)
//
// The version byte is also authenticated, so it cannot be changed without detection.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/linux/protect.h"
#include "platform/platform.h"

namespace ferrovane::platform {

namespace {

constexpr unsigned char formatVersion = 1;
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
constexpr const char* keyFileName = "machine.key";
constexpr const char* defaultMachineIDPath = "/etc/machine-id";
// Separates this use of the key material from any other we might add later.
constexpr std::string_view keyLabel = "ferrovane protected data v1\n";

std::mutex machineIDPathMu;
std::string machineIDPath = defaultMachineIDPath;

std::string currentMachineIDPath() {
    std::lock_guard lock(machineIDPathMu);
    return machineIDPath;
}

// Key bytes wiped from memory when they go out of scope.
struct Key {
    std::array<unsigned char, keySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Error cryptoError(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text = "couldn't " + what + ": the encryption library failed";
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += " (" + std::string(buf) + ")";
    }
    return Error(text);
}


Result<std::string> readSmallFile(const std::string& path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("", errno));
    std::string data;
    char buf[512];
    while (data.size() <= limit) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return fail(Error::fromErrno("", err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// The machine id without its line break; empty when this system has none.
Result<std::string> machineID() {
    std::string path = currentMachineIDPath();
    auto id = readSmallFile(path, 4096);
    if (!id) {
        if (id.error().code() == ENOENT) return std::string();
        return fail(Error::wrapping("couldn't read the machine id " + path + ": " + id.error().text(), id.error(),
                                    ErrorKind::system));
    }
    while (!id->empty() && (id->back() == '\n' || id->back() == '\r' || id->back() == ' ')) id->pop_back();
    return *id;
}

// Writes fresh key material to a private temporary file and links it into place, so that a
// reader never sees a half-written key and two first uses at once agree on one key.
Error createKeyFile(const std::string& folder, const std::string& path) {
    if (Error e = makePrivateFolders(folder)) return e;
    Key material;
    if (RAND_bytes(material.bytes.data(), static_cast<int>(material.bytes.size())) != 1) {
        return cryptoError("make a machine key");
    }
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return Error::fromErrno("couldn't create the machine key in " + folder + ": ", errno);
    Error err;
    ssize_t n = write(fd, material.bytes.data(), material.bytes.size());
    if (n != static_cast<ssize_t>(material.bytes.size())) {
        err = Error::fromErrno("couldn't write the machine key " + path + ": ", n < 0 ? errno : ENOSPC);
    } else if (fsync(fd) != 0) {
        err = Error::fromErrno("couldn't write the machine key " + path + ": ", errno);
    }
    close(fd);
    if (!err && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        err = Error::fromErrno("couldn't create the machine key " + path + ": ", errno);
    }
    unlink(tmp.c_str());
    if (!err) {
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    return err;
}

// Reads the key material; `create` makes it on first use (protect), while unprotect never
// does: a new key could not open anything sealed before.
Error readKeyMaterial(bool create, Key& material) {
    std::string folder = dataDir();
    std::string path = folder + "/" + keyFileName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && create) {
        if (Error e = createKeyFile(folder, path)) return e;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) {
        if (errno == ENOENT) {
            return Error("the machine key " + path +
                             " is missing, so data protected on this computer can't be opened; sign in again",
                         ErrorKind::system, ENOENT);
        }
        return Error::fromErrno("couldn't open the machine key " + path + ": ", errno);
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(keySize);
    ssize_t n = ok ? read(fd, material.bytes.data(), material.bytes.size()) : -1;
    int err = errno;
    close(fd);
    if (!ok || n != static_cast<ssize_t>(keySize)) {
        if (n < 0 && ok) return Error::fromErrno("couldn't read the machine key " + path + ": ", err);
        return Error("the machine key " + path + " is damaged (it must hold exactly 32 bytes); delete it and sign in again");
    }
    return Error();
}

Error deriveKey(bool create, Key& key) {
    Key material;
    if (Error e = readKeyMaterial(create, material)) return e;
    auto id = machineID();
    if (!id) return id.error();
    std::string message(keyLabel);
    message += *id;
    size_t outLen = 0;
    unsigned char* out = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, material.bytes.data(),
                                   material.bytes.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size(), key.bytes.data(), key.bytes.size(), &outLen);
    if (out == nullptr || outLen != keySize) return cryptoError("derive the machine key");
    return Error();
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char versionByte[1] = {formatVersion};

}  // namespace

void setMachineIDPathForTest(const std::string& path) {
    std::lock_guard lock(machineIDPathMu);
    machineIDPath = path.empty() ? defaultMachineIDPath : path;
}

Result<std::string> protect(std::string_view plain) {
    if (plain.empty()) return std::string();
    if (plain.size() > static_cast<size_t>(INT32_MAX) - 64) return fail("couldn't protect the data: it is too big");
    Key key;
    if (Error e = deriveKey(true, key)) return fail(Error::wrap("couldn't protect the data: ", e));

    std::string out(1 + nonceSize + plain.size() + tagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = formatVersion;
    unsigned char* nonce = bytes + 1;
    unsigned char* cipherText = nonce + nonceSize;
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1) return fail(cryptoError("protect the data"));

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, versionByte, sizeof versionByte) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipherText, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipherText + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                            cipherText + plain.size()) != 1) {
        return fail(cryptoError("protect the data"));
    }
    return out;
}

Result<std::string> unprotect(std::string_view sealed) {
    if (sealed.empty()) return std::string();
    if (sealed.size() < 1 + nonceSize + tagSize || static_cast<unsigned char>(sealed[0]) != formatVersion ||
        sealed.size() > static_cast<size_t>(INT32_MAX)) {
        return fail("couldn't open the protected data: it is damaged or was not made by Ferrovane");
    }
    Key key;
    if (Error e = deriveKey(false, key)) return fail(Error::wrap("couldn't open the protected data: ", e));

    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = bytes + 1;
    const unsigned char* cipherText = nonce + nonceSize;
    size_t cipherLen = sealed.size() - 1 - nonceSize - tagSize;
    unsigned char tag[tagSize];
    std::copy(cipherText + cipherLen, cipherText + cipherLen + tagSize, tag);

    std::string plain(cipherLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, versionByte, sizeof versionByte) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, cipherText, static_cast<int>(cipherLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1) {
        return fail(cryptoError("open the protected data"));
    }
    if (EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(
            "couldn't open the protected data: it was protected on another computer or with another machine key, "
            "or it has been changed; sign in again");
    }
    return plain;
}

}  // namespace ferrovane::platform
