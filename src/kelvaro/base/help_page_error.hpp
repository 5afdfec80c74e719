// A failure that the user mends by getting something from a web page (the WebView2 runtime's
// download page): what() says so in words, page() is the address. The box that reports a failed
// start-up offers to open the page.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvaro {

class HelpPageError : public std::runtime_error {
 public:
  // No page: an ordinary failure, reported as any other.
  explicit HelpPageError(const std::string& message, std::string page = {})
      : std::runtime_error(message), _page(std::move(page)) {}
  const std::string& page() const noexcept { return _page; }

 private:
  std::string _page;
};

}  // namespace kelvaro
