#pragma once
// Scans over the sendMail limit: a draft in the signed-in mailbox, its attachments added in
// one request each or uploaded in chunks, then sent. Needs Mail.ReadWrite.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "graph/mailbox.h"
#include "graph/mime.h"

namespace ferrovane::graph {

// Attachments below this many bytes go in one request; larger ones through an upload session.
inline constexpr size_t smallAttachmentLimit = 3000000;
// Upload chunks are a multiple of 320 KiB, as Graph asks.
inline constexpr size_t uploadChunkSize = 3276800;

// One attachment of a large scan.
struct part {
    std::string name;
    std::string ctype;  // lower case
    std::string data;   // transfer encoding removed, text in UTF-8
};

// The draft is made in how.draftPath's mailbox, which Graph sends it as.
Error sendLarge(const mime::Message& message, const Sending& how, const std::vector<std::string>& rcpts);
// Adds one attachment to the draft `id` of the mailbox at `draftPath`.
Error attach(const std::string& draftPath, const std::string& id, const std::string& name, const std::string& ctype,
             const std::string& data);

struct PartInfo {
    std::string ctype;  // lower case; "application/octet-stream" when none can be read
    std::string name;   // cleaned for use as a file name; may be empty
};
PartInfo partInfo(const mime::Header& header);

// A parameter found in a header value that no strict parser accepts ("filename=" in a
// broken Content-Disposition); empty when there is none.
std::string looseParam(std::string_view value, std::string_view name);

// ".pdf" for "application/pdf": our own table first, then the system's media types.
std::string extFor(const std::string& mediaType);
// The first of the system's extensions for a media type in sorted order, with a leading
// dot; empty when there are none.
std::string firstExtension(std::vector<std::string> extensions);

}  // namespace ferrovane::graph
