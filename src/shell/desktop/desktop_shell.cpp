#include "shell/desktop/desktop_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "app/protocol.h"
#include "shell/common/open_url.h"
#include "shell/common/page_assets.h"
#include "shell/embedded.h"

namespace qrl::embedded {
extern const EmbeddedFile qrl_window_icon_table[];
extern const std::size_t qrl_window_icon_count;
}  // namespace qrl::embedded

namespace qrl::shell {
namespace {

// The application id: the name of the desktop entry and of the themed icon, and the window's class, so
// the desktop matches the running window with its menu entry and shows the icon.
constexpr const char* kAppId = "io.quorrel.Quorrel";
constexpr const char* kScheme = "quorrel";
constexpr const char* kPageURL = "quorrel://app/";
// Messages produced before the page can take them are kept, up to this many, and delivered once it
// has loaded.
constexpr std::size_t kMaxEarlyMessages = 2000;

// Runs `fn` on the GTK main thread.
void onMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class DesktopShell final : public app::Shell, public std::enable_shared_from_this<DesktopShell> {
 public:
  DesktopShell(ContextPtr ctx) : ctx_(std::move(ctx)) {}

  // Main thread.
  void attach(GtkWindow* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  // Main thread: the window and its view are being destroyed. Work queued from other threads runs
  // after this and finds nothing to touch.
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
  }
  // Any thread: the shell has returned; later events are dropped instead of piling up in a main loop
  // that no longer runs.
  void end() {
    const std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    early_.clear();
  }

  // Main thread: the page has loaded, so queued messages can go.
  void pageReady() {
    std::deque<std::string> early;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      pageReady_ = true;
      early.swap(early_);
    }
    for (const auto& m : early)
      deliverNow(m);
  }

  // Any thread.
  void deliver(std::string message) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return;
      if (!pageReady_) {
        if (early_.size() < kMaxEarlyMessages) early_.push_back(std::move(message));
        return;
      }
    }
    auto self = shared_from_this();
    onMainThread([self, message = std::move(message)] { self->deliverNow(message); });
  }

  void emitEvent(const std::string& name, const Json& payload) override {
    deliver(app::eventMessage(name, payload));
  }

  void setClipboardText(const std::string& text) override {
    onMainThread([text] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                             static_cast<gint>(text.size()));
    });
  }

  std::optional<std::string> saveFileDialog(const std::string& title,
                                            const std::string& proposedName) override {
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::string> path;
    };
    auto outcome = std::make_shared<Outcome>();
    auto self = shared_from_this();
    onMainThread([self, outcome, title, proposedName] {
      if (self->window_ == nullptr) {  // the window is gone: nothing chosen
        const std::lock_guard<std::mutex> lock(outcome->mu);
        outcome->done = true;
        outcome->cv.notify_all();
        return;
      }
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), self->window_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), proposedName.c_str());
      std::optional<std::string> path;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          path = chosen;
          g_free(chosen);
        }
      }
      g_object_unref(dialog);
      const std::lock_guard<std::mutex> lock(outcome->mu);
      outcome->path = std::move(path);
      outcome->done = true;
      outcome->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(outcome->mu);
    // The user may take as long as they like; the wait ends with the window.
    ctx_->waitFor(lock, outcome->cv, std::chrono::hours(24 * 365), [&] { return outcome->done; });
    return outcome->done ? outcome->path : std::nullopt;
  }

  void showWindow() override {
    auto self = shared_from_this();
    onMainThread([self] {
      if (self->window_ == nullptr) return;
      gtk_window_deiconify(self->window_);
      gtk_widget_show(GTK_WIDGET(self->window_));
      gtk_window_present(self->window_);
    });
  }

  void openURL(const std::string& url) override {
    if (!isOpenableURL(url)) return;
    onMainThread([url] { g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); });
  }

 private:
  void deliverNow(const std::string& message) {
    if (view_ == nullptr) return;
    // The message is JSON with "<", ">", "&", U+2028 and U+2029 escaped, so it is a valid script
    // expression that cannot end the call early.
    const std::string script = "window.__qrlDeliver && window.__qrlDeliver(" + message + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  ContextPtr ctx_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::mutex mu_;
  bool pageReady_ = false;
  bool ended_ = false;
  std::deque<std::string> early_;
};

struct Runtime {
  app::App* app;
  std::shared_ptr<DesktopShell> shell;
  app::CallDispatcher* dispatcher;
  bool hideOnClose;
};

void serveScheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto asset = findPageAsset(path != nullptr ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the executable for the whole run; the stream need not copy or free them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  const std::string mime(asset->mimeType.substr(0, asset->mimeType.find(';')));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()), mime.c_str());
  g_object_unref(stream);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto call = app::parseCall(text);
  g_free(text);
  if (!call) {
    rt->shell->deliver(app::errorMessage(call.error().message()));
    return;
  }
  std::weak_ptr<DesktopShell> weak = rt->shell;
  rt->dispatcher->submit(std::move(call->method), std::move(call->args),
                         [weak, id = call->id](const Expected<Json>& r) {
                           if (auto shell = weak.lock()) shell->deliver(app::replyMessage(id, r));
                         });
}

// The installed guide's file URL when this copy has one installed beside it, looked up at each click so
// a guide installed or removed while the window is open is followed.
std::optional<std::string> localGuideURL() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path guide = installedGuidePath(executable, QRL_INSTALL_BIN_TO_DATA);
  if (!std::filesystem::is_regular_file(guide, ec)) return std::nullopt;
  return fileURL(guide);
}

// Only the built-in page is shown in the window; web and e-mail links go to the user's programs, and the
// guide's link to the installed guide when there is one.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with("quorrel://app/"))
    return FALSE;
  if (const std::string chosen = desktopLinkTarget(target, localGuideURL()); !chosen.empty()) {
    g_app_info_launch_default_for_uri(chosen.c_str(), nullptr, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Runtime*>(data)->shell->pageReady();
}

gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  if (static_cast<Runtime*>(data)->hideOnClose) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  return FALSE;
}

void onWindowDestroy(GtkWidget*, gpointer data) {
  static_cast<Runtime*>(data)->shell->detach();
  gtk_main_quit();
}

gboolean onInstanceRequest(gint, GIOCondition, gpointer data) {
  auto* pair = static_cast<std::pair<const SingleInstance*, Runtime*>*>(data);
  if (pair->first->acceptShowRequest()) {
    // The second-instance handler: the window comes back un-minimised and shown.
    pair->second->app->ctxSnapshot().shell->showWindow();
  }
  return G_SOURCE_CONTINUE;
}

// An installed copy takes its icon from the desktop's theme, which follows the user's choice of theme;
// a copy that is not installed uses the sizes built into it.
void setWindowIcon() {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppId)) {
    gtk_window_set_default_icon_name(kAppId);
    return;
  }
  GList* icons = nullptr;
  for (std::size_t i = 0; i < embedded::qrl_window_icon_count; ++i) {
    const std::string_view png = embedded::qrl_window_icon_table[i].bytes();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    // A failed write closes the loader itself, so it is closed here only after a good one.
    const bool loaded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr; pixbuf != nullptr) {
      icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  if (icons != nullptr) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

Status runDesktop(app::App& app, const config::AppSettings& settings, const SingleInstance& instance) {
  g_set_prgname(kAppId);
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");
  // Opening the display derives the class from the program name with a capital first letter; the
  // desktop entry's StartupWMClass names the id as it is.
  gdk_set_program_class(kAppId);
  setWindowIcon();

  const ContextPtr root = Context::withCancel(Context::background());
  auto shell = std::make_shared<DesktopShell>(root);
  app::CallDispatcher dispatcher(app, 8, 4096);
  Runtime rt{&app, shell, &dispatcher, settings.BackgroundOnClose};

  WebKitWebContext* webContext = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(webContext, kScheme, serveScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::qrl", G_CALLBACK(onScriptMessage), &rt);
  webkit_user_content_manager_register_script_message_handler(content, "qrl");

  GtkWidget* viewWidget = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(viewWidget);
  WebKitSettings* viewSettings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(viewSettings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(viewSettings, TRUE);
  const GdkRGBA background{10 / 255.0, 11 / 255.0, 13 / 255.0, 1 / 255.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &rt);

  GtkWidget* windowWidget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(windowWidget);
  gtk_window_set_title(window, "Quorrel");
  gtk_window_set_default_size(window, 1280, 820);
  gtk_widget_set_size_request(windowWidget, 1040, 680);
  gtk_container_add(GTK_CONTAINER(window), viewWidget);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), &rt);
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), &rt);
  shell->attach(window, view);

  std::pair<const SingleInstance*, Runtime*> instanceData{&instance, &rt};
  const guint watch = g_unix_fd_add(instance.listenFd(), G_IO_IN, onInstanceRequest, &instanceData);

  app.startup({shell, root});
  webkit_web_view_load_uri(view, kPageURL);
  if (settings.StartMinimized) gtk_window_iconify(window);
  gtk_widget_show_all(windowWidget);

  gtk_main();

  g_source_remove(watch);
  shell->end();
  root->cancel();
  return {};
}

}  // namespace qrl::shell
