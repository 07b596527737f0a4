// Self-update: asking the update server whether a newer version exists,
// and installing it.
//
// The update server publishes one JSON manifest per channel:
//
//   {"version": "1.4.0", "notes": "What changed", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../orvane",
//                                   "signature": "<minisign signature>"}}}
//
// The package is the single executable itself. The signature is the text of
// the minisign signature file made for the package (or that text in base64),
// checked against the public key that is built into the program. Its
// trusted comment names the release, "product:orvane version:{version}
// platform:{platform} channel:{normal|test}" (release_comment), and must
// match the manifest's version, this platform and the channel asked, with a
// version newer than the running one: a signed package can't be offered
// as another release than the one it was signed as. Nothing of
// the package is ever run: it is verified, written beside the installed
// executable through a private temporary file, and renamed over it; then the
// program starts itself again from that path.
//
// Addresses: the manifest and the package are fetched only over https;
// plain http is accepted only in development mode (ORVANE_DB set and not
// empty) and only to a loopback host.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "desktop/access.hpp"
#include "desktop/dispatch.hpp"
#include "desktop/records.hpp"

namespace kiv_desktop_lib {

// A newer release as the manifest describes it for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;  // as given; none when absent or null
  std::string url;                   // the package
  std::string signature;             // minisign signature text
};

// The update the last check found (shared state of the desktop mode). The
// mutex is held only to replace or copy `release`.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<Release> release;  // GUARDED_BY(mutex)
  bool poisoned = false;           // GUARDED_BY(mutex)
};

// Size caps and time limits of the two downloads.
struct UpdateLimits {
  size_t manifest_bytes = size_t{1} << 20;    // 1 MiB
  size_t package_bytes = size_t{256} << 20;   // 256 MiB
  long connect_seconds = 20;
  long manifest_seconds = 60;                 // the whole manifest exchange
  long package_seconds = 1800;                // the whole package download
  long stall_seconds = 60;                    // below 1 KiB/s for this long ends it
};

// Starts the program again from `path`; does not return on success.
using Restart = std::function<kiv_core::Status(const std::string& path)>;

// Everything one check or install works with.
struct Updater {
  std::string manifest_url;
  std::string channel = "normal";  // "normal" or "test"
  bool development = false;     // plain http to loopback allowed
  std::string public_key;       // minisign public key text
  std::string current_version;  // the running version
  std::string target;           // the executable to replace
  UpdateLimits limits;
  Restart restart;
};

// The manifest's name for this platform under "platforms", such as
// "linux-x86_64".
std::string_view platform_key();

// The manifest address of a channel: `base` (trailing slashes dropped)
// followed by "/orvane/updates/latest-linux.json", or
// "/orvane/updates/latest-linux-test.json" on the test channel.
std::string channel_address(std::string_view base, bool test);

// The updater of the running program: the manifest address of the channel
// from the build's update server, or in development mode ORVANE_UPDATE_URL
// when it is set and not empty (the address then ignores the channel); the
// channel ("test" or "normal"); the build's public key and version; the
// executable to replace ($APPIMAGE when the running executable lies inside
// $APPDIR, the AppImage's mount; else the running executable); the restart
// set by set_restart().
// Fails with the URL parser's message for an unusable ORVANE_UPDATE_URL.
kiv_core::Result<Updater> updater_for(bool test);

// Replaces the restart that updater_for() hands out (tests); null puts
// back restart_executable.
void set_restart(Restart restart);

// Runs `path` in place of this process with this process's arguments
// (read from /proc/self/cmdline), leaving out every "--hidden": the restart
// follows the user's own "Install and restart", so the new version opens
// its window. Returns only on failure.
kiv_core::Status restart_executable(const std::string& path);

// Compares two version numbers (MAJOR.MINOR.PATCH with an optional
// "-prerelease" and "+build", an optional leading "v"): below zero when
// `a` is older, zero when they rank equal, above zero when newer. None when
// either is not a version number.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks a minisign signature of `message`: the signature text (the
// signature file's four lines, or those lines in base64) must be by the key
// of `public_key` (the key's base64 line, its whole file, or that file in
// base64), in the plain ("Ed") or the prehashed ("ED", BLAKE2b-512) form,
// and its trusted comment must carry its own valid signature. Returns the
// trusted comment.
kiv_core::Result<std::string> verify_minisign(std::string_view public_key,
                                              std::string_view signature,
                                              std::string_view message);

// The trusted comment a release is signed with.
std::string release_comment(std::string_view version, std::string_view platform,
                            std::string_view channel);

// Checks the trusted comment of `r`'s package: product orvane, the
// manifest's version, this platform, `u.channel`, and a version newer than
// `u.current_version`. Other fields (minisign's own timestamp) are ignored.
// Fails with a text that says what did not match, ending "; nothing was
// installed".
kiv_core::Status check_release_comment(const Updater& u, const Release& r,
                                       std::string_view comment);

// Asks the update server: the release it offers when it is newer than the
// running version, none when it is not. Fails with a text for the page when
// the manifest cannot be fetched or read.
kiv_core::Result<std::optional<Release>> check_release(const Updater& u);

// Downloads `r`'s package, verifies its signature and its trusted comment
// (check_release_comment) and puts it in place of
// `u.target` (same mode, atomically). Fails before downloading when the
// target's folder is not writable. On any failure the installed executable
// is untouched and no temporary file is left.
kiv_core::Status install_release(const Updater& u, const Release& r);

// True when `u` carries a usable public key, so that this build can check
// and install its own updates. A build made without one (the default) is
// updated through the package it came in.
bool installs_updates(const Updater& u);

// The answer of command update_check. A build that installs its own updates
// answers update_check's: the found update, or null. A build without a
// usable key never offers an install: it answers {"package": true} without
// asking the update server, and forgets any pending update.
Outcome<kiv_core::Json> update_check_answer(PendingUpdate& p, const Updater& u);

// The check of command update_check: asks the server and replaces the
// pending update with the answer (a found release or none); a failed check
// leaves it as it was. Answers the found version and its notes (null when
// they hold only white space).
Outcome<std::optional<UpdateFound>> update_check(PendingUpdate& p, const Updater& u);

// The install of command update_install: checks again, then installs the
// pending update and restarts; "This is already the latest version" when
// the check found nothing newer. A build without a usable key fails at once,
// without asking the server, with "This build installs updates through its
// package; nothing was installed". Returns only on failure, or when the
// restart returns (tests).
Outcome<void> update_install(PendingUpdate& p, const Updater& u);

// Wrappers for the command table (state "p"; optional boolean "test").
Answer update_check_cmd(const Call& c);
Answer update_install_cmd(const Call& c);

}  // namespace kiv_desktop_lib
