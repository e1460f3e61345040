// A connection whose thread cannot be started is turned away, and the server goes on.

#include <atomic>
#include <cerrno>
#include <system_error>

#include "smtp/harness.h"

namespace ferrovane::smtp::testing {
namespace {

class ThreadStartTest : public ServerTest {};

TEST_F(ThreadStartTest, AConnectionWithoutAThreadGets421AndServingGoesOn) {
    // The second connection meets a system out of threads, as std::thread reports it.
    std::atomic<int> starts{0};
    options.startThread = [&](std::function<void()> body) {
        if (++starts == 2) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        return std::thread(std::move(body));
    };
    start();
    auto first = connect();
    {
        Client refused(port);
        EXPECT_EQ(refused.reply(), "421 4.7.0 Too many connections, try again later\r\n");
        EXPECT_TRUE(refused.closedByServer());
    }
    EXPECT_EQ(first->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n") << "the others are untouched";
    auto third = connect();
    EXPECT_EQ(third->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
    EXPECT_FALSE(serveReturned.load());
    EXPECT_EQ(server->connections(), 2) << "the refused one is not counted";
}

}  // namespace
}  // namespace ferrovane::smtp::testing
