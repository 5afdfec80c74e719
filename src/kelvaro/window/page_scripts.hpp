// The scripts that the window puts into pages, kept as .js files in scripts/ and built into the
// program (cmake/EmbedScripts.cmake). Engine-neutral JavaScript: what differs between engines
// (how a script reaches an isolated world, how it posts to the native side) is named in each
// script's description. Placeholders of the form @NAME@ are replaced before use, as each
// description says; node --check reads every file (tests, label unit).
//
// Threading: immutable texts, readable from any thread at any time after static
// initialisation.
#pragma once

#include <string_view>

namespace kelvaro::window::scripts {

// The body of a function of f, t and o that runs a batch of page calls (see page_calls.hpp) in
// the shell's isolated world, given as JSON arrays of the function names (f; 0 for the name of
// the call before) and of the texts (t), and the app origin in the engine's form (o). The texts
// are decoded with that world's own JSON, which no page can replace, and handed to the page's
// side (PAGE_CALLS_SCRIPT) as strings, by an event of the same document: the origin is checked
// in the very document that receives them, so a batch that was queued while the app's page was
// showing cannot reach the page that replaced it. Answers true, or the page's origin when that
// is not the app origin. The body never changes, so the engine compiles it once.
extern const std::string_view PAGE_CALLS_BODY;

// Page world, top frame, before the page's scripts: makes the calls that PAGE_CALLS_BODY hands
// over, each as its own script would (the lookup and the call inside their own try), with
// nothing but what it kept before the page could change it. The event's texts arrive as
// strings copied into this world.
extern const std::string_view PAGE_CALLS_SCRIPT;

// Page world, top frame, before the page's scripts: defines the script-callable object
// window[@NAME@] (a JSON string) with the operations @OPERATIONS@ (a JSON array of names). Each
// operation asks the shell's world (API_WORLD_SCRIPT) by an event and resolves to the answer.
extern const std::string_view API_SCRIPT;

// Shell's world, top frame: answers the requests of API_SCRIPT through the native handler
// `kelvaroApi`.
extern const std::string_view API_WORLD_SCRIPT;

// Shell's world, top frame: carries requests of the page's document to the native handler
// `kelvaroLoopback` and the answers back. The page cannot reach this world; DOM events are the
// only way in, and they come from the top frame's own document. The token ties every request to
// the page load that this script started in, so a request still travelling after a navigation
// is refused rather than sent with the next page's origin.
extern const std::string_view LOOPBACK_WORLD_SCRIPT;

// Page world, top frame, pages loaded over https only: routes fetch and XMLHttpRequest calls
// aimed at the local server on port @PORT@ (decimal) through the isolated world above. Pages
// loaded over http reach the server directly and keep the engine's own fetch and
// XMLHttpRequest.
extern const std::string_view LOOPBACK_PAGE_SCRIPT;

// WebView2 has no isolated script worlds: these two take their place there, in the page's
// world, top frame, before the page's scripts, keeping everything they use before the page can
// change it.

// Receives page calls as web messages {"kelvaroCalls": <id>, "f": [...], "t": [...]} (function
// names, 0 for the one before, and texts) and hands them to PAGE_CALLS_SCRIPT when its document
// is of the origin of the URL @ORIGIN@ (a JSON string). Answers every such message with
// chrome.webview.postMessage, the text {"kelvaroDone": <id>}, with "origin" (the document's
// origin) added when the calls were refused. Other messages are left alone.
extern const std::string_view WEBVIEW2_PAGE_CALLS_SCRIPT;

// Carries the requests of API_SCRIPT to the native side with chrome.webview.postMessage (the
// request's text as it is) and the native side's answers, web messages of the form
// {"id": …, "answer": "…"} or {"id": …, "error": "…"}, back to it.
extern const std::string_view WEBVIEW2_API_SCRIPT;

}  // namespace kelvaro::window::scripts
