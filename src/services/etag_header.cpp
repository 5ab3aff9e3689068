/*
 * Extracts a single ETag from a response and refuses a header that carries several.
 */
#include "services/etag_header.h"

#include "common/errors.h"

namespace appshell {

std::optional<QString> responseEtag(const HttpResponse& response)
{
    const std::optional<QString> value = response.header(u"etag");
    if (!value)
        return std::nullopt;
    bool quoted = false;
    // Commas inside quotes belong to the tag: "a,b" passes, while "a", "b" throws.
    for (const QChar c : *value) {
        if (c == u'"')
            quoted = !quoted;
        else if (c == u',' && !quoted)
            throw FormatError("More than one value for header etag");
    }
    return value->trimmed();
}

}  // namespace appshell
