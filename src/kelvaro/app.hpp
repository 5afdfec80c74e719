// Start-up: `run` wires the program together (settings, logging, the local server, the relay
// client, the page bridge of bridge.hpp) and hands the main thread to the window. Only the
// program links it (kelvaro_app, with the GUI); everything it wires is in kelvaro_core.
#pragma once

#include <optional>
#include <string>

namespace kelvaro {

// Starts the program: logging, the local server, the window; then runs the GUI loop on the
// calling thread until the window is closed. `url` replaces the start page when given and not
// empty. Throws when start-up fails (the local server cannot bind, the start URL cannot be
// split, no window can be opened).
void run(std::optional<std::string> url = {});

}  // namespace kelvaro
