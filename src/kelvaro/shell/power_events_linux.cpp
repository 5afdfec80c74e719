#include <gio/gio.h>

#include <memory>
#include <utility>

#include "kelvaro/base/log.hpp"
#include "kelvaro/shell/power_events.hpp"

namespace kelvaro::shell {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("kelvaro.app");
  return l;
}

// Only the login manager's own signal counts: the bus matches the sender against the name's
// owner, so another program on the bus cannot send one that reaches us.
constexpr const char* LOGIN_MANAGER = "org.freedesktop.login1";

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  if (going_to_sleep) return;
  logger()->info("the system woke from sleep");
  (*static_cast<std::function<void()>*>(data))();
}

}  // namespace

bool watch_resume(std::function<void()> on_resumed) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    logger()->info("no system bus ({}): waking from sleep is noticed by the relay alone",
                   error != nullptr ? log::printable(error->message) : std::string("?"));
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // Kept for the life of the process, as the subscription is.
  auto* callback = new std::function<void()>(std::move(on_resumed));
  g_dbus_connection_signal_subscribe(bus, LOGIN_MANAGER, "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, callback, nullptr);
  return true;
}

}  // namespace kelvaro::shell
