// The Secret Service client library (with GLib under it) is opened on the
// first keyring call, never at start-up: commands that do not touch secrets
// never map it, and a machine without it gets the file store through the
// usual fallback, whose warning names the loader's reason. Its header serves
// only for the declarations.
#include "auth/keyring.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <vector>

#include "auth/testing.h"
#include "base/dynlib.h"
#include "base/errors.h"

namespace vux::auth {

namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";
constexpr const char* kPurpose = "Secret Service client";

// The library in use. Every library ever chosen stays open until exit (GLib
// cannot be unloaded), so the state is never destroyed.
struct LibState {
  std::mutex mu;
  std::vector<std::unique_ptr<base::DynLib>> opened;
  base::DynLib* current = nullptr;
};

LibState& libState() {
  static LibState* s = [] {
    auto* st = new LibState;
    st->opened.push_back(std::make_unique<base::DynLib>(kLibrary, kPurpose));
    st->current = st->opened.back().get();
    return st;
  }();
  return *s;
}

base::DynLib& lib() {
  LibState& s = libState();
  std::lock_guard<std::mutex> lk(s.mu);
  return *s.current;
}

// The function `name` of the library, typed by its declaration.
#define SECRET_FN(name) lib().Function<decltype(name)>(#name)

}  // namespace

void testing::SetKeyringLibrary(const std::string& soname) {
  LibState& s = libState();
  std::lock_guard<std::mutex> lk(s.mu);
  if (soname.empty()) {
    s.current = s.opened.front().get();
    return;
  }
  s.opened.push_back(std::make_unique<base::DynLib>(soname, kPurpose));
  s.current = s.opened.back().get();
}

namespace keyring {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "vux-cli.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

[[noreturn]] void fail(GError* err) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown keyring error";
  if (err != nullptr) SECRET_FN(g_error_free)(err);
  throw Error(msg);
}

}  // namespace

void Set(const std::string& service, const std::string& account, const std::string& secret) {
  auto* store = SECRET_FN(secret_password_store_sync);
  GError* err = nullptr;
  std::string label = service + " " + account;
  gboolean ok = store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                      &err, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (!ok || err != nullptr) fail(err);
}

std::optional<std::string> Get(const std::string& service, const std::string& account) {
  auto* lookup = SECRET_FN(secret_password_lookup_sync);
  auto* release = SECRET_FN(secret_password_free);
  GError* err = nullptr;
  gchar* pw = lookup(schema(), nullptr, &err, "service", service.c_str(), "account",
                     account.c_str(), nullptr);
  if (err != nullptr) {
    if (pw != nullptr) release(pw);
    fail(err);
  }
  if (pw == nullptr) return std::nullopt;
  std::string out(pw);
  release(pw);
  return out;
}

void Delete(const std::string& service, const std::string& account) {
  auto* clear = SECRET_FN(secret_password_clear_sync);
  GError* err = nullptr;
  clear(schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (err != nullptr) fail(err);
}

}  // namespace keyring
}  // namespace vux::auth
