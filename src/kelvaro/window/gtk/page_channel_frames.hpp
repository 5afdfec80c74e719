// What the page channel carries (page_channel.hpp), shared by the program and its web process
// extension (web_extension.cpp), which are always built together.
//
// Program to extension: one frame per page call, a Head and then the function's name and the
// text's JSON string literal, exactly as the page call's script has them (page_calls.hpp).
// Extension to program: after each run of calls it has handed to the page, the number of frames
// it has taken from this channel so far, as one std::uint64_t; only the newest matters.
// Both ends are on one machine: numbers go in its own byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaro::window::page_channel {

// The user message by which the extension asks for its channel when a page is created; the
// answer carries the extension's end of the socket, the app origin in the engine's form and the
// body of the function that hands a run of calls to the page (scripts::PAGE_CALLS_BODY).
inline constexpr const char* REQUEST = "kelvaro-page-channel";

struct Head {
  std::uint32_t function_size;
  std::uint32_t literal_size;
};

// A page function's name is an identifier; the program sends nothing longer.
inline constexpr std::size_t MAX_FUNCTION_BYTES = 256;
// The relay's messages are at most 8 MiB, their literals at most six times that (\u escapes).
inline constexpr std::size_t MAX_LITERAL_BYTES = 64u * 1024 * 1024;

}  // namespace kelvaro::window::page_channel
