#include "graph/app_registration.h"

#include <cctype>

#include "common/text.h"

namespace ferrovane::graph {

namespace {

// 8-4-4-4-12 hexadecimal digits.
bool isGUID(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Labels of letters, digits and hyphens (none at a label's ends), at least two of them.
bool isDomain(const std::string& text) {
    if (text.empty() || text.size() > 253 || text.find('.') == std::string::npos) return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        std::string label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            if (!std::isalnum(c) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

Result<std::string> cleanAppID(const std::string& text) {
    std::string id = toLower(trimSpace(text));
    if (id.empty() || isGUID(id)) return id;
    return fail("The application (client) ID is a GUID of 36 characters, like 0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0. "
                "Copy it from the app registration's Overview page in the Entra admin center.");
}

Result<std::string> cleanTenant(const std::string& text) {
    std::string tenant = toLower(trimSpace(text));
    if (tenant == "organizations") return std::string();
    if (tenant.empty() || isGUID(tenant) || isDomain(tenant)) return tenant;
    return fail("The directory (tenant) ID is a GUID of 36 characters from the app registration's Overview page, or "
                "a verified domain of the organization such as contoso.onmicrosoft.com.");
}

}  // namespace ferrovane::graph
