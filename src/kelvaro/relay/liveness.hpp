// What the relay needs of the system to notice a connection that died quietly: TCP keep-alive
// on its socket (a network that vanished sends no FIN and no reset), and how long the system
// has been asleep (a laptop that slept comes back with sockets that look open and are dead).
//
// Threading: both functions keep no state and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvaro::relay {

struct KeepAlive {
  // Quiet time before the first probe, the pause between probes, and how many unanswered
  // probes end the connection.
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{5};
  int probes = 3;
  // Data written but not acknowledged for this long ends the connection too (Linux).
  std::chrono::milliseconds unacknowledged{30'000};
};

// Turns keep-alive on for the connected TCP socket `handle` (a file descriptor, or a SOCKET on
// Windows). False when the system refused any part; the connection works either way.
bool enable_keep_alive(std::intptr_t handle, const KeepAlive& settings);

// Time the system has spent suspended since it started: the boot clock minus the monotonic
// clock, which stops while the system sleeps. Grows only across a sleep.
std::chrono::milliseconds time_suspended();

}  // namespace kelvaro::relay
