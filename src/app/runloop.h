#pragma once
// `run`: the body of the program as a service and in the console, and the copier listener
// it keeps (`restartSMTP`, `smtpErr`).

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/signal.h"
#include "relay/listen.h"

namespace ferrovane::app {

void run(StopSignal stop);

Error restartSMTP(int port);
std::string smtpErr();

// Tests put their own listener maker in place of relay::listenSMTP; empty restores it.
using ListenSMTP = std::function<Result<std::unique_ptr<relay::CopierServer>>(int port)>;
void setListenSMTPForTest(ListenSMTP listen);

// Tests put their own setup server in place of web::serveUI (which takes the fixed port
// 2526 of the machine); empty restores it.
using ServeUI = std::function<Error()>;
void setServeUIForTest(ServeUI serve);

}  // namespace ferrovane::app
