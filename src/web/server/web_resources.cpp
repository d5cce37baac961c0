/*
 * Finds an embedded file by exact path in a scan of the whole table, and builds on that table to
 * hand out template text and to register the served files with the site.
 */
#include "web/server/web_resources.h"

#include <stdexcept>

#include "web/server/web_site.h"

namespace Velun {

const WebResource* findWebResource(std::string_view path) {
  for (const WebResource& resource : webResources()) {
    if (resource.path == path) return &resource;
  }
  return nullptr;
}

std::string webTemplate(std::string_view name) {
  const WebResource* resource = findWebResource(name);
  if (resource == nullptr) throw std::runtime_error("No web template " + std::string(name));
  return std::string(resource->bytes());
}

void addStaticResources(WebSite& site) {
  for (const WebResource& resource : webResources()) {
    // The page templates have no leading "/", so this test keeps them off the site.
    if (resource.path.empty() || resource.path.front() != '/') continue;
    site.addStaticContent(std::string(resource.path), resource.bytes(), std::string(resource.mimeType));
  }
}

}  // namespace Velun
