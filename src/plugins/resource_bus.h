// The resource services of the bus: every file of every skill as a read-only "skill://"
// resource ("resource.list", paged by a decimal offset, and "resource.read"). The catalogue is
// built afresh for each request from the skill registry and the files on disk. A candidate
// whose real path leaves the skill directory's real path is never listed (links inside are
// followed); a file over 16 MiB is refused before it is read.
#ifndef MAVREL_PLUGINS_RESOURCE_BUS_H_
#define MAVREL_PLUGINS_RESOURCE_BUS_H_

#include <string>
#include <string_view>

#include "src/pluginbus/server.h"
#include "src/skills/registry.h"

namespace mavrel::plugins {

// "skill://<name>/<path>" with every blank of the name and of each segment written "%20".
std::string SkillResourceURI(std::string_view skill, std::string_view rel_path);
// The MIME type of a path by its lower-cased extension: the built-in table, then the host's
// mime.types, else "application/octet-stream".
std::string MimeTypeForPath(std::string_view path);

// Nothing without both. `registry` must outlive the server's use of the handlers.
void RegisterResourceBusHandlers(pluginbus::Server* server, skills::Registry* registry);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_RESOURCE_BUS_H_
