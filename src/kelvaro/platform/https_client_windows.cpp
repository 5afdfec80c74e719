#include "kelvaro/platform/https_client.hpp"
