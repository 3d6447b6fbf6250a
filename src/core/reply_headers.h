#pragma once
// The headers the server adds to every reply a handler gives: the date, the
// browser's defences, and the Connection line that says whether the
// connection stays once it is sent (core/keep_alive.h).
#include <string>

#include "core/connections.h"

namespace httplib {
struct Response;
}

namespace zyt::core {

std::string dateNow();

// What a browser needs to defend its user: no reply is read as another type
// than it says, no page is framed by another site's, and (where asked) no
// reply is kept in the browser's cache, so Back after sign-out shows nothing.
void browserGuards(httplib::Response& res, bool noStore);

// Set once a handler has answered the request `c` holds (null: one served
// any other way). The library's Keep-Alive header would promise a time and
// a count this server does not keep: an idle connection may be closed for a
// new one. Its Connection header says what the server does, as the head's
// parse decided (the library would read a %-decoded copy of one line), or
// `closing` when the server ends the connection itself.
void finishHeaders(httplib::Response& res, bool noStore, const Conn* c, bool closing);

}  // namespace zyt::core
