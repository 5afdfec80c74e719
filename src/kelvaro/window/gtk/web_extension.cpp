// The window's web process extension: the page's end of the page channel (page_channel.hpp).
// WebKitGTK loads it into each web process of the window's context. For each page the engine
// creates, it asks the window for a channel; then, whenever frames are waiting, the web
// process's main loop wakes, takes what has come whole and hands it to the page as one run of
// calls. Then it tells the window how many frames it has taken.
//
// How a run reaches the page: when a document's global object is made, before any script of the
// page runs, the extension makes the receiver (RECEIVER_SOURCE) in the page's world, a function
// that decodes the texts with the engine's own JSON.parse as it was then and calls the page's
// functions. It is no property of anything, so no page script can reach or replace it, and what
// the page later does to its globals does not change it. Whether the document is of the app's
// origin is asked once per document, in an isolated world of the extension's own, where the page
// cannot fake its answer; a document of any other origin gets no calls. Without a receiver (a
// document the extension did not see made), the run goes the evaluation queue's way: the
// function it uses (scripts::PAGE_CALLS_BODY, sent by the window with the channel) checks the
// origin and decodes in the isolated world, and the page world's user script (PAGE_CALLS_SCRIPT)
// makes the calls. The receiver saves that way's event between the worlds and the copy of every
// text that it takes, most of the web process's work for each message.
//
// Nothing is joined over time: a run is what had arrived when the web process looked.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "kelvaro/window/gtk/page_channel_frames.hpp"
#include "kelvaro/window/page_calls.hpp"

namespace channel = kelvaro::window::page_channel;

namespace {

// What one wake-up takes at most before the page gets its turn to render.
constexpr std::size_t MAX_BYTES_PER_RUN = 1024 * 1024;

// The isolated world of the calls' function (one for the process).
WebKitScriptWorld* calls_world() {
  static WebKitScriptWorld* const world = webkit_script_world_new();
  return world;
}

// The function, compiled once for each document's global object of that world.
constexpr const char* FUNCTION_KEY = "kelvaro-page-calls";

// The receiver of a document's page world, kept with its global object.
constexpr const char* RECEIVER_KEY = "kelvaro-page-receiver";
// Made before the page's scripts run: JSON.parse is the engine's own. Strict, so that no
// function of the page can reach it as its caller. f: the JSON array of the function names (0
// where the call's name is that of the call before), t: the JSON array of the texts.
constexpr const char* RECEIVER_SOURCE =
    "(function(){'use strict';var parse=JSON.parse;"
    "return function(f,t){f=parse(f);t=parse(t);var name;"
    "for(var i=0;i<t.length;i++){if(f[i]!==0)name=f[i];"
    "try{if(window[name]){window[name](t[i]);}}catch(e){}}};})()";

// One document's receiver, made with the document: whether the document is of the app's origin
// is kept with it, so the answer can never outlive the document it was given for.
struct Receiver {
  JSCValue* function = nullptr;
  enum class Origin { unknown, the_apps, another } origin = Origin::unknown;
};

void free_receiver(gpointer data) {
  auto* receiver = static_cast<Receiver*>(data);
  g_object_unref(receiver->function);
  delete receiver;
}

struct PageEnd {
  WebKitWebPage* page = nullptr;  // weak: cleared when the page goes
  GSocket* socket = nullptr;
  GSource* reading = nullptr;
  GSource* acknowledging = nullptr;  // waits for room for the count, when the socket was full
  std::string origin;
  std::string function_source;
  std::string buffer;  // bytes received, the last frame possibly not whole
  std::uint64_t taken = 0;
  bool acknowledge_owed = false;
};

void drop_source(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

void close_end(PageEnd* end) {
  drop_source(end->reading);
  drop_source(end->acknowledging);
  if (end->socket != nullptr) {
    g_socket_close(end->socket, nullptr);
    g_object_unref(end->socket);
    end->socket = nullptr;
  }
}

gboolean on_writable(GSocket*, GIOCondition, gpointer data);

// Sends the count of frames taken; a full socket (the window reads counts only when it waits for
// one) keeps it owed until there is room. Only the newest count matters.
void acknowledge(PageEnd* end) {
  if (end->socket == nullptr) return;
  const std::uint64_t count = end->taken;
  GError* error = nullptr;
  const gssize sent = g_socket_send(end->socket, reinterpret_cast<const gchar*>(&count),
                                    sizeof count, nullptr, &error);
  if (sent == static_cast<gssize>(sizeof count)) {
    end->acknowledge_owed = false;
  } else if (sent < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    end->acknowledge_owed = true;
    if (end->acknowledging == nullptr) {
      end->acknowledging = g_socket_create_source(end->socket, G_IO_OUT, nullptr);
      g_source_set_callback(end->acknowledging, G_SOURCE_FUNC(on_writable), end, nullptr);
      g_source_attach(end->acknowledging, nullptr);
    }
  } else {
    // A count sent in part would garble the ones after it: the channel ends.
    close_end(end);
  }
  g_clear_error(&error);
}

gboolean on_writable(GSocket*, GIOCondition, gpointer data) {
  auto* end = static_cast<PageEnd*>(data);
  g_source_unref(end->acknowledging);
  end->acknowledging = nullptr;
  if (end->acknowledge_owed) acknowledge(end);
  return G_SOURCE_REMOVE;
}

// Whether the document of `frame` is of the app's origin, asked in the isolated world.
bool of_app_origin(WebKitFrame* frame, const std::string& origin) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, calls_world());
  if (context == nullptr) return false;
  JSCValue* value = jsc_context_evaluate(context, "self.origin", -1);
  bool same = false;
  if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
  if (value != nullptr) {
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      same = text != nullptr && origin == text;
      g_free(text);
    }
    g_object_unref(value);
  }
  g_object_unref(context);
  return same;
}

// Hands the run to the document's receiver. False when the document has none.
bool hand_to_receiver(PageEnd* end, WebKitFrame* frame, kelvaro::window::PageCallBatch& batch) {
  JSCContext* context =
      webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  if (context == nullptr) return false;
  auto* receiver = static_cast<Receiver*>(g_object_get_data(G_OBJECT(context), RECEIVER_KEY));
  if (receiver == nullptr) {
    g_object_unref(context);
    return false;
  }
  if (receiver->origin == Receiver::Origin::unknown) {
    // A document keeps its origin for its whole life: asked once.
    receiver->origin =
        of_app_origin(frame, end->origin) ? Receiver::Origin::the_apps : Receiver::Origin::another;
  }
  if (receiver->origin == Receiver::Origin::the_apps) {
    batch.close();
    JSCValue* answer =
        jsc_value_function_call(receiver->function, G_TYPE_STRING, batch.functions.c_str(),
                                G_TYPE_STRING, batch.texts.c_str(), G_TYPE_NONE);
    if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
    if (answer != nullptr) g_object_unref(answer);
  }
  g_object_unref(context);
  return true;
}

// Hands one run of calls to the page of the main frame.
void hand_over(PageEnd* end, kelvaro::window::PageCallBatch& batch) {
  if (end->page == nullptr) return;
  // Deprecated with no successor in this API: the top frame is the only one the calls are for.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(end->page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (frame == nullptr) return;
  if (hand_to_receiver(end, frame, batch)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, calls_world());
  if (context == nullptr) return;
  auto* function = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), FUNCTION_KEY));
  if (function == nullptr) {
    function = jsc_context_evaluate(context, end->function_source.c_str(),
                                    static_cast<gssize>(end->function_source.size()));
    g_object_set_data_full(G_OBJECT(context), FUNCTION_KEY, function, g_object_unref);
  }
  batch.close();
  // Answers true, or the origin of a page that is not the app's: those calls are dropped.
  JSCValue* answer =
      jsc_value_function_call(function, G_TYPE_STRING, batch.functions.c_str(), G_TYPE_STRING,
                              batch.texts.c_str(), G_TYPE_STRING, end->origin.c_str(), G_TYPE_NONE);
  if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
  if (answer != nullptr) g_object_unref(answer);
  g_object_unref(context);
}

gboolean on_readable(GSocket*, GIOCondition condition, gpointer data) {
  auto* end = static_cast<PageEnd*>(data);
  bool ended = (condition & (G_IO_HUP | G_IO_ERR)) != 0 && (condition & G_IO_IN) == 0;
  std::size_t received = 0;
  while (!ended && received < MAX_BYTES_PER_RUN) {
    char chunk[64 * 1024];
    GError* error = nullptr;
    const gssize got = g_socket_receive(end->socket, chunk, sizeof chunk, nullptr, &error);
    if (got < 0) {
      ended = !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_clear_error(&error);
      break;
    }
    if (got == 0) {
      ended = true;
      break;
    }
    end->buffer.append(chunk, static_cast<std::size_t>(got));
    received += static_cast<std::size_t>(got);
  }

  kelvaro::window::PageCallBatch batch;
  std::size_t at = 0;
  std::uint64_t frames = 0;
  const std::string_view bytes(end->buffer);
  while (bytes.size() - at >= sizeof(channel::Head)) {
    channel::Head head{};
    std::memcpy(&head, bytes.data() + at, sizeof head);
    if (head.function_size > channel::MAX_FUNCTION_BYTES ||
        head.literal_size > channel::MAX_LITERAL_BYTES) {
      ended = true;  // not what the window sends
      break;
    }
    const std::size_t size = sizeof head + head.function_size + head.literal_size;
    if (bytes.size() - at < size) break;
    batch.add(bytes.substr(at + sizeof head, head.function_size),
              bytes.substr(at + sizeof head + head.function_size, head.literal_size));
    at += size;
    ++frames;
  }
  if (frames > 0) hand_over(end, batch);
  end->buffer.erase(0, at);
  end->taken += frames;
  if (frames > 0) acknowledge(end);
  if (ended || end->socket == nullptr) {
    close_end(end);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void on_channel(GObject* source, GAsyncResult* result, gpointer data) {
  auto* end = static_cast<PageEnd*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  g_clear_error(&error);
  if (reply == nullptr) return;  // the window does not use a channel: the queue carries all
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  if (fds != nullptr && g_unix_fd_list_get_length(fds) == 1 && parameters != nullptr &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)")) && end->socket == nullptr &&
      end->page != nullptr) {
    const int fd = g_unix_fd_list_get(fds, 0, &error);
    GSocket* socket = fd >= 0 ? g_socket_new_from_fd(fd, &error) : nullptr;
    if (socket != nullptr) {
      const gchar* origin = nullptr;
      const gchar* body = nullptr;
      g_variant_get(parameters, "(&s&s)", &origin, &body);
      end->origin = origin;
      end->function_source = std::string("(function(f,t,o){") + body + "\n})";
      g_socket_set_blocking(socket, FALSE);
      end->socket = socket;
      end->reading = g_socket_create_source(socket, G_IO_IN, nullptr);
      g_source_set_callback(end->reading, G_SOURCE_FUNC(on_readable), end, nullptr);
      g_source_attach(end->reading, nullptr);
    }
    g_clear_error(&error);
  }
  g_object_unref(reply);
}

// A document's global object of the page world is new: its receiver is made now, before any
// script of the document runs. Main frames only: the calls are for the top document.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (context == nullptr) return;
  JSCValue* function = jsc_context_evaluate(context, RECEIVER_SOURCE, -1);
  if (jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
  if (function != nullptr && jsc_value_is_function(function)) {
    // Replaces (and frees) the receiver of the document before, if the object is the same.
    g_object_set_data_full(G_OBJECT(context), RECEIVER_KEY, new Receiver{function}, free_receiver);
  } else {
    // No receiver for this document: the calls go the queue's way. None of the document
    // before may stay.
    g_object_set_data(G_OBJECT(context), RECEIVER_KEY, nullptr);
    if (function != nullptr) g_object_unref(function);
  }
  g_object_unref(context);
}

void on_page_gone(gpointer data, GObject*) {
  auto* end = static_cast<PageEnd*>(data);
  end->page = nullptr;
  close_end(end);
  // The reply to the request may still come: the PageEnd stays (a few bytes per page).
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* end = new PageEnd();
  end->page = page;
  g_object_weak_ref(G_OBJECT(page), on_page_gone, end);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(channel::REQUEST, nullptr),
                                       nullptr, on_channel, end);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
