// Logging as the program sets it up: the log file lives in the settings' app-data folder. Apart
// from the log itself (base/log.hpp), so that what only needs loggers (the fuzz targets among
// them) links without the settings.
//
// Threading: as log::configure, before other threads log.
#pragma once

namespace kelvaro::shell {

// log::configure with the app-data folder of config::app_data_dir (read from APPDATA and HOME).
// Configures logging once; later calls change nothing.
void configure_logging();

}  // namespace kelvaro::shell
