// Logging as the program configures it: the log file's folder comes from the settings' app-data
// folder. Apart from log.cpp so that what only needs loggers (the fuzz targets among them)
// links without the settings and the platform parts behind them.
#include "kelvaro/base/config.hpp"
#include "kelvaro/base/log.hpp"

namespace kelvaro::log {

void configure() {
  configure([] { return config::app_data_dir(); });
}

}  // namespace kelvaro::log
