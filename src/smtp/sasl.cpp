/*
 * Splits a PLAIN response at its zero bytes and hands the three parts to the check, whose empty
 * error marks the exchange done.
 */
#include "smtp/sasl.h"

#include <vector>

namespace ferrovane::smtp::sasl {

namespace {

class PlainServer : public Server {
public:
    explicit PlainServer(PlainCheck check) : check_(std::move(check)) {}

    Step next(const std::optional<std::string>& response) override {
        if (!response) return Step{};  // no initial response: ask for it with an empty challenge
        std::vector<std::string> parts(1);
        for (char c : *response) {
            if (c == '\0') {
                parts.emplace_back();
            } else {
                parts.back() += c;
            }
        }
        // "\0ann\0pw" gives "", "ann" and "pw". An empty response gives one part and a zero byte
        // inside the password gives four, so both are refused.
        if (parts.size() != 3) return Step{"", false, Error("sasl: invalid response")};
        Step s;
        s.error = check_ ? check_(parts[0], parts[1], parts[2]) : Error();
        s.done = s.error.empty();
        return s;
    }

private:
    PlainCheck check_;
};

}  // namespace

std::unique_ptr<Server> newPlainServer(PlainCheck check) { return std::make_unique<PlainServer>(std::move(check)); }

}  // namespace ferrovane::smtp::sasl
