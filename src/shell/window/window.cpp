#include "shell/window/window.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/launcher_rules.h"

namespace lojix::shell {
namespace {

// Seconds between attempts while the server does not answer yet (it may start more slowly than
// the launcher's pause, or the host of a till may be restarting).
constexpr guint RETRY_INTERVAL_MS = 2000;

constexpr const char* BRIDGE_CHANNEL = "lojix";

// Injected before any page script runs. Page scripts call window.lojix_bridge, or the same
// functions on window.lojix, and get promises; the answers come back through the message
// handler's reply. The pages' own scripts assign a fresh object to window.lojix, so the property
// keeps the functions on whatever object it is given.
constexpr const char* BRIDGE_SCRIPT = R"JS(
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.lojix;
  if (!channel || window.lojix_bridge) return;
  function call(op, args) {
    return channel.postMessage(JSON.stringify({op: op, args: args}));
  }
  function text(value) { return value === undefined || value === null ? '' : String(value); }
  var bridge = Object.freeze({
    save_and_open: function (name, content) { return call('save_and_open', [text(name), text(content)]); },
    open_folder: function () { return call('open_folder', []); },
    open_document: function (name, content) { return call('open_document', [text(name), text(content)]); }
  });
  Object.defineProperty(window, 'lojix_bridge', {value: bridge, enumerable: false});
  function attach(space) {
    if (space && (typeof space === 'object' || typeof space === 'function')) {
      try {
        space.save_and_open = bridge.save_and_open;
        space.open_folder = bridge.open_folder;
        space.open_document = bridge.open_document;
      } catch (ignored) {}
    }
    return space;
  }
  var current = attach(window.lojix || {});
  Object.defineProperty(window, 'lojix', {
    configurable: true, enumerable: true,
    get: function () { return current; },
    set: function (value) { current = attach(value); }
  });
})();
)JS";

enum class LoadState {
  normal,     // the page shown is a real page
  failed,     // a load just failed; its own "finished" event is still to come
  wait_page,  // the waiting page is loading in its place until the next attempt
};

struct Window {
  const WindowOptions* options = nullptr;
  const Api* api = nullptr;
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  LoadState state = LoadState::normal;
  std::string retry_address;
  guint retry_source = 0;
};

void print_line(const std::string& line) {
  std::cout << line << std::endl;
}

// The bridge: one JSON message {op, args} per call, answered through the reply.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Window*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto answer = [&](const std::string& text) {
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  };

  std::string op;
  nlohmann::json args = nlohmann::json::array();
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (message.is_object() && message.value("op", nlohmann::json()).is_string()) {
      op = message["op"].get<std::string>();
      if (message.contains("args") && message["args"].is_array()) args = message["args"];
    }
  }
  auto arg = [&](size_t index) {
    return index < args.size() && args[index].is_string() ? args[index].get<std::string>() : std::string();
  };

  // Only the pages of the server the window was opened on may write files and start programs.
  const char* current = webkit_web_view_get_uri(self->view);
  bool trusted = current && url_origin(current) == self->origin;

  if (op == "save_and_open") {
    if (!trusted) {
      answer("ERROR: this page may not save files");
      return TRUE;
    }
    answer(self->api->save_and_open(arg(0), arg(1)));
    return TRUE;
  }
  if (op == "open_document") {
    if (!trusted) {
      answer("ERROR: this page may not save files");
      return TRUE;
    }
    answer(self->api->open_document(arg(0), arg(1)));
    return TRUE;
  }
  if (op == "open_folder") {
    if (!trusted) {
      webkit_script_message_reply_return_error_message(reply, "this page may not open folders");
      return TRUE;
    }
    try {
      answer(self->api->open_folder());
    } catch (const std::exception& error) {
      webkit_script_message_reply_return_error_message(reply, error.what());
    }
    return TRUE;
  }
  webkit_script_message_reply_return_error_message(reply, "unknown bridge operation");
  return TRUE;
}

void on_test_script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    print_line(std::string("[launcher] test script error: ") + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
    return;
  }
  gchar* json = jsc_value_to_json(value, 0);
  print_line(std::string("[launcher] test script: ") + (json ? json : "null"));
  g_free(json);
  g_object_unref(value);
}

gboolean retry_load(gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->retry_source = 0;
  webkit_web_view_load_uri(self->view, self->retry_address.c_str());
  return G_SOURCE_REMOVE;
}

gboolean show_wait_page(gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->state = LoadState::wait_page;
  gchar* address = g_markup_escape_text(self->retry_address.c_str(), -1);
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "html,body{height:100%;margin:0;background:" + self->options->background + ";color:#cbd5e1;"
      "font-family:sans-serif}body{display:flex;align-items:center;justify-content:center;text-align:center}"
      "p{margin:.4em}.address{color:#64748b;font-size:.9em}</style></head><body><div>"
      "<p>正在连接服务器…</p><p>A ligar ao servidor…</p><p>Connecting to the server…</p>"
      "<p class=\"address\">" + std::string(address) + "</p></div></body></html>";
  g_free(address);
  webkit_web_view_load_alternate_html(self->view, html.c_str(), self->retry_address.c_str(), nullptr);
  return G_SOURCE_REMOVE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // A load replaced by another one, or turned into a download, is no failure of the server.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
    return FALSE;
  // Addresses of other servers keep the web view's own error page.
  if (!failing_uri || url_origin(failing_uri) != self->origin) return FALSE;
  self->state = LoadState::failed;
  self->retry_address = failing_uri;
  g_idle_add(show_wait_page, self);
  if (self->retry_source) g_source_remove(self->retry_source);
  self->retry_source = g_timeout_add(RETRY_INTERVAL_MS, retry_load, self);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (self->state == LoadState::failed) return;
  if (self->state == LoadState::wait_page) {
    self->state = LoadState::normal;
    return;
  }
  if (!self->options->test_script.empty()) {
    webkit_web_view_call_async_javascript_function(view, self->options->test_script.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_test_script_done, self);
  }
}

// A page asking for a second window (a target="_blank" link or window.open() that the page's
// script did not take over) gets the address in this window instead: there is no second one.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<Window*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && url_origin(uri) == self->origin) webkit_web_view_load_uri(view, uri);
  return nullptr;
}

// Alt+Left goes back to the page before (a document opened in the window itself).
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if ((event->state & GDK_MOD1_MASK) && event->keyval == GDK_KEY_Left && webkit_web_view_can_go_back(self->view)) {
    webkit_web_view_go_back(self->view);
    return TRUE;
  }
  return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (!self->options->confirm_close) return FALSE;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(widget), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_YES_NO, "确定要退出 Lojix 吗？");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Deseja mesmo sair do Lojix?\nDo you really want to quit Lojix?");
  gtk_window_set_title(GTK_WINDOW(dialog), self->options->title.c_str());
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // TRUE keeps the window open.
  return response == GTK_RESPONSE_YES ? FALSE : TRUE;
}

void apply_background(Window& self) {
  GdkRGBA colour;
  if (!gdk_rgba_parse(&colour, self.options->background.c_str())) gdk_rgba_parse(&colour, "#0f172a");
  webkit_web_view_set_background_color(self.view, &colour);
  // The window itself shows the colour too, before the web view has painted anything.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + self.options->background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(self.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// A till often runs the launcher in a bare X session without a window manager, and then nobody
// honours the full-screen request: the window covers the monitor by itself instead.
void cover_monitor_without_window_manager(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  if (gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")))
    return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_move(window, area.x, area.y);
  gtk_window_resize(window, area.width, area.height);
#else
  (void)window;
#endif
}

}  // namespace

int run_window(const WindowOptions& options, const Api& api) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "[launcher] cannot open the display" << std::endl;
    return 1;
  }
  // Lives as long as the event loop: the callbacks point at it.
  static Window self;
  self.options = &options;
  self.api = &api;
  self.origin = url_origin(options.address);

  self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, options.resizable);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::lojix", G_CALLBACK(on_bridge_message), &self);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL, nullptr);
  WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  self.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.view));
  apply_background(self);

  g_signal_connect(self.view, "load-failed", G_CALLBACK(on_load_failed), &self);
  g_signal_connect(self.view, "load-changed", G_CALLBACK(on_load_changed), &self);
  g_signal_connect(self.view, "create", G_CALLBACK(on_create), &self);
  g_signal_connect(self.view, "key-press-event", G_CALLBACK(on_key), &self);
  g_signal_connect(self.window, "delete-event", G_CALLBACK(on_delete), &self);
  g_signal_connect(self.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  if (options.fullscreen) {
    gtk_window_fullscreen(window);
    cover_monitor_without_window_manager(window);
  }
  gtk_widget_show_all(self.window);
  webkit_web_view_load_uri(self.view, options.address.c_str());
  gtk_main();
  return 0;
}

}  // namespace lojix::shell
