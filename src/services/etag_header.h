// The entity tag of a response, for the conditional requests of configuration and bundles.
#pragma once

#include "services/app_dio.h"

#include <QString>
#include <optional>

namespace appshell {

// The response's ETag, nullopt when it has none. The HTTP client joins a header that arrived
// several times with ", "; as an entity tag is a quoted string, a comma outside quotes means
// more than one value, which throws FormatError ("More than one value for header etag").
std::optional<QString> responseEtag(const HttpResponse& response);

}  // namespace appshell
