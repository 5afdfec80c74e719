#include "kelvaro/shell/log_setup.hpp"

#include "kelvaro/base/config.hpp"
#include "kelvaro/base/log.hpp"

namespace kelvaro::shell {

void configure_logging() {
  log::configure([] { return config::app_data_dir(); });
}

}  // namespace kelvaro::shell
