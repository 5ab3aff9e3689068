// Where the shell keeps its data and which build settings / development overrides apply.
#pragma once

#include <QString>
#include <QStringList>

namespace appshell::settings {

// Names the application so that QStandardPaths resolves the per-user folders. Call once, right
// after the Q*Application is created.
void applyApplicationIdentity();
// True once applyApplicationIdentity() has run: until then appSupportDir() names another folder.
bool applicationIdentityApplied();

// The per-user application support directory (QStandardPaths::AppDataLocation), so XDG_DATA_HOME
// isolates a run.
QString appSupportDir();
// The system temporary directory (TMPDIR); empty when it cannot be determined.
QString tempDir();

// The configuration mirrors: APPSHELL_CONFIG_MIRRORS (comma-separated) or the compiled-in list.
QStringList configMirrors();
// Folder of the packaged assets: APPSHELL_ASSETS_DIR, else "assets" beside the executable, else
// the installed one ("../share/<app name>/assets" from the executable's folder), else the source
// tree's assets folder.
QString assetsDir();
// APPSHELL_LOG_STDERR=1: every stored log line is also written to stderr.
bool logToStderr();
// APPSHELL_DEVTOOLS=1: F12 and Ctrl+Shift+I open the browser's developer tools for the page.
bool devToolsEnabled();

QString cryptoPassphrase();

// The application id (build setting APPSHELL_APP_ID): the data folder's name, the bus name push
// distributors reach the shell under, the desktop entry's name.
QString appId();
// The Ed25519 key (Base64) bundles and the configuration must be signed with (build setting
// APPSHELL_BUNDLE_SIGNING_KEY); empty: no signature check.
QString bundleSigningKey();

// The application's own URL schemes (build setting APPSHELL_URL_SCHEMES), in lower case: the
// links the shell takes (its desktop entry registers them) and LAUNCH_URL hands to the desktop.
QStringList appUrlSchemes();
// Payment-app URL schemes a checkout may hand to the desktop (build setting
// APPSHELL_PAYMENT_SCHEMES, "upi" by default), in lower case.
QStringList paymentAppSchemes();
// The origins whose URLs may end a checkout when OPEN_WEBVIEW names none (build setting
// APPSHELL_PAYMENT_OUTCOME_ORIGINS); empty: any origin.
QStringList paymentOutcomeOrigins();

// How long a shell the session bus started in the background (a push message for it) stays when
// nobody asks for its window: APPSHELL_BACKGROUND_EXIT_SECONDS (1 to 3600), else 60 s.
int backgroundExitSeconds();

}  // namespace appshell::settings
