// The console's files, embedded into the program at build time: the static files it serves
// (served paths begin with "/") and the page templates (paths such as "templates/frame.html").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Velun {

class WebSite;

struct WebResource {
  std::string_view path;
  const char* data;
  std::size_t size;
  std::string_view mimeType;

  std::string_view bytes() const { return {data, size}; }
};

const std::vector<WebResource>& webResources();

// The resource of that path; null when there is none.
const WebResource* findWebResource(std::string_view path);

// The text of a template; throws std::runtime_error when the program holds none of that name.
std::string webTemplate(std::string_view name);

// Registers every static file as static content of the site.
void addStaticResources(WebSite& site);

}  // namespace Velun
