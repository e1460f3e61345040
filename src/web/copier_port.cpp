#include "web/copier_port.h"

#include <mutex>

namespace ferrovane::web {

namespace {

std::mutex portMu;
CopierPort handedOver;

CopierPort current() {
    std::lock_guard lock(portMu);
    return handedOver;
}

}  // namespace

void setCopierPort(CopierPort port) {
    std::lock_guard lock(portMu);
    handedOver = std::move(port);
}

Error restartCopierPort(int port) {
    CopierPort p = current();
    if (!p.restart) return Error("the copier listener isn't running yet; try again in a moment");
    return p.restart(port);
}

std::string copierPortError() {
    CopierPort p = current();
    return p.error ? p.error() : std::string();
}

}  // namespace ferrovane::web
