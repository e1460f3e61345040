#include "common/error.h"

#include <cstring>

namespace ferrovane {

Error::Error(std::string text, ErrorKind kind, int code)
    : text_(std::move(text)), kind_(kind), code_(code), failed_(true) {
    if (text_.empty()) text_ = "unexplained error";
}

Error Error::wrapping(std::string text, const Error& cause, ErrorKind kind, int code) {
    if (text.empty()) text = cause.text();
    Error e(std::move(text), kind, code);
    if (!cause.empty()) e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

Error Error::wrap(const std::string& prefix, const Error& cause) {
    return wrapping(prefix + cause.text(), cause);
}

Error Error::fromErrno(const std::string& prefix, int err) {
    return Error(prefix + std::strerror(err), ErrorKind::system, err);
}

const Error* Error::find(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
        if (e->kind_ == kind) return e;
    }
    return nullptr;
}

}  // namespace ferrovane
