// Start-up: `run` wires the program together (settings, logging, the local server, the relay
// client, the page bridge of bridge.hpp) and hands the main thread to the window. Only the
// program links it (kelvaro_app, with the GUI); everything it wires is in kelvaro_core.
#pragma once

#include <optional>
#include <string>

namespace kelvaro {

// Starts the program: logging, the claim of its place (single_instance.hpp), the
// local server, the window; then runs the GUI loop on the calling thread until the window is
// closed. When the program already runs for this user and port, asks it to bring its window to
// the front and returns at once instead. `url` replaces the start page when given and not
// empty. Throws when start-up fails (another program holds the port, the start URL cannot be
// split, no window can be opened).
void run(std::optional<std::string> url = {});

}  // namespace kelvaro
