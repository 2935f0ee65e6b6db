// The HTTP API plug-in's documentation page: one fixed HTML document with the base URL and the
// two route paths filled in. Pure; safe from any thread.
#ifndef MAVREL_PLUGINS_HTTPAPI_DOCS_PAGE_H_
#define MAVREL_PLUGINS_HTTPAPI_DOCS_PAGE_H_

#include <string>
#include <string_view>

namespace mavrel::plugins::httpapi::internal {

// The page for a server at `base_url` ("http://host:port"); the slots are HTML-escaped.
std::string RenderDocsPage(std::string_view base_url, std::string_view health_path,
                           std::string_view ingest_path);

}  // namespace mavrel::plugins::httpapi::internal

#endif  // MAVREL_PLUGINS_HTTPAPI_DOCS_PAGE_H_
