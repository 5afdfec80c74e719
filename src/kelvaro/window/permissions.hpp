// What the window answers a page that asks for a permission, and what it does with a download,
// for every engine.
//
// Browsers put requests from a page on the public internet to this computer (127.0.0.1, where
// the program's local server listens) or to the local network behind a permission of their
// own (Local Network Access). The app's page needs it for every route of the program, so it is
// granted to the app origin without a prompt; a page of any other origin that the window may
// come to show gets no permission at all, and the app origin's other requests get the
// engine's own handling.
#pragma once

#include <string>
#include <string_view>

namespace kelvaro::window {

enum class PermissionAnswer {
  engine_default,  // leave the request to the engine
  allow,
  deny,
};

// The answer to the page at `requesting_url` (as the engine names the requesting document or
// its origin), asking for reaching this computer or the local network (`network`) or for any
// other permission. The page's origin is compared with `app_origin` as origins are (scheme,
// host without regard to case, port with the scheme's default); a URL without an origin is
// not the app's.
PermissionAnswer answer_permission(bool network, std::string_view requesting_url,
                                   std::string_view app_origin);

// Whether a download of the resource at `url` (an attachment answer, a link with `download`)
// may be saved: only the app origin's, and then where the user chooses. Any other page the
// window may come to show (another origin reached by a link, a frame) would otherwise put files
// in the user's folder without asking. A blob: URL has the origin of the document that made
// it; data: and other URLs without an origin are not the app's.
bool download_allowed(std::string_view url, std::string_view app_origin);

// The origin ("scheme://host[:port]") of a hierarchical URL, without user information; empty
// when `url` has none.
std::string origin_of_url(std::string_view url);

}  // namespace kelvaro::window
