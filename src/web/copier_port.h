#pragma once
// The copier listener as the setup page sees it. The run loop owns the listener and hands
// over what the page may do with it before the setup server starts.

#include <functional>
#include <string>

#include "common/error.h"

namespace ferrovane::web {

struct CopierPort {
    std::function<Error(int port)> restart;  // starts or replaces the listener on `port`
    std::function<std::string()> error;      // why no listener runs; empty while one does
};
void setCopierPort(CopierPort port);

Error restartCopierPort(int port);
std::string copierPortError();

}  // namespace ferrovane::web
