// The desktop window: a GTK window hosting a WebKit view that shows the built-in page. Everything that
// touches GTK or WebKit runs on the GTK main thread; other threads post work to it.
#pragma once

#include <memory>

#include "app/app.h"
#include "config/settings.h"
#include "shell/desktop/single_instance.h"

namespace qrl::shell {

// Opens the window and runs until it is closed (or, with hide-on-close, until the process is ended).
// Returns the error that kept the window from opening.
Status runDesktop(app::App& app, const config::AppSettings& settings, const SingleInstance& instance);

}  // namespace qrl::shell
