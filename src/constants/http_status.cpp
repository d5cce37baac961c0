/*
 * Turns a numeric status into the line that begins a reply, handing out a view of the header's
 * constant without copying it.
 */
#include "constants/http_status.h"

namespace Velun {

std::string_view httpStatusLine(int status) {
  switch (status) {
    case 200: return HTTP_STATUS_OK;
    case 201: return HTTP_STATUS_CREATED;
    case 202: return HTTP_STATUS_ACCEPTED;
    case 204: return HTTP_STATUS_NO_CONTENT;
    case 300: return HTTP_STATUS_MULTIPLE_CHOICES;
    case 301: return HTTP_STATUS_MOVED_PERMANENTLY;
    case 302: return HTTP_STATUS_MOVED_TEMPORARILY;
    case 304: return HTTP_STATUS_NOT_MODIFIED;
    case 400: return HTTP_STATUS_BAD_REQUEST;
    case 401: return HTTP_STATUS_UNAUTHORIZED;
    case 403: return HTTP_STATUS_FORBIDDEN;
    case 404: return HTTP_STATUS_NOT_FOUND;
    case 406: return HTTP_STATUS_NOT_ACCEPTABLE;
    case 413: return HTTP_STATUS_REQUEST_ENTITY_TOO_LARGE;
    case 422: return HTTP_STATUS_UNPROCESSABLE_ENTITY;
    case 501: return HTTP_STATUS_NOT_IMPLEMENTED;
    case 502: return HTTP_STATUS_BAD_GATEWAY;
    case 503: return HTTP_STATUS_SERVICE_UNAVAILABLE;
    // Status 500 has no case of its own and arrives here, so a status constant added to the header
    // still yields the 500 line until it gets a case above.
    default: return HTTP_STATUS_INTERNAL_SERVER_ERROR;
  }
}

}  // namespace Velun
