#include "kelvaro/platform/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kelvaro::platform {

void name_this_thread(const char* name) {
  // The kernel refuses names of 16 bytes and more outright; keep what fits.
  const std::string fitting(name, std::min<std::size_t>(std::strlen(name), 15));
  pthread_setname_np(pthread_self(), fitting.c_str());
}

}  // namespace kelvaro::platform
