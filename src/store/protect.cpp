#include "store/protect.h"

#include <openssl/crypto.h>

#include "common/base64.h"
#include "platform/platform.h"

namespace ferrovane::store {

// The stored sign-in is protected by the platform: bound to this computer, not to a user,
// so the service and an administrator's command line can both read it.
Result<std::string> protect(std::string_view plain) { return platform::protect(plain); }

Result<std::string> unprotect(std::string_view sealed) { return platform::unprotect(sealed); }

Secret::~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

Result<std::string> protectSetting(std::string_view plain) {
    auto sealed = protect(plain);
    if (!sealed) return fail(sealed.error());
    return encodeBase64(*sealed);
}

Secret unprotectSetting(std::string_view stored) {
    Secret secret;
    if (auto plain = unprotect(decodeBase64(stored))) secret.text = std::move(*plain);
    return secret;
}

}  // namespace ferrovane::store
